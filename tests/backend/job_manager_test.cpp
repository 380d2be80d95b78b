/*
 * Exercises JobManager and EventService with gtest. The JobTest fixture wires a ManualClock, a
 * RecordingSink behind an EventService and a RecordingNotifier into one JobManager. Each test
 * starts a job with StartJob, drives it with UpdateTaskProgress, TaskStarted, SetTaskData or
 * CancelCurrentJob, then checks the events the sink got, the notices posted, the calls a
 * JobRecorder heard or the pages read back. Delivery runs behind a queue, so tests call waitIdle
 * before reading a sink, and tests that move the clock first wait for the ticker's sleep calls.
 * Small local sinks and notifiers (text, throwing, gated, blocking) test ordering, coalescing,
 * logging and locking.
 */
#include "backend/job_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "support/test_support.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ManualClock;
using testing::RecordingNotifier;
using testing::RecordingSink;

// A media item whose ClientSettings carry the given index and filename prefix. Its toJson also
// holds a prompt, so tests can tell a whole record (page reads expect the prompt) from an event
// snapshot (which expects only client_settings).
class ImageTask final : public MediaTaskItem {
 public:
  // The prefix defaults to "img"; imageTasks passes "img" plus the index, so index 7 gets "img7".
  explicit ImageTask(std::int64_t index, std::string prefix = "img") {
    ClientSettings.TaskIndex = index;
    ClientSettings.FilenamePrefix = std::move(prefix);
  }
  nlohmann::json toJson() const override { return {{"prompt", "a very long prompt"}, {"client_settings", ClientSettings}}; }
};

// One ImageTask per index, in the order given: {7, 3, 9} gives three tasks whose TaskIndex values
// are 7, 3 and 9 and whose prefixes are img7, img3 and img9. The list order, not the index,
// decides each task's position in the job.
std::vector<std::shared_ptr<const TaskItem>> imageTasks(std::vector<std::int64_t> indexes) {
  std::vector<std::shared_ptr<const TaskItem>> items;
  for (auto i : indexes) items.push_back(std::make_shared<ImageTask>(i, "img" + std::to_string(i)));
  return items;
}

// Keeps the data texts as sent, member order included.
class TextSink final : public EventSink {
 public:
  // Appends under the mutex, so texts can be read while delivery is still appending.
  void emit(const std::string& name, const std::string& dataJson) override {
    std::lock_guard lock(mutex_);
    texts_.push_back(name + " " + dataJson);
  }
  // Returns a copy taken under the lock, never a reference the next emit could change.
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Fixture for most tests; other tests build their own EventService and JobManager when they need
// another sink, notifier or recorder.
class JobTest : public ::testing::Test {
 protected:
  // jobs_ gets events_, notifier_ and clock_, and events_ gets sink_. This works only because
  // those members are declared, and so built, before jobs_.
  JobTest() : events_(&sink_), jobs_(&events_, &notifier_, clock_) {}

  std::vector<testing::RecordedEvent> delivered() {
    // Waits until every queued event has reached the sink, then copies what it holds.
    events_.waitIdle();
    return sink_.events();
  }
  // The events sent by reports, without the ticker's periodic progress (which a test that moves
  // the clock forward can set off at any moment).
  std::vector<testing::RecordedEvent> reportEvents() {
    auto events = delivered();
    // A report's job_progress carries task_id; a ticker tick does not, and that is how ticks are
    // told apart here.
    std::erase_if(events, [](const auto& e) { return e.name == "job_progress" && !e.payload().contains("task_id"); });
    return events;
  }
  std::vector<std::string> names() {
    events_.waitIdle();
    return sink_.names();
  }
  // A report whose events are delivered before the next one is made: a progress report still
  // waiting would otherwise be replaced by the next.
  void report(const std::string& taskID, const std::string& status, const std::string& error,
              const std::string& filePath) {
    jobs_.UpdateTaskProgress(taskID, status, error, filePath, 0);
    events_.waitIdle();
  }

  // Declaration order is construction order: clock_, sink_ and notifier_ come first and are
  // destroyed last, after jobs_ and events_ that point at them.
  ManualClock clock_;
  RecordingSink sink_;
  RecordingNotifier notifier_;
  EventService events_;
  JobManager jobs_;
};

TEST_F(JobTest, TaskIdsIndexesAndStartEvent) {
  auto job = jobs_.StartJob(job_type::ImageGeneration, imageTasks({7, 3, 9}));
  ASSERT_TRUE(job);
  const std::string id = (*job)->ID;
  // Only the length of the generated id is pinned, not its form.
  EXPECT_EQ(id.size(), 36u);
  ASSERT_EQ((*job)->Tasks.size(), 3u);
  // A task id is the job id, a dash and the task's position in the list, e.g. id-0, id-1, id-2,
  // whatever TaskIndex the item carries.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*job)->Tasks[i]->ID, id + "-" + std::to_string(i));
  EXPECT_EQ((*job)->Tasks[0]->TaskIndex, 7);
  EXPECT_TRUE(jobs_.IsJobRunning());

  auto events = delivered();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "job_started");
  // Each event's data is a list with exactly one payload object; payload() reads that element.
  ASSERT_EQ(events[0].data.size(), 1u) << "one-element data list";
  const auto& p = events[0].payload();
  EXPECT_EQ(p["type"], "job_started");
  EXPECT_EQ(p["job_id"], id);
  // The job-level event carries task_index 0 and none of the per-task members.
  EXPECT_EQ(p["task_index"], 0);
  EXPECT_FALSE(p.contains("task_id") || p.contains("error") || p.contains("file_path"));
  EXPECT_EQ(p["statistics"]["total_tasks"], 3);
  EXPECT_TRUE(p["statistics"].contains("start_time"));
  EXPECT_FALSE(p["statistics"].contains("end_time"));
  EXPECT_EQ(p["job"]["status"], "running");
  // Snapshots carry only the output settings of each task, never the whole record.
  EXPECT_EQ(p["job"]["tasks"][0]["data"],
            (nlohmann::json{{"client_settings", {{"filename_prefix", "img7"}, {"task_index", 7}}}}));
  EXPECT_EQ(p["job"]["tasks"][0]["task_index"], 7);
}

// How TaskIndex is taken from items of other kinds: a prompt item's own index, a JSON item's
// numeric task_index, and otherwise the item's position.
TEST_F(JobTest, ItemsOfOtherKindsGetTheirIndexes) {
  std::vector<std::shared_ptr<const TaskItem>> items = {
      std::make_shared<PromptGenerationData>("story", "", 4),
      std::make_shared<JsonTaskItem>(nlohmann::json{{"task_index", 11}}),
      std::make_shared<JsonTaskItem>(nlohmann::json{{"task_index", "12"}}),
      std::make_shared<JsonTaskItem>(nlohmann::json("text")),
      nullptr,
  };
  auto job = jobs_.StartJob(job_type::PromptGeneration, items);
  ASSERT_TRUE(job);
  std::vector<std::int64_t> got;
  for (auto& t : (*job)->Tasks) got.push_back(t->TaskIndex);
  // Traced: 4 is the prompt item's index, 11 the JSON number. The string "12", the bare "text" and
  // the null item fall back to their positions 2, 3 and 4.
  EXPECT_EQ(got, (std::vector<std::int64_t>{4, 11, 2, 3, 4}));
  auto tasks = delivered()[0].payload()["job"]["tasks"];
  EXPECT_EQ(tasks[0]["data"], (nlohmann::json{{"input_text", "story"}, {"task_index", 4}}));
  // A JSON item and a null item both show null data in the snapshot; the prompt item shows its
  // input_text and task_index.
  EXPECT_TRUE(tasks[1]["data"].is_null());
  EXPECT_TRUE(tasks[4]["data"].is_null());
}

TEST_F(JobTest, CountingEventsAndCompletion) {
  auto job = jobs_.StartJob(job_type::ImageGeneration, imageTasks({5, 6, 7}));
  ASSERT_TRUE(job);
  auto tasks = (*job)->Tasks;
  // The ticker is asleep once; the 61.5 s advance wakes it for a single tick.
  clock_.waitForSleepCalls(1);
  clock_.advance(61500ms);
  // The tick this sets off is delivered before the reports, so it replaces none of theirs.
  clock_.waitForSleepCalls(2);
  // After the second sleep call the tick has been queued; waitIdle delivers it before any report
  // is made.
  events_.waitIdle();
  // Setting the system time while the job runs changes neither its elapsed time nor the notice.
  clock_.setWallBy(-3h);
  // Each report goes through the fixture's report helper, so its progress event is delivered
  // before the next report can queue one that would replace it.
  report(tasks[0]->ID, "completed", "", "/out/a.png");
  clock_.setWallBy(5h);
  report(tasks[1]->ID, "failed", "boom", "");
  report(tasks[1]->ID, "failed", "boom again", "");  // same status: not counted
  report(tasks[2]->ID, "completed", "", "/out/c.png");
  // An id no task has sends and counts nothing: job_completed stays the last event.
  report("no-such-task", "completed", "", "");

  auto events = reportEvents();
  std::vector<std::string> sent;
  for (const auto& e : events) sent.push_back(e.name);
  // A success sends its result event then job_progress, a failure sends task_failed then
  // job_progress, and the third finished task adds job_completed.
  ASSERT_EQ(sent, (std::vector<std::string>{"job_started", "image_generated", "job_progress", "task_failed",
                                            "job_progress", "image_generated", "job_progress", "job_completed"}));
  EXPECT_EQ(events[1].payload(), (nlohmann::json{{"job_id", (*job)->ID}, {"task_id", tasks[0]->ID},
                                                 {"file_path", "/out/a.png"}, {"task_index", 5}}));
  const auto& progress = events[2].payload();
  EXPECT_EQ(progress["task_id"], tasks[0]->ID);
  EXPECT_EQ(progress["file_path"], "/out/a.png");
  EXPECT_FALSE(progress.contains("error"));
  EXPECT_EQ(progress["task_index"], 5);
  const auto& failed = events[3].payload();
  EXPECT_EQ(failed["task_id"], tasks[1]->ID);
  EXPECT_EQ(failed["error"], "boom");
  EXPECT_EQ(failed["task_index"], 6);
  EXPECT_FALSE(failed.contains("file_path"));

  const auto& done = events.back().payload();
  // completed_tasks counts every finished task (3); success_tasks (2) and failed_tasks (1) split
  // it.
  EXPECT_EQ(done["statistics"]["completed_tasks"], 3);
  EXPECT_EQ(done["statistics"]["success_tasks"], 2);
  EXPECT_EQ(done["statistics"]["failed_tasks"], 1);
  // Elapsed time is in nanoseconds and taken from the clock's steady time: the 61500 ms advance
  // gives 61,500,000,000 however the wall time was moved.
  EXPECT_EQ(done["statistics"]["elapsed_time"], 61'500'000'000);
  EXPECT_TRUE(done["statistics"].contains("end_time"));
  EXPECT_EQ(done["job"]["status"], "completed");
  EXPECT_FALSE(jobs_.IsJobRunning());
  EXPECT_EQ(tasks[1]->Error, "boom again") << "a repeated report still replaces the error";

  auto posted = notifier_.posted();
  ASSERT_EQ(posted.size(), 1u);
  // The notice id is "job-complete-" plus the job id, so each job gets its own notice.
  EXPECT_EQ(posted[0].identifier, "job-complete-" + (*job)->ID);
  EXPECT_EQ(posted[0].title, "Image Generation Complete");
  // The count is success_tasks (2), not completed_tasks, and 61.5 s appears as 1m2s, the half
  // second taken up to a whole second.
  EXPECT_EQ(posted[0].body, "Generated 2 tasks in 1m2s");
}

// A failure report names the job and its figures but not its tasks: the progress report right after
// it carries them. With the tasks in both, a large batch with many failures sent the whole task list
// once more per failure.
TEST_F(JobTest, FailureReportCarriesTheJobWithoutItsTasks) {
  auto job = jobs_.StartJob(job_type::ImageGeneration, imageTasks({0, 1, 2}));
  ASSERT_TRUE(job);
  jobs_.UpdateTaskProgress((*job)->Tasks[1]->ID, "failed", "standin error 500", "", 0);
  auto events = reportEvents();
  ASSERT_EQ(events.size(), 3u);
  ASSERT_EQ(events[1].name, "task_failed");
  const auto& failed = events[1].payload();
  // The failure event keeps the job's id, type, status and statistics, with failed_tasks already
  // 1.
  EXPECT_EQ(failed["job"]["id"], (*job)->ID);
  EXPECT_EQ(failed["job"]["type"], "image_generation");
  EXPECT_EQ(failed["job"]["status"], "running");
  EXPECT_EQ(failed["job"]["statistics"]["failed_tasks"], 1);
  EXPECT_FALSE(failed["job"].contains("tasks"));
  EXPECT_EQ(failed["error"], "standin error 500");
  EXPECT_EQ(failed["task_index"], 1);
  ASSERT_EQ(events[2].name, "job_progress");
  // The tasks left out of task_failed reach the page here, with the failed task's status and
  // error.
  const auto& tasks = events[2].payload()["job"]["tasks"];
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[1]["status"], "failed");
  EXPECT_EQ(tasks[1]["error"], "standin error 500");
  (void)jobs_.CancelCurrentJob();
}

// A "completed" report with a non-empty error is treated as a failure: task_failed instead of a
// result event, and the counts move as for a failed task.
TEST_F(JobTest, CompletedWithErrorCountsAsFailure) {
  auto job = jobs_.StartJob(job_type::ImageGeneration, imageTasks({0, 1}));
  jobs_.UpdateTaskProgress((*job)->Tasks[0]->ID, "completed", "saved but crop failed", "/out/x.png", 0);
  // The clock never moves in this test, so no tick joins these names.
  EXPECT_EQ(names(), (std::vector<std::string>{"job_started", "task_failed", "job_progress"}));
  auto stats = jobs_.GetCurrentJob()->Statistics;
  EXPECT_EQ(stats.FailedTasks, 1);
  EXPECT_EQ(stats.SuccessTasks, 0);
  // CompletedTasks still rises to 1, so success plus failed equals completed.
  EXPECT_EQ(stats.CompletedTasks, 1);
}

// Error texts quote remote answers and paths name files as the disk has them; neither need be
// UTF-8, yet the job and its events must still reach the page.
TEST_F(JobTest, TextsThatAreNotUtf8StillReachThePage) {
  auto job = jobs_.StartJob(job_type::ImageGeneration, imageTasks({0, 1}));
  // Both calls must not throw although their texts are not valid UTF-8.
  EXPECT_NO_THROW(jobs_.UpdateTaskProgress((*job)->Tasks[0]->ID, "failed", "HTTP 502: \xff\xfe gateway", "", 0));
  EXPECT_NO_THROW(jobs_.UpdateTaskProgress((*job)->Tasks[1]->ID, "completed", "", "/out/caf\xe9.png", 1));
  auto events = reportEvents();
  auto named = [&](const std::string& name) {
    auto it = std::ranges::find_if(events, [&](const auto& e) { return e.name == name; });
    return it == events.end() ? nlohmann::json() : it->payload();
  };
  // Each bad byte turns into one U+FFFD replacement character; the valid text around it is kept.
  EXPECT_EQ(named("task_failed").value("error", ""), "HTTP 502: \uFFFD\uFFFD gateway");
  // any_of is used because the path shows up in more than one event (the result and its progress).
  EXPECT_TRUE(std::ranges::any_of(events, [](const auto& e) {
    return e.payload().is_object() && e.payload().value("file_path", "") == "/out/caf\uFFFD.png";
  }));
  EXPECT_EQ(jobs_.GetCurrentJob()->Statistics.FailedTasks, 1);
}

// Which result event a finished task sends depends only on the job type; a type with no mapping
// sends none.
TEST_F(JobTest, ResultEventByJobType) {
  struct Case {
    const char* type;
    const char* event;
  } cases[] = {{job_type::ImageProcessing, "image_generated"},
               {job_type::VideoGeneration, "video_generated"},
               {job_type::PromptGeneration, "prompt_generated"},
               {"other", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    RecordingSink sink;
    EventService events(&sink);
    // A null notifier is accepted: the job still completes, it just posts no notice.
    JobManager jobs(&events, nullptr, clock_);
    std::vector<std::shared_ptr<const TaskItem>> items = {std::make_shared<PromptGenerationData>("in", "", 2)};
    auto job = jobs.StartJob(c.type, items);
    ASSERT_TRUE(job);
    // SetTaskData replaces the task's data before the report, so prompt_generated carries the new
    // "out" text.
    jobs.SetTaskData((*job)->Tasks[0]->ID, std::make_shared<PromptGenerationData>("in", "out", 2));
    jobs.UpdateTaskProgress((*job)->Tasks[0]->ID, "completed", "", "out", 2);
    events.waitIdle();
    auto got = sink.events();
    // Four events are job_started, the result, job_progress and job_completed; "other" lacks only
    // the result.
    ASSERT_EQ(got.size(), c.event ? 4u : 3u);
    if (!c.event) continue;
    EXPECT_EQ(got[1].name, c.event);
    if (std::string(c.event) == "prompt_generated") {
      EXPECT_EQ(got[1].payload(), (nlohmann::json{{"job_id", (*job)->ID}, {"task_id", (*job)->Tasks[0]->ID},
                                                  {"input_text", "in"}, {"generated_text", "out"}, {"task_index", 2}}));
    }
  }
}

TEST_F(JobTest, SecondJobRefusedWhileRunningAndAcceptedAfter) {
  auto first = jobs_.StartJob(job_type::ImageGeneration, imageTasks({0}));
  ASSERT_TRUE(first);
  auto refused = jobs_.StartJob(job_type::ImageGeneration, imageTasks({0}));
  ASSERT_FALSE(refused);
  // The refusal names the job still running.
  EXPECT_EQ(refused.error().text(), "job already running: " + (*first)->ID);

  // Finishing the only task ends the job, so the next StartJob is accepted and gets a fresh id.
  jobs_.UpdateTaskProgress((*first)->Tasks[0]->ID, "completed", "", "/a", 0);
  auto second = jobs_.StartJob(job_type::ImageGeneration, imageTasks({0}));
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->ID, (*first)->ID);
  EXPECT_EQ(jobs_.GetCurrentJob()->ID, (*second)->ID);
  // Cancelling also frees the slot for another job.
  ASSERT_TRUE(jobs_.CancelCurrentJob());
  EXPECT_TRUE(jobs_.StartJob(job_type::ImageGeneration, imageTasks({0})));
}

TEST_F(JobTest, CancellationFiresTheTokenAndLateReportsStillCount) {
  // Before any job, the context is a token with no stop source behind it.
  EXPECT_FALSE(jobs_.GetJobContext().stop_possible()) << "no token before the first job";
  auto job = jobs_.StartJob(job_type::VideoGeneration, imageTasks({0, 1}));
  auto token = jobs_.GetJobContext();
  EXPECT_FALSE(token.stop_requested());
  ASSERT_TRUE(jobs_.CancelCurrentJob());
  // A token fetched before the cancel observes it: it shares the job's stop state.
  EXPECT_TRUE(token.stop_requested());
  auto again = jobs_.CancelCurrentJob();
  ASSERT_FALSE(again);
  // Only a running job can be cancelled; a second cancel fails with this text.
  EXPECT_EQ(again.error().text(), "no running job to cancel");
  EXPECT_EQ(jobs_.GetCurrentJob()->Status, "cancelled");

  report((*job)->Tasks[0]->ID, "failed", "cancelled", "");
  report((*job)->Tasks[1]->ID, "completed", "", "/v.mp4");
  // A cancelled job still counts late reports. Once every task has finished its status turns
  // "completed" and job_completed follows job_cancelled.
  EXPECT_EQ(names(), (std::vector<std::string>{"job_started", "job_cancelled", "task_failed", "job_progress",
                                               "video_generated", "job_progress", "job_completed"}));
  EXPECT_EQ(jobs_.GetCurrentJob()->Status, "completed");
  // A new job gets a fresh token that the old cancellation does not touch.
  auto next = jobs_.StartJob(job_type::VideoGeneration, imageTasks({0}));
  ASSERT_TRUE(next);
  // The context now belongs to the new job and is not stopped.
  EXPECT_FALSE(jobs_.GetJobContext().stop_requested());
  // Each job keeps its own token: a pipeline that reads it late, after the next job has started,
  // still sees its job cancelled.
  EXPECT_TRUE((*job)->Cancellation.stop_requested());
  EXPECT_TRUE((*next)->Cancellation.stop_possible());
  EXPECT_FALSE((*next)->Cancellation.stop_requested());
  ASSERT_TRUE(jobs_.CancelCurrentJob());
  EXPECT_TRUE((*next)->Cancellation.stop_requested());
}

// While a job runs a ticker sleeps 2 s on the clock and then sends a progress event with no
// task_id.
TEST_F(JobTest, TickerSendsProgressEveryTwoSecondsWhileRunning) {
  LogCapture log;
  auto job = jobs_.StartJob(job_type::ImageGeneration, imageTasks({0, 1}));
  ASSERT_TRUE(job);
  for (std::size_t tick = 1; tick <= 2; ++tick) {
    // Waiting for the tick-th sleep call means the ticker has finished its previous round and is
    // waiting for the clock.
    clock_.waitForSleepCalls(tick);
    events_.waitIdle();  // the tick before is delivered, not replaced by this one
    clock_.advance(2s);
  }
  // The second tick has been sent once the ticker is asleep again.
  clock_.waitForSleepCalls(3);
  auto events = delivered();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(events[i].name, "job_progress");
    EXPECT_FALSE(events[i].payload().contains("task_id"));
    EXPECT_EQ(events[i].payload()["task_index"], 0);
  }
  // Two 2 s advances give an elapsed time of 4,000,000,000 ns.
  EXPECT_EQ(events[2].payload()["statistics"]["elapsed_time"], 4'000'000'000);
  EXPECT_TRUE(log.contains("Progress ticker started - will emit events every 2 seconds"));

  ASSERT_TRUE(jobs_.CancelCurrentJob());
  clock_.advance(10s);
  // Three events plus job_cancelled make four: the 10 s advance after the cancel sets off no tick.
  EXPECT_EQ(names().size(), 4u) << "nothing more after cancellation";
}

// A notifier that holds every post until the test lets it go. It gives up by itself after a
// long while, so an engine that waits for it under its lock fails the test rather than hanging it.
class BlockingNotifier final : public Notifier {
 public:
  Result<bool> checkAuthorization() override { return true; }
  Result<bool> requestAuthorization() override { return true; }
  Status post(const std::string&, const std::string&, const std::string&, const std::string&) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    // The predicate makes the wait end early once release has set released_, whether before or
    // during the wait.
    changed_.wait_for(lock, 20s, [&] { return released_; });
    gaveUp_ = !released_;
    return ok();
  }
  void waitEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool gaveUp() {
    std::lock_guard lock(mutex_);
    return gaveUp_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false, released_ = false, gaveUp_ = false;
};

TEST(JobNotice, ASlowNotifierDoesNotHoldTheEngine) {
  BlockingNotifier notifier;
  // No EventService is given; the manager still runs a job and posts its notice.
  JobManager jobs(nullptr, &notifier);
  auto job = jobs.StartJob(job_type::ImageGeneration, imageTasks({0}));
  ASSERT_TRUE(job);
  // Completing the only task posts the notice on the worker thread, and post blocks there.
  std::thread worker([&] { jobs.UpdateTaskProgress((*job)->Tasks[0]->ID, "completed", "", "/out/a.png", 0); });
  notifier.waitEntered();
  // The page reads the job while the notice is still being posted.
  EXPECT_FALSE(jobs.IsJobRunning());
  EXPECT_EQ(jobs.GetCurrentJob()->Status, "completed");
  EXPECT_TRUE(jobs.StartJob(job_type::ImageGeneration, imageTasks({0})));
  notifier.release();
  worker.join();
  EXPECT_FALSE(notifier.gaveUp()) << "the engine's lock was held while posting";
  (void)jobs.CancelCurrentJob();
}

// What a journal hears from the engine, one line per call.
class RecordingRecorder final : public JobRecorder {
 public:
  Status jobStarted(const Job& job) override {
    // The prefix comes from the first task's data JSON, so it shows the recorder gets the job's
    // own items.
    calls.push_back(format("started %s %d tasks, prefix %s", job.Type, job.Tasks.size(),
                                job.Tasks.empty() ? "" : job.Tasks[0]->Data->toJson()["client_settings"]["filename_prefix"].get<std::string>()));
    // Always fails, to show that a recorder's failure on start does not refuse the job.
    return fail("disk full");
  }
  Status jobResumed(const Job& job, const std::vector<std::int64_t>& positions) override {
    std::string line = "resumed " + job.ID + " at";
    for (auto p : positions) line += " " + std::to_string(p);
    calls.push_back(line);
    return ok();
  }
  void taskChanged(const TaskChange& c) override {
    // Error and path are joined with no space, so a "processing" call with both empty ends in a
    // single trailing space.
    calls.push_back(format("task %d %s %s%s", c.Position, c.Status, c.Error, c.FilePath));
  }
  void jobEnded(const std::string&, const std::string& status, Clock::TimePoint) override {
    calls.push_back("ended " + status);
  }
  Status taskOperationStarted(const TaskOperation& o) override {
    calls.push_back(format("operation %d %s", o.Position, o.OperationID));
    return ok();
  }
  std::vector<std::string> calls;
};

// The loop runs once ending the job by completion and once by cancellation, each with a fresh
// manager and sink sharing the same recorder.
TEST_F(JobTest, ARecorderHearsStartChangesAndEndInOrder) {
  RecordingRecorder recorder;
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "completed");
    recorder.calls.clear();
    RecordingSink sink;
    EventService events(&sink);
    JobManager jobs(&events, nullptr, clock_, &recorder);
    auto job = jobs.StartJob(job_type::ImageGeneration, imageTasks({7, 8}));
    ASSERT_TRUE(job) << "a recorder's failure does not stop the job";
    const auto& tasks = (*job)->Tasks;
    // TaskStarted records the task as processing; positions are list positions (1 and 0), not the
    // TaskIndex values 8 and 7.
    jobs.TaskStarted(tasks[1]->ID);
    jobs.UpdateTaskProgress(tasks[1]->ID, "failed", "boom", "", 0);
    // An unknown id records nothing, as the expected lines show.
    jobs.TaskStarted("no-such-task");
    jobs.TaskStarted(tasks[0]->ID);
    if (cancel) {
      ASSERT_TRUE(jobs.CancelCurrentJob());
      EXPECT_EQ(recorder.calls, (std::vector<std::string>{"started image_generation 2 tasks, prefix img7",
                                                          "task 1 processing ", "task 1 failed boom", "task 0 processing ",
                                                          "ended cancelled"}));
    } else {
      jobs.UpdateTaskProgress(tasks[0]->ID, "completed", "", "/out/img7.png", 0);
      EXPECT_EQ(recorder.calls, (std::vector<std::string>{"started image_generation 2 tasks, prefix img7",
                                                          "task 1 processing ", "task 1 failed boom", "task 0 processing ",
                                                          "task 0 completed /out/img7.png", "ended completed"}));
    }
    events.waitIdle();
    // The event sink still gets job_started although the recorder failed that start.
    EXPECT_EQ(sink.names().front(), "job_started");
  }
}

TEST_F(JobTest, AResumedJobKeepsItsIdAndItsTasksTheirRecordedPositions) {
  RecordingRecorder recorder;
  JobManager jobs(nullptr, nullptr, clock_, &recorder);
  // A resumption must give one recorded position per task; one position for two tasks is refused.
  JobResumption mismatched{"job-1", {3}};
  auto refused = jobs.StartJob(job_type::ImageGeneration, imageTasks({7, 8}), &mismatched);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cannot resume job job-1: 1 positions for 2 tasks");

  JobResumption resumption{"job-1", {3, 5}};
  // With a resumption the recorder hears jobResumed with the positions, never jobStarted.
  auto job = jobs.StartJob(job_type::ImageGeneration, imageTasks({7, 8}), &resumption);
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)->ID, "job-1");
  // Task ids use the recorded positions (3 and 5), while TaskIndex still comes from the item (8).
  EXPECT_EQ((*job)->Tasks[0]->ID, "job-1-3");
  EXPECT_EQ((*job)->Tasks[1]->ID, "job-1-5");
  EXPECT_EQ((*job)->Tasks[1]->TaskIndex, 8);
  // Ids that name no task of this run are ignored: between or past its positions, or not its own.
  for (const char* other : {"job-1-4", "job-1-6", "job-1-03", "job-1-+3", "job-1-", "job-1-3x", "job-2-3", "job-13", "job-1"}) {
    // None of these ids is the job id, a dash and one of this run's positions written exactly, so
    // none is recorded: no leading zero, sign, empty or trailing text.
    jobs.TaskStarted(other);
    jobs.UpdateTaskProgress(other, "failed", "not mine", "", 0);
  }
  jobs.TaskStarted("job-1-5");
  // The last argument (8 and 7 here) does not change the recorded position, which stays 5 and 3.
  jobs.UpdateTaskProgress("job-1-5", "completed", "", "/out/img8.png", 8);
  jobs.UpdateTaskProgress("job-1-3", "failed", "boom", "", 7);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"resumed job-1 at 3 5", "task 5 processing ",
                                                      "task 5 completed /out/img8.png", "task 3 failed boom",
                                                      "ended completed"}));
}

// A job cancelled and resumed at once: the first run's workers still report, under the same task ids.
// Whatever they say counts for nothing, sends nothing and records nothing; the resumed run's own
// reports count as ever.
TEST_F(JobTest, ReportsOfAnEarlierRunOfAResumedJobCountForNothing) {
  RecordingRecorder recorder;
  JobManager jobs(&events_, nullptr, clock_, &recorder);
  // The third member gives one operation id per task; one for two tasks is refused like a short
  // position list.
  JobResumption mismatched{"job-1", {3, 5}, {"op-A"}};
  auto refused = jobs.StartJob(job_type::ImageGeneration, imageTasks({7, 8}), &mismatched);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cannot resume job job-1: 1 operations for 2 tasks");

  JobResumption resumption{"job-1", {3, 5}, {"", "op-A"}};
  RunChoices choices{"/out", 4, true};
  auto first = jobs.StartJob(job_type::VideoGeneration, imageTasks({7, 8}), &resumption, choices);
  ASSERT_TRUE(first);
  // The run's choices are kept on the job unchanged.
  EXPECT_EQ((*first)->Choices, choices);
  EXPECT_EQ((*first)->Tasks[0]->OperationID, "");
  EXPECT_EQ((*first)->Tasks[1]->OperationID, "op-A") << "the task follows the operation an earlier run started";
  // These refer to the first run's tasks and keep being used after the second run replaces it.
  const Task& early = *(*first)->Tasks[0];
  const Task& late = *(*first)->Tasks[1];
  ASSERT_TRUE(jobs.CancelCurrentJob());
  auto second = jobs.StartJob(job_type::VideoGeneration, imageTasks({7, 8}), &resumption, choices);
  ASSERT_TRUE(second);
  // The new run is told apart by Run even though job id and task ids repeat.
  EXPECT_NE((*second)->Run, (*first)->Run);
  EXPECT_EQ((*second)->Tasks[0]->ID, early.ID) << "the same ids: only the run tells the reports apart";
  events_.waitIdle();
  std::size_t eventsBefore = sink_.events().size();
  recorder.calls.clear();

  struct Case {
    std::string name;
    std::function<void()> report;
  };
  // Each late report uses a first-run task or the first run's Run. After each one, the second run
  // must look untouched.
  const Case lateReports[] = {
      {"a failure", [&] { jobs.UpdateTaskProgress(early, task_status::Failed, "connection reset", ""); }},
      {"a success", [&] { jobs.UpdateTaskProgress(late, task_status::Completed, "", "/out/late.mp4"); }},
      {"another attempt", [&] { jobs.TaskStarted(early); }},
      {"an operation", [&] { jobs.TaskOperationStarted(late, "op-late"); }},
      {"new data", [&] { jobs.SetTaskData(early, std::make_shared<ImageTask>(99)); }},
      {"a wait", [&] { jobs.JobWaiting((*first)->Run, clock_.now() + 10s, "rate limited"); }},
  };
  for (const auto& c : lateReports) {
    SCOPED_TRACE(c.name);
    c.report();
    auto job = jobs.CurrentJobPage({});
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Status, job_status::Running);
    EXPECT_EQ(job->Statistics.CompletedTasks, 0);
    for (const auto& task : job->Tasks) {
      EXPECT_EQ(task.Status, task_status::Pending);
      EXPECT_EQ(task.Error, "");
      // Data still matches its TaskIndex, so the SetTaskData with index 99 was not applied.
      EXPECT_EQ(task.Data->taskIndex(), task.TaskIndex);
    }
    EXPECT_EQ(job->Tasks[1].OperationID, "op-A");
    events_.waitIdle();
    EXPECT_EQ(sink_.events().size(), eventsBefore) << "no event";
    // The recorder heard nothing either, so a journal is not written from an earlier run.
    EXPECT_TRUE(recorder.calls.empty()) << "nothing recorded: " << recorder.calls.front();
  }

  const auto& current = (*second)->Tasks;
  // The current run's reports count: its operation and completion are recorded at positions 5 and
  // 3, and the page shows op-B.
  jobs.TaskOperationStarted(*current[1], "op-B");
  jobs.UpdateTaskProgress(*current[0], task_status::Completed, "", "/out/img7.mp4");
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"operation 5 op-B", "task 3 completed /out/img7.mp4"}));
  EXPECT_EQ(jobs.CurrentJobPage({})->Statistics.SuccessTasks, 1);
  EXPECT_EQ(jobs.CurrentJobPage({})->Tasks[1].OperationID, "op-B");
  (void)jobs.CancelCurrentJob();
}

// A save under way when the job is cancelled ends before the cancel returns; one tried after the
// cancel does not run. So a run resumed right after a cancel never has its results replaced by a
// late answer of the run it replaced.
TEST_F(JobTest, ACancelWaitsForTheSavesUnderWayAndRefusesLaterOnes) {
  auto job = jobs_.StartJob(job_type::ImageGeneration, imageTasks({0}));
  ASSERT_TRUE(job);
  // The job's stop token, shared by the worker's save and the later one.
  std::stop_token cancel = (*job)->Cancellation;
  std::atomic<bool> inSave{false}, saved{false};
  std::jthread worker([&] {
    // The save function runs only if the token is not yet stopped; the manager then waits for it
    // before a cancel returns.
    auto result = jobs_.SaveUnlessCancelled(cancel, [&]() -> Result<std::string> {
      inSave = true;
      // The save's writes go on after the cancel has fired.
      std::mutex m;
      std::condition_variable_any fired;
      std::unique_lock lock(m);
      // The wait on the stop token returns only when stop is requested, since the predicate never
      // holds: the save is still writing when the cancel fires.
      fired.wait(lock, cancel, [] { return false; });
      saved = true;
      return std::string("/out/img0.png");
    });
    EXPECT_TRUE(result);
  });
  while (!inSave) std::this_thread::yield();
  ASSERT_TRUE(jobs_.CancelCurrentJob());
  // CancelCurrentJob returned only after the save set saved.
  EXPECT_TRUE(saved) << "the cancel returned while a save of its run was under way";
  bool ran = false;
  auto late = jobs_.SaveUnlessCancelled(cancel, [&]() -> Result<std::string> {
    ran = true;
    return std::string("/out/late.png");
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(late);
  // A save tried after the cancel is refused with this text and its function never runs.
  EXPECT_EQ(late.error().text(), "cancelled before saving");
}

TEST_F(JobTest, APageCopiesTheTaskRecords) {
  auto job = jobs_.StartJob(job_type::ImageGeneration, imageTasks({0, 1}));
  ASSERT_TRUE(job);
  // CurrentJobPage with no options returns a copy of the task records.
  auto page = jobs_.CurrentJobPage({});
  jobs_.UpdateTaskProgress((*job)->Tasks[0]->ID, "failed", "boom", "", 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Tasks[0].Status, "pending") << "later reports do not reach a page";
  // Records are copied but point to the same data object.
  EXPECT_EQ(page->Tasks[0].Data, (*job)->Tasks[0]->Data) << "the immutable task data is shared";
  EXPECT_EQ(jobs_.CurrentJobPage({})->Tasks[0].Error, "boom");
  (void)jobs_.CancelCurrentJob();
}

// Every lifecycle event of a job over the bound leaves its task list out, so no event grows with the
// job: a batch of 100,000 tasks would otherwise send megabytes per finished task.
TEST_F(JobTest, EventsCarryTheTaskListOnlyUpToTheBound) {
  // Upper size of any event text once the task list is left out.
  constexpr std::size_t kLargestEventOfAnyJob = 2048;  // the job's identity and figures, and the task's
  for (std::size_t size : {std::size_t{10}, kEventTaskListBound, kEventTaskListBound + 1, std::size_t{20'000}}) {
    SCOPED_TRACE(size);
    TextSink sink;
    EventService events(&sink);
    JobManager jobs(&events, nullptr, clock_);
    std::vector<std::shared_ptr<const TaskItem>> items;
    // Task sizes cover a small job, the bound itself, one past it and a large batch.
    for (std::size_t i = 0; i < size; ++i) items.push_back(std::make_shared<ImageTask>(static_cast<std::int64_t>(i)));
    auto job = jobs.StartJob(job_type::ImageGeneration, items);
    ASSERT_TRUE(job);
    jobs.UpdateTaskProgress((*job)->Tasks[0]->ID, "completed", "", "/out/a.png", 0);
    // Delivered before the next report, so both progress events are checked and neither replaces
    // the other.
    events.waitIdle();
    jobs.UpdateTaskProgress((*job)->Tasks[1]->ID, "failed", "boom", "", 1);
    ASSERT_TRUE(jobs.CancelCurrentJob());
    events.waitIdle();

    std::set<std::string> seen;
    for (const auto& text : sink.texts()) {
      // Each text is the event name, a space and the JSON data list; at(0) is its single payload.
      std::string name = text.substr(0, text.find(' '));
      // Result events carry no job object and are skipped; seen must hold the other four kinds.
      if (name == "image_generated") continue;
      seen.insert(name);
      auto payload = nlohmann::json::parse(text.substr(text.find(' ') + 1)).at(0);
      SCOPED_TRACE(name);
      EXPECT_EQ(payload["job"]["id"], (*job)->ID);
      EXPECT_EQ(payload["job"]["statistics"]["total_tasks"], size);
      // Up to the bound, every event except task_failed lists every task; past it, or for
      // task_failed, none does and the whole text stays under 2048.
      if (size <= kEventTaskListBound && name != "task_failed") {
        EXPECT_EQ(payload["job"]["tasks"].size(), size);
      } else {
        EXPECT_FALSE(payload["job"].contains("tasks"));
        EXPECT_LT(text.size(), kLargestEventOfAnyJob);
      }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"job_started", "job_progress", "task_failed", "job_cancelled"}));
  }
}

// The page reads a job of any size a page at a time: each page costs its own records, not the job's.
TEST_F(JobTest, PagedReadsOfTheCurrentJob) {
  // Before any job the read succeeds but holds no page.
  auto none = jobs_.ReadCurrentJob(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "nothing before the first job";
  std::vector<std::int64_t> indexes;
  for (std::int64_t i = 0; i < 2500; ++i) indexes.push_back(i);
  auto job = jobs_.StartJob(job_type::ImageGeneration, imageTasks(indexes));
  ASSERT_TRUE(job);
  const auto& tasks = (*job)->Tasks;
  // Tasks 0 to 9 succeed, 10 to 14 fail, and 15 completes with an error. So CompletedTasks is 16,
  // the "completed" filter sees 11 tasks (0 to 9 and 15) and the "failed" filter 6 (10 to 15).
  for (std::size_t i = 0; i < 10; ++i) jobs_.UpdateTaskProgress(tasks[i]->ID, "completed", "", "/out/x.png", 0);
  for (std::size_t i = 10; i < 15; ++i) jobs_.UpdateTaskProgress(tasks[i]->ID, "failed", "boom", "", 0);
  jobs_.UpdateTaskProgress(tasks[15]->ID, "completed", "saved, but not resized", "/out/y.png", 0);

  struct Case {
    std::optional<std::int64_t> offset, limit;
    std::optional<std::string> status;
    std::int64_t first;  // task index of the page's first record
    std::size_t count;
    std::int64_t total;
    std::optional<std::int64_t> next;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 0, 1000, 2500, 1000},
      {1000, 1000, "", 1000, 1000, 2500, 2000},
      {2000, 1000, std::nullopt, 2000, 500, 2500, std::nullopt},
      {0, 5000, std::nullopt, 0, 1000, 2500, 1000},  // clamped to the most a page holds
      {2499, 1, std::nullopt, 2499, 1, 2500, std::nullopt},
      {2500, 10, std::nullopt, 0, 0, 2500, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), 10, std::nullopt, 0, 0, 2500, std::nullopt},
      {0, 4, "completed", 0, 4, 11, 4},
      {8, 4, "completed", 8, 3, 11, std::nullopt},  // 8, 9 and 15
      {2, 2, "failed", 12, 2, 6, 4},
      {4, 10, "failed", 14, 2, 6, std::nullopt},  // 14, and 15 which completed with an error
      {0, 1, "pending", 16, 1, 2500 - 16, 1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    auto read = jobs_.ReadCurrentJob(c.offset, c.limit, c.status);
    ASSERT_TRUE(read);
    ASSERT_TRUE(*read);
    const JobPage& page = **read;
    EXPECT_EQ(page.ID, (*job)->ID);
    EXPECT_EQ(page.Status, "running");
    EXPECT_EQ(page.Statistics.CompletedTasks, 16);
    ASSERT_EQ(page.Tasks.size(), c.count);
    if (c.count > 0) EXPECT_EQ(page.Tasks.front().TaskIndex, c.first);
    EXPECT_EQ(page.TaskTotal, c.total);
    EXPECT_EQ(page.NextOffset, c.next);
  }

  // The JSON form names the members task_total and next_offset. Its records keep the whole task
  // data, prompt included, unlike event snapshots.
  auto text = nlohmann::json(**jobs_.ReadCurrentJob(2, 2, "failed"));
  EXPECT_EQ(text["task_total"], 6);
  EXPECT_EQ(text["next_offset"], 4);
  EXPECT_EQ(text["tasks"][0]["error"], "boom");
  EXPECT_EQ(text["tasks"][0]["data"]["prompt"], "a very long prompt") << "records as before: the whole data";
  // Offset 2400 with the default limit reaches the end: 100 records and a null next_offset.
  EXPECT_TRUE(nlohmann::json(**jobs_.ReadCurrentJob(2400, std::nullopt, std::nullopt))["next_offset"].is_null());

  struct Bad {
    std::optional<std::int64_t> offset, limit;
    std::optional<std::string> status;
    std::string error;
  } bad[] = {
      {-1, std::nullopt, std::nullopt, "invalid page: offset -1 is negative"},
      {0, 0, std::nullopt, "invalid page: limit 0 is below 1"},
      {0, -5, std::nullopt, "invalid page: limit -5 is below 1"},
      {0, 10, "done", "invalid page: unknown status \"done\" (use pending, completed or failed)"},
      {0, 10, "processing", "invalid page: unknown status \"processing\" (use pending, completed or failed)"},
  };
  for (const auto& b : bad) {
    auto read = jobs_.ReadCurrentJob(b.offset, b.limit, b.status);
    ASSERT_FALSE(read) << b.error;
    EXPECT_EQ(read.error().text(), b.error);
  }
  (void)jobs_.CancelCurrentJob();
}

// A job with no tasks never finishes by itself, so it stays running until cancelled.
TEST_F(JobTest, EmptyJobRunsUntilCancelled) {
  auto job = jobs_.StartJob(job_type::ImageGeneration, {});
  ASSERT_TRUE(job);
  EXPECT_TRUE(jobs_.IsJobRunning());
  EXPECT_TRUE(jobs_.CancelCurrentJob());
}

TEST(EventService, WithoutASinkEventsAreDroppedWithAWarning) {
  LogCapture log;
  // With no sink, each emit is dropped and logged with a warning instead.
  EventService events(nullptr);
  JobManager jobs(&events, nullptr);
  auto job = jobs.StartJob(job_type::ImageGeneration, {});
  ASSERT_TRUE(job);
  events.EmitImageGeneratedEvent("j", "t", "/p", 0);
  events.EmitVideoGeneratedEvent("j", "t", "/p", 0);
  events.EmitPromptGeneratedEvent("j", "t", "a", "b", 0);
  // Exactly one warning names job_started, and the call log shows app=false.
  EXPECT_EQ(log.count("Warning: Cannot emit event job_started - app instance is nil"), 1u);
  EXPECT_TRUE(log.contains("EmitJobEvent called: type=job_started, jobID=" + (*job)->ID + ", taskIndex=0, app=false"));
  EXPECT_TRUE(log.contains("Warning: Cannot emit image generated event - app instance is nil"));
  EXPECT_TRUE(log.contains("Warning: Cannot emit video generated event - app instance is nil"));
  EXPECT_TRUE(log.contains("Warning: Cannot emit prompt generated event - app instance is nil"));
  (void)jobs.CancelCurrentJob();
}

// Every delivery throws, to check the error is logged and never reaches the caller.
class ThrowingSink final : public EventSink {
 public:
  void emit(const std::string&, const std::string&) override { throw std::runtime_error("window gone"); }
};

TEST(EventService, DeliveryFailureIsLoggedNotRaised) {
  LogCapture log;
  ThrowingSink sink;
  EventService events(&sink);
  events.EmitImageGeneratedEvent("j", "t", "/p", 1);
  // The snapshot is built from job id, type, status and two empty members.
  events.EmitJobEvent("job_progress", JobSnapshot{"j", "image_generation", "running", {}, {}}, "", "", "", 0);
  events.waitIdle();
  EXPECT_TRUE(log.contains("Error emitting image generated event: window gone"));
  EXPECT_TRUE(log.contains("Error emitting event job_progress: window gone"));
}

// Holds the first event it gets until released, as a page that stopped reading would; keeps every
// event as sent, progress reports built at once (the default).
class GatedSink final : public EventSink {
 public:
  void emit(const std::string& name, const std::string& dataJson) override {
    std::unique_lock lock(mutex_);
    texts_.push_back(name + " " + dataJson);
    changed_.notify_all();
    // Appending before waiting lets waitForFirst see the held event.
    changed_.wait(lock, [this] { return open_; });
  }
  void waitForFirst() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !texts_.empty(); });
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> texts_;
};

// A sink slower than the batch reports: the progress reports waiting for it are replaced by the
// newest of their job, so the queue never grows with them; failures and results arrive each, in order.
TEST(EventService, ASlowSinkGetsTheNewestProgressAndEveryOtherEventInOrder) {
  GatedSink sink;
  EventService events(&sink);
  JobSnapshot job{"job", "image_generation", "running", {}, {}};
  JobSnapshot other{"other", "video_generation", "running", {}, {}};
  events.EmitJobEvent("job_started", job, "", "", "", 0);
  sink.waitForFirst();  // the sink holds job_started: all below waits in the queue
  // Events with no task_id are written with -1 in these lines.
  std::vector<std::string> want = {"job_started -1"};
  for (int i = 0; i < 1000; ++i) {
    job.Statistics.CompletedTasks = i + 1;
    std::string task = "job-" + std::to_string(i);
    // i % 100 == 7 makes ten failures (7, 107, ..., 907); every other i sends a result event.
    if (i % 100 == 7) {
      events.EmitJobEvent("task_failed", job, task, "boom", "", i);
      want.push_back("task_failed " + std::to_string(i));
    } else {
      events.EmitImageGeneratedEvent("job", task, "/out/x.png", i);
      want.push_back("image_generated " + std::to_string(i));
    }
    // Each progress report of "job" replaces the one still queued, so only the last (task index
    // 999, 1000 completed) is delivered.
    events.EmitJobEvent("job_progress", job, task, "", "", i);
    if (i == 500) {
      // Another job's progress is not replaced by "job"'s and keeps its place, after the i = 500
      // result.
      events.EmitJobEvent("job_progress", other, "other-0", "", "", 0);  // another job's report is its own
      want.push_back("job_progress other 0");
    }
  }
  // The surviving progress of "job" arrives after every result and failure and before
  // job_completed.
  want.push_back("job_progress job 999");
  events.EmitJobEvent("job_completed", job, "", "", "", 0);
  want.push_back("job_completed -1");
  sink.release();
  events.waitIdle();

  std::vector<std::string> got;
  for (const auto& text : sink.texts()) {
    std::string name = text.substr(0, text.find(' '));
    auto payload = nlohmann::json::parse(text.substr(text.find(' ') + 1)).at(0);
    if (name == "job_progress") {
      got.push_back(name + " " + payload["job_id"].get<std::string>() + " " + std::to_string(payload["task_index"].get<int>()));
      if (payload["job_id"] == "job") EXPECT_EQ(payload["statistics"]["completed_tasks"], 1000) << "the newest";
    } else if (payload.contains("task_id")) {
      got.push_back(name + " " + std::to_string(payload["task_index"].get<int>()));
    } else {
      got.push_back(name + " -1");
    }
  }
  EXPECT_EQ(got, want);
}

// The exact texts pin the member order of each result event, which is not alphabetical.
TEST(EventService, ResultEventsListTheirMembersInOrder) {
  TextSink sink;
  EventService events(&sink);
  events.EmitImageGeneratedEvent("j", "j-0", "/out/a.png", 4);
  events.EmitVideoGeneratedEvent("j", "j-1", "/out/b.mp4", 5);
  events.EmitPromptGeneratedEvent("j", "j-2", "a story", "a prompt", 6);
  events.waitIdle();
  EXPECT_EQ(sink.texts(),
            (std::vector<std::string>{
                R"(image_generated [{"job_id":"j","task_id":"j-0","file_path":"/out/a.png","task_index":4}])",
                R"(video_generated [{"job_id":"j","task_id":"j-1","file_path":"/out/b.mp4","task_index":5}])",
                R"(prompt_generated [{"job_id":"j","task_id":"j-2","input_text":"a story","generated_text":"a prompt","task_index":6}])",
            }));
}

TEST(EventService, DeliveryKeepsTheOrderOfSending) {
  RecordingSink sink;
  EventService events(&sink);
  // Result events are never replaced, so all 200 arrive, in the order sent.
  for (int i = 0; i < 200; ++i) events.EmitVideoGeneratedEvent("j", "t", "/p", i);
  events.waitIdle();
  auto got = sink.events();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)].payload()["task_index"], i);
}

}  // namespace
}  // namespace pictavo
