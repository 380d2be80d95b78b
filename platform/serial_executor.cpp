/*
 * Runs posted work on a thread of its own. post appends under the mutex and wakes the thread. run
 * takes one item at a time and drops the lock while the item runs. waitIdle sleeps until the queue
 * is empty and no item is running.
 */
#include "platform/serial_executor.h"

#include <exception>

#include "platform/bounded_text.h"
#include "platform/log.h"

namespace pictavo {

SerialExecutor::SerialExecutor() : thread_([this](std::stop_token stop) { run(stop); }) {}

SerialExecutor::~SerialExecutor() {
  thread_.request_stop();
  thread_.join();
}

void SerialExecutor::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void SerialExecutor::waitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void SerialExecutor::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, stop, [this] { return !queue_.empty(); });
    // The wait returns with an empty queue only once a stop is requested, so items posted before
    // the destructor asks to stop still run first.
    if (queue_.empty()) break;  // stop requested and nothing left to run
    auto work = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // Unlocked while the work runs, so that post and waitIdle need not wait for it.
    lock.unlock();
    try {
      work();
    } catch (const std::exception& e) {
      // Work reports its own failures; one that escapes must not end the queue.
      logPrintf("queued work threw: %s", boundedText(e.what()));
    } catch (...) {
      logPrintf("queued work threw an unknown exception");
    }
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  // Wakes any waitIdle caller when the thread ends.
  idle_.notify_all();
}

}  // namespace pictavo
