#pragma once
// The bookkeeping behind every batch: one job at a time, its tasks and counters, cancellation,
// a progress event every 2 seconds, and the completion notice. Pipelines run the tasks and report.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/event_service.h"
#include "backend/job.h"
#include "backend/job_recorder.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/notifier.h"

namespace pictavo {

// A job that runs again under the id it was recorded with: its tasks are those at `Positions` of
// the recorded job, so task ids and the recorder's positions stay those of the first run.
struct JobResumption {
  std::string ID;
  std::vector<std::int64_t> Positions;
  // Empty, or one per position: the remote operation an earlier run started for the task ("" none).
  std::vector<std::string> OperationIDs;
};

class JobManager {
 public:
  // `events` and `notifier` may be null: the engine then sends or posts nothing. `recorder`, when
  // given, hears every start, task change and end (see JobRecorder).
  JobManager(EventService* events, Notifier* notifier, Clock& clock = systemClock(), JobRecorder* recorder = nullptr);
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // The returned job is the live one: its id, type and task list stay fixed; everything else
  // changes under the engine's lock, so read it through GetCurrentJob.
  // With `resumption`, the job takes its id and its tasks their recorded positions (one per item).
  // `choices` are what the run was set to; the job keeps them and the recorder records them.
  Result<std::shared_ptr<Job>> StartJob(const std::string& type, std::vector<std::shared_ptr<const TaskItem>> items,
                                        const JobResumption* resumption = nullptr, RunChoices choices = {});

  // Reports come from the workers of a run. A run that was cancelled and resumed under the same id
  // has the same task ids as the resumed one, so its workers report with their own task record:
  // a report of any run but the current job's is ignored (no count, no event, nothing recorded).
  // `taskIndex` is not used: events carry the index stored in the task.
  void UpdateTaskProgress(const Task& task, const std::string& status, const std::string& error,
                          const std::string& filePath);
  // A report by task id alone is taken as one of the current run.
  void UpdateTaskProgress(const std::string& taskID, const std::string& status, const std::string& error,
                          const std::string& filePath, std::int64_t taskIndex);
  // A worker takes the task up: only the recorder hears it (one more attempt); the engine's task stays
  // pending and no event is sent.
  void TaskStarted(const Task& task);
  void TaskStarted(const std::string& taskID);
  // The service accepted the task's remote operation: the recorder writes its id before this returns,
  // so a resume after a cancel or a crash follows it instead of paying for it again.
  void TaskOperationStarted(const Task& task, const std::string& operationID);
  // The run `run` waits for the service until `until` (a rate limit): the page hears "job_waiting"
  // while that run is the current job's and still running.
  void JobWaiting(std::uint64_t run, Clock::TimePoint until, const std::string& reason);
  // Replaces a task's data (the prompt pipeline stores its result there) under the engine's lock.
  void SetTaskData(const Task& task, std::shared_ptr<const TaskItem> data);
  void SetTaskData(const std::string& taskID, std::shared_ptr<const TaskItem> data);
  // Fires the job's token, then waits for the saves under way (see SaveUnlessCancelled).
  Status CancelCurrentJob();
  // Runs `save`, which puts a task's result under its final name, unless `cancel` (the run's token)
  // has fired; answers `save`'s result, or an error when it did not run. A cancel waits for the saves
  // under way, so once it returns no answer of the cancelled run is saved: a resume started then
  // cannot have its results replaced by those of the run it replaced.
  template <class Save>
  auto SaveUnlessCancelled(const std::stop_token& cancel, Save save) -> decltype(save()) {
    std::shared_lock gate(saveGate_);
    if (cancel.stop_requested()) return fail("cancelled before saving");
    return save();
  }
  // A copy of the job whose task list refers to the live task records; nothing before the first job.
  // Workers change those records under the engine's lock, so read them only once the job is over.
  std::optional<Job> GetCurrentJob();
  // The job with copies of one page of its task records, taken under the lock: safe to read, or turn
  // into JSON, while workers report. Costs the page, not the job (a status filter scans the records
  // but copies only those it answers). Nothing before the first job.
  std::optional<JobPage> CurrentJobPage(const TaskPage& page);
  // The same for a page as a caller asks for it (see taskPage); an error for a bad one.
  Result<std::optional<JobPage>> ReadCurrentJob(std::optional<std::int64_t> offset, std::optional<std::int64_t> limit,
                                                std::optional<std::string> status);
  // The current job's cancellation token; a token that never fires before the first job.
  std::stop_token GetJobContext();
  bool IsJobRunning();

  static std::string getCompletionTitle(const std::string& type);

 private:
  struct Ticker {
    std::stop_source stop;
    std::jthread thread;
  };
  // The completion notice, posted once the lock is released: a slow notifier must not stall the
  // workers' reports nor the page's reads.
  struct Notice {
    std::string identifier, title, body;
  };

  // Position of the task in the current job, or nothing.
  std::optional<std::size_t> findTaskByID(const std::string& taskID) const;
  // The same for a report of run `run`: nothing when that run is not the current job's.
  std::optional<std::size_t> findTaskOfRun(const std::string& taskID, std::uint64_t run) const;
  // The body of UpdateTaskProgress, with the lock held; returns the notice when the job completed.
  std::optional<Notice> recordTaskProgressAt(std::size_t position, const std::string& status,
                                             const std::string& error, const std::string& filePath);
  // With the task list, or only the job's identity and figures.
  JobSnapshot snapshot(bool withTasks) const;
  // Refreshes the shared, read-only copy of task `i` that snapshots hand out, when they carry tasks.
  void publishTask(std::size_t i);
  void refreshElapsed();
  std::optional<Notice> completeCurrentJob();
  void post(const std::optional<Notice>& notice);
  void emitSpecificGenerationEvent(const std::string& taskID, const std::string& filePath, std::int64_t taskIndex);
  void emitJobEvent(const std::string& type, const std::string& taskID = "", const std::string& error = "",
                    const std::string& filePath = "", std::int64_t taskIndex = 0);
  void startProgressTicker();
  void stopProgressTicker();
  void runTicker(std::stop_token tickerStop, std::stop_token jobToken);
  void emitPeriodicProgress();

  EventService* events_;
  Notifier* notifier_;
  Clock& clock_;
  JobRecorder* recorder_;

  mutable std::shared_mutex mutex_;
  // Held shared by every save, exclusively by a cancel once the token fired; never with mutex_.
  std::shared_mutex saveGate_;
  std::shared_ptr<Job> currentJob_;
  // When the current job went to running, on the steady reading: elapsed times must not jump when
  // the system time is set.
  Clock::SteadyPoint startedAt_{};
  // Snapshots are taken after every report, so they must not copy every task each time: each task
  // has an immutable published copy (with reduced data) that is replaced when the task changes,
  // and a snapshot copies only the pointers. Kept only for a job whose events carry its tasks (at
  // most kEventTaskListBound): for a larger one it stays empty, and reports publish nothing.
  std::vector<std::shared_ptr<const std::string>> published_;
  bool eventsCarryTasks_ = false;
  // Whether recordedPositions_ ascends (always, as jobs are made and resumed): a task is then found
  // by its position in logarithmic time.
  bool positionsAscend_ = true;
  // Each task's position in the job as recorded (its place in the list, unless resumed).
  std::vector<std::int64_t> recordedPositions_;
  std::stop_source cancel_{std::nostopstate};
  std::optional<Ticker> ticker_;
  // Stopped tickers, joined outside the lock (they may be waiting for it).
  std::vector<std::jthread> stoppedTickers_;
};

}  // namespace pictavo
