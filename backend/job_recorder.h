#pragma once
// What the job engine tells a journal: a job's start with all its tasks, every change of a task's
// status, and the job's end. The engine runs the same with or without one.
#include <cstdint>
#include <string>
#include <vector>

#include "backend/job.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace pictavo {

struct TaskChange {
  std::string JobID;
  // The task's place in its job's list (its id is the job id + "-" + this).
  std::int64_t Position = 0;
  // task_status: a worker taking the task up reports "processing" (one more attempt); then
  // "completed" with its file, "failed" with its error.
  std::string Status;
  std::string Error;
  std::string FilePath;
};

// A remote operation the service accepted for a task (a video being made), which outlives the run.
struct TaskOperation {
  std::string JobID;
  std::int64_t Position = 0;
  std::string OperationID;
};

class JobRecorder {
 public:
  virtual ~JobRecorder() = default;
  // Called before any of the job's requests can leave, with the engine's lock held. The job and all
  // its tasks are durable when it returns ok; an error means the job is not recorded (the recorder has
  // said so in the log) and the job runs all the same.
  virtual Status jobStarted(const Job& job) = 0;
  // The same for a job already recorded that runs again under its id (a resume or a retry): the
  // job is running again and the tasks at `positions` (the job's tasks in that order) are pending.
  virtual Status jobResumed(const Job& job, const std::vector<std::int64_t>& positions) = 0;
  // These two only queue: they never wait for the disk, so the engine may call them under its lock.
  virtual void taskChanged(const TaskChange& change) = 0;
  // `status` is job_status::Completed or job_status::Cancelled; a cancelled job's tasks that never
  // finished read as cancelled.
  virtual void jobEnded(const std::string& jobID, const std::string& status, Clock::TimePoint at) = 0;
  // Durable when it returns ok: paid for already, the operation must not be lost to a crash. Called
  // with the engine's lock held. A recorder that keeps no operations ignores it.
  virtual Status taskOperationStarted(const TaskOperation&) { return ok(); }
};

}  // namespace pictavo
