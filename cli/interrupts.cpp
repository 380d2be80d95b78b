/*
 * Turns SIGINT, SIGTERM and SIGHUP into a cancel action run on a watcher thread. The constructor
 * blocks the signals and starts watch, which receives them through sigwait. The first signal
 * records its number and runs the current action. A second signal prints a note and ends the
 * process with 128 plus its number.
 */
#include "cli/interrupts.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "cli/options.h"

namespace pictavo::cli {
namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
  return set;
}

}  // namespace

InterruptWatcher::InterruptWatcher(int messageFd) : messageFd_(messageFd) {
  sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Detached: it waits for the process's whole life, and there is no safe way to wake sigwait
  // other than the signal itself.
  std::thread([this] { watch(); }).detach();
}

void InterruptWatcher::watch() {
  const sigset_t set = watchedSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    {
      std::lock_guard lock(mutex_);
      if (++count_ > 1) {
        static constexpr char kBye[] = "\nInterrupted again: stopping now.\n";
        (void)!::write(messageFd_, kBye, sizeof kBye - 1);
        ::_exit(128 + signal);
      }
      first_ = signal;
    }
    std::lock_guard action(actionMutex_);
    if (cancel_) cancel_();
  }
}

void InterruptWatcher::onInterrupt(std::function<void()> cancel) {
  std::lock_guard action(actionMutex_);
  cancel_ = std::move(cancel);
  if (interrupted() && cancel_) cancel_();
}

bool InterruptWatcher::interrupted() {
  std::lock_guard lock(mutex_);
  return count_ > 0;
}

int InterruptWatcher::exitStatus() {
  std::lock_guard lock(mutex_);
  return first_ > 0 ? 128 + first_ : kExitInterrupted;
}

}  // namespace pictavo::cli
