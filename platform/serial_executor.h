#pragma once
// Runs posted work one item at a time, in the order posted, on one thread of its own,
// so that posting never waits for the work.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace pictavo {

class SerialExecutor {
 public:
  SerialExecutor();
  // Runs what is still queued, then stops the thread.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void post(std::function<void()> work);
  // Blocks until everything posted before the call has run.
  void waitIdle();

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  std::jthread thread_;  // last: started after the members it uses exist
};

}  // namespace pictavo
