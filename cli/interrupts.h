#pragma once
// Ctrl+C for a batch command: the first one runs the cancel action (on a thread of its own, since a
// signal handler may do almost nothing), the second ends the process at once.
#include <functional>
#include <mutex>

namespace pictavo::cli {

class InterruptWatcher {
 public:
  // Blocks SIGINT in the calling thread (and so in every thread it starts later) and starts the
  // thread that waits for it. Call before any other thread is started.
  // `messageFd` is where the note of the second Ctrl+C goes. The watcher must live as long as the process.
  explicit InterruptWatcher(int messageFd);
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // The action of the first Ctrl+C; runs at once when one came before it was set. Once this returns,
  // the action it replaced is not running and never runs again.
  void onInterrupt(std::function<void()> cancel);
  bool interrupted();

 private:
  void watch();

  std::mutex mutex_;  // guards count_
  // Held while the action runs, so replacing it waits for a run in progress (its captures may be
  // about to go away).
  std::mutex actionMutex_;
  std::function<void()> cancel_;
  int count_ = 0;
  int messageFd_;
};

}  // namespace pictavo::cli
