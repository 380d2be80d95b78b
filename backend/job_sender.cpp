/*
 * Sends one task's request either as a single plain attempt or through a send scheduler that
 * retries. Waits are reported to the job manager under the job's run, and each attempt after the
 * first counts as a new start of the task.
 */
#include "backend/job_sender.h"

#include "platform/log.h"

namespace pictavo {

JobSender::JobSender(const RetrySettings& retry, std::int64_t concurrent, Clock& clock, JobManager& jobs,
                     const Job& job)
    : jobs_(jobs) {
  // With retries off no scheduler exists, so send falls through to one direct attempt.
  if (!retry.Enabled) return;
  SendPolicy policy{static_cast<int>(retry.MaxAttempts), std::chrono::seconds(retry.MaxWaitSeconds),
                    static_cast<int>(concurrent)};
  logPrintf("Retries on: at most %d attempts a request, waits of at most %d s", policy.maxAttempts,
            retry.MaxWaitSeconds);
  // The run is copied into the callback, so each wait is filed under this run.
  scheduler_ = std::make_unique<SendScheduler>(policy, clock, [&jobs, run = job.Run](const JobWait& wait) {
    jobs.JobWaiting(run, wait.until, wait.reason);
  });
}

Result<std::string> JobSender::send(std::stop_token cancel, const Task& task,
                                    const std::function<Attempt<std::string>()>& attempt) {
  if (!scheduler_) return plainResult(attempt());
  return scheduler_->send<std::string>(cancel, attempt, [&](int number) {
    // The worker counted the first attempt as it took the task up.
    if (number > 1) jobs_.TaskStarted(task);
  });
}

}  // namespace pictavo
