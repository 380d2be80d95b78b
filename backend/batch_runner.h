#pragma once
// How a pipeline runs a job: one coordinating thread per job and a bounded pool of workers that
// take the tasks in list order, so a batch of ten thousand never starts ten thousand threads.
// An exception never leaves one of these threads (it would end the whole process, and with it every
// batch and the paid results in flight): it is caught at the thread's edge and logged, and a task
// whose work threw fails with the exception's text.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backend/job.h"

namespace pictavo {

// What the exception `e` says, bounded, for a task's error and the log.
std::string exceptionText(std::exception_ptr e);

// Runs work(0) .. work(count - 1) with at most `concurrency` running at once, taken in order.
// Once `stop` is requested no further task starts; tasks already running finish. Returns when
// every started task has finished. When work(i) throws, failed(i, text) is called with what it
// said and the worker goes on with the next task.
void runBounded(std::size_t count, std::size_t concurrency, std::stop_token stop,
                const std::function<void(std::size_t)>& work,
                const std::function<void(std::size_t, const std::string&)>& failed);

// Runs the tasks of a job on at most `concurrent` workers (at least one), stopping at cancellation.
// A task whose work throws is reported failed to `reporter` (the job engine) with the exception's text.
template <class Job, class Reporter, class Work>
void runJobTasks(const Job& job, std::int64_t concurrent, std::stop_token cancel, Reporter& reporter, Work work) {
  runBounded(
      job.Tasks.size(), static_cast<std::size_t>(concurrent < 1 ? 1 : concurrent), cancel,
      [&](std::size_t i) { work(*job.Tasks[i]); },
      [&](std::size_t i, const std::string& error) {
        const auto& task = *job.Tasks[i];
        // Reported as this run's: an earlier run's task of the same id is not touched.
        reporter.UpdateTaskProgress(task, task_status::Failed, "task failed: " + error, "");
      });
}

// The coordinating threads of a service's jobs. A cancelled job's coordinator may still be
// finishing its last requests when the next job starts, so several can be alive at once.
class JobThreads {
 public:
  JobThreads() = default;
  ~JobThreads();  // waits for every coordinator
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  // An exception that escapes `run` is logged and ends only that thread.
  void start(std::function<void()> run);
  // Blocks until every coordinator started so far has finished (tests use it).
  void waitAll();

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<bool> done;
  };
  std::mutex mutex_;
  std::vector<Entry> threads_;
};

}  // namespace pictavo
