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
  Result<std::shared_ptr<Job>> StartJob(const std::string& type, std::vector<std::shared_ptr<const TaskItem>> items,
                                        const JobResumption* resumption = nullptr);
  // `taskIndex` is not used: events carry the index stored in the task.
  void UpdateTaskProgress(const std::string& taskID, const std::string& status, const std::string& error,
                          const std::string& filePath, std::int64_t taskIndex);
  // A worker takes the task up: only the recorder hears it (one more attempt); the engine's task stays
  // pending and no event is sent.
  void TaskStarted(const std::string& taskID);
  // The job waits for the service until `until` (a rate limit): the page hears "job_waiting" while
  // the job is still the running one.
  void JobWaiting(const std::string& jobID, Clock::TimePoint until, const std::string& reason);
  // Replaces a task's data (the prompt pipeline stores its result there) under the engine's lock.
  void SetTaskData(const std::string& taskID, std::shared_ptr<const TaskItem> data);
  Status CancelCurrentJob();
  // A copy of the job whose task list refers to the live task records; nothing before the first job.
  // Workers change those records under the engine's lock, so read them only once the job is over.
  std::optional<Job> GetCurrentJob();
  // A copy of the job with copies of its task records, taken under the lock: safe to read, or turn
  // into JSON, while workers report.
  std::optional<Job> SnapshotCurrentJob();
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
  // With the task list, or only the job's identity and figures.
  JobSnapshot snapshot(bool withTasks) const;
  // Refreshes the shared, read-only copy of task `i` that snapshots hand out.
  void publishTask(std::size_t i);
  void refreshElapsed();
  // The body of UpdateTaskProgress, with the lock held; returns the notice when the job completed.
  std::optional<Notice> recordTaskProgress(const std::string& taskID, const std::string& status,
                                           const std::string& error, const std::string& filePath);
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
  std::shared_ptr<Job> currentJob_;
  // When the current job went to running, on the steady reading: elapsed times must not jump when
  // the system time is set.
  Clock::SteadyPoint startedAt_{};
  // Snapshots are taken after every report, so they must not copy every task each time: each task
  // has an immutable published copy (with reduced data) that is replaced when the task changes,
  // and a snapshot copies only the pointers.
  std::vector<std::shared_ptr<const std::string>> published_;
  std::unordered_map<std::string, std::size_t> taskPositions_;
  // Each task's position in the job as recorded (its place in the list, unless resumed).
  std::vector<std::int64_t> recordedPositions_;
  std::stop_source cancel_{std::nostopstate};
  std::optional<Ticker> ticker_;
  // Stopped tickers, joined outside the lock (they may be waiting for it).
  std::vector<std::jthread> stoppedTickers_;
};

}  // namespace pictavo
