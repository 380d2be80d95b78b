#pragma once
// How a pipeline runs a job: one coordinating thread per job and a bounded pool of workers that
// take the tasks in list order, so a batch of ten thousand never starts ten thousand threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace pictavo {

// Runs work(0) .. work(count - 1) with at most `concurrency` running at once, taken in order.
// Once `stop` is requested no further task starts; tasks already running finish. Returns when
// every started task has finished.
void runBounded(std::size_t count, std::size_t concurrency, std::stop_token stop,
                const std::function<void(std::size_t)>& work);

// Runs the tasks of a job on at most `concurrent` workers (at least one), stopping at cancellation.
template <class Job, class Work>
void runJobTasks(const Job& job, std::int64_t concurrent, std::stop_token cancel, Work work) {
  runBounded(job.Tasks.size(), static_cast<std::size_t>(concurrent < 1 ? 1 : concurrent), cancel,
             [&](std::size_t i) { work(*job.Tasks[i]); });
}

// The coordinating threads of a service's jobs. A cancelled job's coordinator may still be
// finishing its last requests when the next job starts, so several can be alive at once.
class JobThreads {
 public:
  JobThreads() = default;
  ~JobThreads();  // waits for every coordinator
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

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
