#pragma once
// Ctrl+C, SIGTERM and SIGHUP for a batch command: the first one runs the cancel action (on a thread
// of its own, since a signal handler may do almost nothing), a second one ends the process at once.
// A terminal closed or a service manager stopping the batch is treated as Ctrl+C: requests in flight
// finish and the job is recorded cancelled.
#include <functional>
#include <mutex>

namespace pictavo::cli {

class InterruptWatcher {
 public:
  // Blocks the three signals in the calling thread (and so in every thread it starts later) and
  // starts the thread that waits for them. Call before any other thread is started.
  // `messageFd` is where the note of the second signal goes. The watcher must live as long as the process.
  explicit InterruptWatcher(int messageFd);
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // The action of the first signal; runs at once when one came before it was set. Once this returns,
  // the action it replaced is not running and never runs again.
  void onInterrupt(std::function<void()> cancel);
  bool interrupted();
  // What the process ends with after the first signal: 128 + its number (130 for Ctrl+C), as a
  // shell reports a process that the signal ended.
  int exitStatus();

 private:
  void watch();

  std::mutex mutex_;  // guards count_ and first_
  // Held while the action runs, so replacing it waits for a run in progress (its captures may be
  // about to go away).
  std::mutex actionMutex_;
  std::function<void()> cancel_;
  int count_ = 0;
  int first_ = 0;  // the first signal's number
  int messageFd_;
};

}  // namespace pictavo::cli
