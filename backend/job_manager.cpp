/*
 * Tracks one job at a time for the pipelines: StartJob builds the job and its tasks, workers
 * report through UpdateTaskProgress and the other task calls, and the job completes once its
 * finished count reaches its total or ends early through CancelCurrentJob. All state sits behind
 * mutex_, and every caller of the private helpers holds it. Each change updates the job's
 * counters, refreshes the task's published JSON copy, tells the recorder and emits an event. A
 * ticker thread sends progress every interval while the job runs. Stopped tickers are joined only
 * after the lock is released, and the completion notice is posted only after the lock is released.
 */
#include "backend/job_manager.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <mutex>

#include "platform/bounded_text.h"
#include "platform/duration.h"
#include "platform/log.h"
#include "platform/random.h"
#include "platform/json_text.h"

namespace pictavo {
namespace {

constexpr std::chrono::seconds kTickInterval{2};

// Shared by every engine: a run number is never used twice in a process.
std::atomic<std::uint64_t> lastRun{0};

}  // namespace

JobManager::JobManager(EventService* events, Notifier* notifier, Clock& clock, JobRecorder* recorder)
    : events_(events), notifier_(notifier), clock_(clock), recorder_(recorder) {}

// Stops the ticker under the lock, then lets the local vector's jthreads join after the lock is
// released, because a ticker may be blocked on mutex_ inside emitPeriodicProgress.
JobManager::~JobManager() {
  std::vector<std::jthread> threads;
  {
    std::unique_lock lock(mutex_);
    stopProgressTicker();
    threads.swap(stoppedTickers_);
  }
  // jthread destructors join here, with the lock released.
}

std::string JobManager::getCompletionTitle(const std::string& type) {
  if (type == job_type::ImageGeneration) return "Image Generation Complete";
  if (type == job_type::ImageProcessing) return "Image Processing Complete";
  if (type == job_type::VideoGeneration) return "Video Generation Complete";
  if (type == job_type::PromptGeneration) return "Prompt Generation Complete";
  return "Job Complete";
}

Result<std::shared_ptr<Job>> JobManager::StartJob(const std::string& type,
                                                   std::vector<std::shared_ptr<const TaskItem>> items,
                                                   const JobResumption* resumption, RunChoices choices) {
  // Declared before the lock's scope, so the old tickers moved here are joined after the lock is
  // released, when the function returns.
  std::vector<std::jthread> finishedTickers;
  std::shared_ptr<Job> job;
  {
    std::unique_lock lock(mutex_);
    logPrintf("JobManager.StartJob called with type: %s, items: %d", type, items.size());
    // Only a running job blocks a new one; a completed or cancelled job is simply replaced.
    if (currentJob_ && currentJob_->Status == job_status::Running)
      return errorf("job already running: %s", currentJob_->ID);
    // A resumption must give exactly one recorded position per item, and either no operation ids
    // or one per item, because both are indexed by the item's place below.
    if (resumption != nullptr && resumption->Positions.size() != items.size())
      return errorf("cannot resume job %s: %d positions for %d tasks", resumption->ID, resumption->Positions.size(),
                    items.size());
    if (resumption != nullptr && !resumption->OperationIDs.empty() &&
        resumption->OperationIDs.size() != items.size())
      return errorf("cannot resume job %s: %d operations for %d tasks", resumption->ID,
                    resumption->OperationIDs.size(), items.size());
    stopProgressTicker();
    finishedTickers.swap(stoppedTickers_);

    job = std::make_shared<Job>();
    job->ID = resumption != nullptr ? resumption->ID : newUUID();
    job->Type = type;
    // Pre-increment, so the first run is 1. Reports from an earlier run under the same resumed id
    // carry an older number, and findTaskOfRun drops them.
    job->Run = ++lastRun;
    job->Choices = std::move(choices);
    job->Status = job_status::Pending;
    job->Statistics.TotalTasks = static_cast<std::int64_t>(items.size());
    job->Statistics.StartTime = clock_.now();
    logPrintf("Created job with ID: %s", job->ID);

    job->Tasks.reserve(items.size());
    // recordedPositions_ is rebuilt for every job, so findTaskByID only ever sees the current
    // job's positions.
    recordedPositions_.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      recordedPositions_[i] = resumption != nullptr ? resumption->Positions[i] : static_cast<std::int64_t>(i);
      auto task = std::make_shared<Task>();
      // Built at its exact size: a large job keeps one of these per task.
      task->ID.reserve(job->ID.size() + 21);
      task->ID.append(job->ID).append("-").append(std::to_string(recordedPositions_[i]));
      task->ID.shrink_to_fit();
      task->Status = task_status::Pending;
      // A null item, or one with no index of its own, takes its place in the list as its index.
      auto index = items[i] ? items[i]->taskIndex() : std::nullopt;
      task->TaskIndex = index.value_or(static_cast<std::int64_t>(i));
      task->Data = std::move(items[i]);
      task->Run = job->Run;
      if (resumption != nullptr && !resumption->OperationIDs.empty()) task->OperationID = resumption->OperationIDs[i];
      job->Tasks.push_back(std::move(task));
    }

    cancel_ = std::stop_source();  // fresh, not tied to any earlier job
    job->Cancellation = cancel_.get_token();
    currentJob_ = job;
    eventsCarryTasks_ = job->Tasks.size() <= kEventTaskListBound;
    published_.clear();
    published_.shrink_to_fit();  // an earlier job's texts are not kept for a large one
    if (eventsCarryTasks_) published_.assign(job->Tasks.size(), nullptr);
    // Chooses binary search or a linear scan for findTaskByID. Fresh jobs use 0..n-1, which always
    // ascends.
    positionsAscend_ = std::is_sorted(recordedPositions_.begin(), recordedPositions_.end());
    // Publishes every task before the first event, so the job_started snapshot already carries the
    // task texts.
    for (std::size_t i = 0; i < job->Tasks.size(); ++i) publishTask(i);
    job->Status = job_status::Running;
    // Taken again here so the start time excludes the time spent building a large task list;
    // startedAt_ is the steady twin that refreshElapsed measures from.
    job->Statistics.StartTime = clock_.now();
    startedAt_ = clock_.steadyNow();
    // Under the lock and before the event: no report, cancel or page read can come before the
    // job is on disk. A failure is the recorder's to log; the job runs all the same.
    if (recorder_ != nullptr)
      (void)(resumption != nullptr ? recorder_->jobResumed(*job, resumption->Positions) : recorder_->jobStarted(*job));

    logPrintf("About to emit job_started event for job: %s", job->ID);
    emitJobEvent(event_name::JobStarted);
    // Started after job_started is emitted; the new ticker watches this job's fresh cancel token
    // as well as its own stop source.
    startProgressTicker();
    logPrintf("Job started successfully: %s", job->ID);
  }
  return job;
}

void JobManager::UpdateTaskProgress(const Task& task, const std::string& status, const std::string& error,
                                    const std::string& filePath) {
  std::optional<Notice> notice;
  {
    std::unique_lock lock(mutex_);
    // Reports from a replaced run find no task and change nothing, but post is still called and
    // does nothing with an empty notice.
    if (auto position = findTaskOfRun(task.ID, task.Run)) notice = recordTaskProgressAt(*position, status, error, filePath);
  }
  post(notice);
}

void JobManager::UpdateTaskProgress(const std::string& taskID, const std::string& status, const std::string& error,
                                    const std::string& filePath, std::int64_t /*taskIndex*/) {
  std::optional<Notice> notice;
  {
    std::unique_lock lock(mutex_);
    // There is no run check here, so after a resume under the same id a stale worker's report by
    // id is counted against the new run.
    if (auto position = findTaskByID(taskID)) notice = recordTaskProgressAt(*position, status, error, filePath);
  }
  post(notice);
}

std::optional<JobManager::Notice> JobManager::recordTaskProgressAt(std::size_t position, const std::string& status,
                                                                   const std::string& fullError,
                                                                   const std::string& filePath) {
  // An error page of megabytes is kept, journaled and sent per task: only its start is worth it.
  const std::string error = boundedText(fullError);
  const auto& task = currentJob_->Tasks[position];
  const std::string& taskID = task->ID;
  std::string oldStatus = task->Status;
  task->Status = status;
  task->Error = error;
  task->FilePath = filePath;
  // The task is republished and recorded even when the status repeats, so a new error or file path
  // still reaches snapshots and the recorder.
  publishTask(position);
  if (recorder_ != nullptr)
    recorder_->taskChanged({currentJob_->ID, recordedPositions_[position], status, error, filePath});
  // A repeated status, such as a second "Completed", changes no counter and sends no event.
  if (status == oldStatus) return std::nullopt;

  auto& stats = currentJob_->Statistics;
  // Failed counts as failed and finished. Completed with an error also counts as failed and gets
  // no generated event. Completed with no error counts as a success and emits the type-specific
  // event. Any other status counts nothing and only emits events.
  if (status == task_status::Failed) {
    ++stats.FailedTasks;
    ++stats.CompletedTasks;
  } else if (status == task_status::Completed) {
    if (!error.empty()) {
      ++stats.FailedTasks;
    } else {
      ++stats.SuccessTasks;
      emitSpecificGenerationEvent(taskID, filePath, task->TaskIndex);
    }
    ++stats.CompletedTasks;
  }
  refreshElapsed();
  if (!error.empty()) emitJobEvent(event_name::TaskFailed, taskID, error, filePath, task->TaskIndex);
  emitJobEvent(event_name::JobProgress, taskID, error, filePath, task->TaskIndex);
  // For example, with TotalTasks 3, the report that makes CompletedTasks 3 completes the job; the
  // caller posts the returned notice once it has released the lock.
  if (stats.CompletedTasks >= stats.TotalTasks) return completeCurrentJob();
  return std::nullopt;
}

void JobManager::TaskStarted(const Task& task) {
  // Without a recorder there is nothing to tell, so the lock is not even taken.
  if (recorder_ == nullptr) return;
  // Shared is enough: only the recorder is called and no engine state changes.
  std::shared_lock lock(mutex_);
  if (auto position = findTaskOfRun(task.ID, task.Run))
    recorder_->taskChanged({currentJob_->ID, recordedPositions_[*position], task_status::Processing, "", ""});
}

void JobManager::TaskStarted(const std::string& taskID) {
  if (recorder_ == nullptr) return;
  std::shared_lock lock(mutex_);
  if (auto position = findTaskByID(taskID))
    recorder_->taskChanged({currentJob_->ID, recordedPositions_[*position], task_status::Processing, "", ""});
}

void JobManager::TaskOperationStarted(const Task& task, const std::string& operationID) {
  // Exclusive, and the write waits for the disk: a resume of this job, which needs the lock to start,
  // then finds the id. Remote operations are few and slow, so the wait costs the workers little.
  std::unique_lock lock(mutex_);
  auto position = findTaskOfRun(task.ID, task.Run);
  if (!position) return;
  // Kept on the live task too, so copies from GetCurrentJob and pages show the operation.
  currentJob_->Tasks[*position]->OperationID = operationID;
  if (recorder_ != nullptr)
    (void)recorder_->taskOperationStarted({currentJob_->ID, recordedPositions_[*position], operationID});
}

void JobManager::JobWaiting(std::uint64_t run, Clock::TimePoint until, const std::string& reason) {
  std::shared_lock lock(mutex_);
  // The run number ties the wait to a run, so a stale run's rate limit never reaches the page for
  // the job that replaced it.
  if (!currentJob_ || currentJob_->Run != run || currentJob_->Status != job_status::Running) return;
  if (events_ != nullptr) events_->EmitJobWaitingEvent(currentJob_->ID, until, reason);
}

void JobManager::SetTaskData(const Task& task, std::shared_ptr<const TaskItem> data) {
  std::unique_lock lock(mutex_);
  if (auto position = findTaskOfRun(task.ID, task.Run)) {
    // Replaced under the exclusive lock and republished, so later snapshots carry the reduced form
    // of the new data.
    currentJob_->Tasks[*position]->Data = std::move(data);
    publishTask(*position);
  }
}

void JobManager::SetTaskData(const std::string& taskID, std::shared_ptr<const TaskItem> data) {
  std::unique_lock lock(mutex_);
  if (auto position = findTaskByID(taskID)) {
    currentJob_->Tasks[*position]->Data = std::move(data);
    publishTask(*position);
  }
}

Status JobManager::CancelCurrentJob() {
  {
    std::unique_lock lock(mutex_);
    if (!currentJob_ || currentJob_->Status != job_status::Running) return fail("no running job to cancel");
    // The ticker is stopped before the token fires, then the job is marked, timed, recorded and
    // announced, all under one lock hold.
    stopProgressTicker();
    cancel_.request_stop();
    currentJob_->Status = job_status::Cancelled;
    currentJob_->Statistics.EndTime = clock_.now();
    refreshElapsed();
    if (recorder_ != nullptr)
      recorder_->jobEnded(currentJob_->ID, job_status::Cancelled, *currentJob_->Statistics.EndTime);
    emitJobEvent(event_name::JobCancelled);
  }
  // Outside the engine's lock: reports and the page's reads need not wait for a save's disk writes.
  std::unique_lock saves(saveGate_);
  return ok();
}

std::optional<Job> JobManager::GetCurrentJob() {
  std::shared_lock lock(mutex_);
  if (!currentJob_) return std::nullopt;
  return *currentJob_;  // a new task list holding the same live task records
}

std::optional<JobPage> JobManager::CurrentJobPage(const TaskPage& page) {
  std::shared_lock lock(mutex_);
  if (!currentJob_) return std::nullopt;
  const Job& job = *currentJob_;
  JobPage answer{job.ID, job.Type, job.Status, {}, job.Statistics};
  const auto& tasks = job.Tasks;
  // For example, with 10 tasks, offset 8 and limit 5, end = 8 + min(5, 2) = 10, so the page holds
  // two tasks, TaskTotal is 10 and there is no NextOffset. An offset of 10 or more gives an empty
  // page with the same total.
  const auto offset = static_cast<std::size_t>(page.Offset);
  const auto limit = static_cast<std::size_t>(page.Limit);
  std::size_t matching = 0;
  if (page.Status.empty()) {
    matching = tasks.size();
    if (offset < tasks.size()) {
      std::size_t end = offset + std::min(limit, tasks.size() - offset);
      answer.Tasks.reserve(end - offset);
      for (std::size_t i = offset; i < end; ++i) answer.Tasks.push_back(*tasks[i]);
    }
  } else {
    // Counted to the end, for the total; only the page's records are copied.
    for (const auto& task : tasks) {
      if (!page.matches(*task)) continue;
      // Records are copied only from the offset-th match on, until the page is full, while
      // counting continues.
      if (matching >= offset && answer.Tasks.size() < limit) answer.Tasks.push_back(*task);
      ++matching;
    }
  }
  answer.TaskTotal = static_cast<std::int64_t>(matching);
  // NextOffset is set only while matches remain past this page. With offset 0 and limit 5 over 10
  // matches, it is 5.
  if (offset + answer.Tasks.size() < matching)
    answer.NextOffset = static_cast<std::int64_t>(offset + answer.Tasks.size());
  return answer;
}

Result<std::optional<JobPage>> JobManager::ReadCurrentJob(std::optional<std::int64_t> offset,
                                                          std::optional<std::int64_t> limit,
                                                          std::optional<std::string> status) {
  // taskPage turns the caller's optional values into a page; a page it rejects becomes this call's
  // error.
  PICTAVO_TRY_ASSIGN(TaskPage page, taskPage(offset, limit, std::move(status)));
  return CurrentJobPage(page);
}

std::stop_token JobManager::GetJobContext() {
  std::shared_lock lock(mutex_);
  // Before the first job cancel_ has no stop state, so the token returned never fires.
  return cancel_.get_token();
}

bool JobManager::IsJobRunning() {
  std::shared_lock lock(mutex_);
  return currentJob_ && currentJob_->Status == job_status::Running;
}

// ---- internals (called with the lock held) ---------------------------------------------------

// A task's id is its job's id and its recorded position; the position leads to the task without an
// index over ids, which a large job would pay for per task.
std::optional<std::size_t> JobManager::findTaskByID(const std::string& taskID) const {
  if (!currentJob_) return std::nullopt;
  const std::string& jobID = currentJob_->ID;
  // The id must be longer than the job id plus "-", start with the job id, and have "-" right
  // after it. For job "J", "J-12" passes and "J-" does not.
  if (taskID.size() <= jobID.size() + 1 || !taskID.starts_with(jobID) || taskID[jobID.size()] != '-') return std::nullopt;
  std::int64_t recorded = 0;
  const char* first = taskID.data() + jobID.size() + 1;
  const char* last = taskID.data() + taskID.size();
  // The whole rest must parse as a number: "J-12x" leaves characters after the number and is
  // refused.
  auto [end, error] = std::from_chars(first, last, recorded);
  if (error != std::errc{} || end != last) return std::nullopt;
  std::optional<std::size_t> position;
  if (positionsAscend_) {
    auto found = std::lower_bound(recordedPositions_.begin(), recordedPositions_.end(), recorded);
    if (found != recordedPositions_.end() && *found == recorded)
      position = static_cast<std::size_t>(found - recordedPositions_.begin());
  } else {
    auto found = std::find(recordedPositions_.begin(), recordedPositions_.end(), recorded);
    if (found != recordedPositions_.end()) position = static_cast<std::size_t>(found - recordedPositions_.begin());
  }
  // The text must be the id itself ("-07" names no task).
  if (!position || *position >= currentJob_->Tasks.size() || currentJob_->Tasks[*position]->ID != taskID)
    return std::nullopt;
  return position;
}

std::optional<std::size_t> JobManager::findTaskOfRun(const std::string& taskID, std::uint64_t run) const {
  if (!currentJob_) return std::nullopt;
  // Only a run mismatch is logged; an unknown id in the current run returns nothing silently.
  if (currentJob_->Run != run) {
    logPrintf("Ignoring a report for task %s: its run is over (the current job is %s)", taskID, currentJob_->ID);
    return std::nullopt;
  }
  return findTaskByID(taskID);
}

void JobManager::publishTask(std::size_t i) {
  if (!eventsCarryTasks_) return;
  const Task& live = *currentJob_->Tasks[i];
  Task copy = live;
  // The copy keeps only the reduced form of the data, and it is turned into JSON once here.
  // Snapshots share the resulting pointer, and an earlier snapshot keeps the text it already had.
  copy.Data = live.Data ? std::make_shared<const JsonTaskItem>(live.Data->reducedData()) : nullptr;
  published_[i] = std::make_shared<const std::string>(jsonText(nlohmann::json(copy)));
}

JobSnapshot JobManager::snapshot(bool withTasks) const {
  JobSnapshot taken{currentJob_->ID, currentJob_->Type, currentJob_->Status, {}, currentJob_->Statistics};
  if (withTasks && eventsCarryTasks_) {
    // This copies only pointers: each is one task's immutable JSON text.
    taken.TaskJSON = published_;
  } else {
    taken.WithoutTasks = true;
  }
  return taken;
}

void JobManager::refreshElapsed() {
  auto& stats = currentJob_->Statistics;
  // Measured on the steady clock from startedAt_, so setting the system time does not change the
  // elapsed figure.
  stats.ElapsedTime = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.steadyNow() - startedAt_);
}

void JobManager::emitJobEvent(const std::string& type, const std::string& taskID, const std::string& error,
                              const std::string& filePath, std::int64_t taskIndex) {
  // Does nothing before the first job or without an event service.
  if (events_ == nullptr || !currentJob_) return;
  // A failure report is followed at once by a progress report that holds every task; it carries the
  // job without them, or a batch with many failures would send the whole task list once per failure.
  // A job larger than kEventTaskListBound is sent without its tasks in every event (see snapshot).
  events_->EmitJobEvent(type, snapshot(type != event_name::TaskFailed), taskID, error, filePath, taskIndex);
}

void JobManager::emitSpecificGenerationEvent(const std::string& taskID, const std::string& filePath,
                                             std::int64_t taskIndex) {
  if (events_ == nullptr) return;
  const std::string& type = currentJob_->Type;
  const std::string& jobID = currentJob_->ID;
  if (type == job_type::ImageGeneration || type == job_type::ImageProcessing) {
    events_->EmitImageGeneratedEvent(jobID, taskID, filePath, taskIndex);
  } else if (type == job_type::VideoGeneration) {
    events_->EmitVideoGeneratedEvent(jobID, taskID, filePath, taskIndex);
  } else if (type == job_type::PromptGeneration) {
    // The prompt texts come from the task's current data, which SetTaskData may have replaced;
    // data of another type sends no prompt event.
    auto position = findTaskByID(taskID);
    const auto* prompt =
        position ? dynamic_cast<const PromptGenerationData*>(currentJob_->Tasks[*position]->Data.get()) : nullptr;
    if (prompt != nullptr)
      events_->EmitPromptGeneratedEvent(jobID, taskID, prompt->InputText, prompt->GeneratedText, taskIndex);
  }
}

std::optional<JobManager::Notice> JobManager::completeCurrentJob() {
  if (!currentJob_) return std::nullopt;
  stopProgressTicker();
  // Completion stops the ticker, stamps the end time and tells the recorder before emitting
  // job_completed.
  currentJob_->Status = job_status::Completed;
  currentJob_->Statistics.EndTime = clock_.now();
  refreshElapsed();
  if (recorder_ != nullptr) recorder_->jobEnded(currentJob_->ID, job_status::Completed, *currentJob_->Statistics.EndTime);
  std::optional<Notice> notice;
  if (notifier_ != nullptr) {
    const auto& stats = currentJob_->Statistics;
    // Built under the lock but returned rather than posted. The body counts only successful tasks,
    // so a job with 4 of 5 tasks succeeding reports "Generated 4 tasks".
    notice = Notice{format("job-complete-%s", currentJob_->ID), getCompletionTitle(currentJob_->Type),
                    format("Generated %d tasks in %v", stats.SuccessTasks, roundToSeconds(stats.ElapsedTime))};
  }
  emitJobEvent(event_name::JobCompleted);
  return notice;
}

void JobManager::post(const std::optional<Notice>& notice) {
  // The notifier's answer is discarded: a failed post does not affect the job.
  if (notice && notifier_ != nullptr) (void)notifier_->post(notice->identifier, notice->title, "", notice->body);
}

void JobManager::startProgressTicker() {
  // emplace replaces any earlier ticker, so every caller stops the old one first.
  Ticker& ticker = ticker_.emplace();
  ticker.thread = std::jthread([this, stop = ticker.stop.get_token(), job = cancel_.get_token()] { runTicker(stop, job); });
  logPrintf("Progress ticker started - will emit events every 2 seconds");
}

void JobManager::stopProgressTicker() {
  if (!ticker_) return;
  // Only signals: the ticker may be waiting for the lock this caller holds.
  ticker_->stop.request_stop();
  // The thread is moved out to be joined later by whoever releases the lock (StartJob or the
  // destructor).
  stoppedTickers_.push_back(std::move(ticker_->thread));
  ticker_.reset();
  logPrintf("Progress ticker stopped");
}

void JobManager::runTicker(std::stop_token tickerStop, std::stop_token jobToken) {
  try {
    std::stop_source wake;
    // Either token fires the single wake source, so one sleep is cut short by a stop or a cancel.
    // A callback on a token that has already fired runs at once, and the first sleep then returns
    // immediately.
    std::stop_callback onStop(tickerStop, [&] { wake.request_stop(); });
    std::stop_callback onCancel(jobToken, [&] { wake.request_stop(); });
    for (;;) {
      clock_.sleepFor(kTickInterval, wake.get_token());
      // The ticker's own stop is checked before the job's cancel, so a stop takes precedence in
      // the log.
      if (tickerStop.stop_requested()) {
        logPrintf("Progress ticker stopped");
        return;
      }
      if (jobToken.stop_requested()) {
        logPrintf("Progress ticker stopped due to context cancellation");
        return;
      }
      emitPeriodicProgress();
    }
  } catch (const std::exception& e) {
    logPrintf("Error in progress ticker: %v", e.what());
  }
}

void JobManager::emitPeriodicProgress() {
  // Exclusive, because refreshElapsed writes the statistics. The status check skips a job that
  // ended while the ticker slept.
  std::unique_lock lock(mutex_);
  if (!currentJob_ || currentJob_->Status != job_status::Running) return;
  refreshElapsed();
  emitJobEvent(event_name::JobProgress);
}

}  // namespace pictavo
