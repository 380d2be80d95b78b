#pragma once
// How a pipeline sends one task's generation request: straight through when retries are off (one
// request; its failure fails the task), or through the job's send scheduler when they are on.
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "backend/config.h"
#include "backend/job_manager.h"
#include "backend/send_scheduler.h"
#include "platform/clock.h"

namespace pictavo {

class JobSender {
 public:
  // For the run `job`: its waits and attempts are told apart from those of the job's other runs.
  JobSender(const RetrySettings& retry, std::int64_t concurrent, Clock& clock, JobManager& jobs, const Job& job);

  // Sends the task's request. With retries on, each further attempt counts as one more for the
  // task in the job's record; a job cancelled during a wait fails here, and the caller tells that
  // case by its token.
  Result<std::string> send(std::stop_token cancel, const Task& task,
                           const std::function<Attempt<std::string>()>& attempt);

 private:
  JobManager& jobs_;
  std::unique_ptr<SendScheduler> scheduler_;
};

}  // namespace pictavo
