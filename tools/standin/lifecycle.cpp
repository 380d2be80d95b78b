#include "tools/standin/lifecycle.h"

#include <httplib.h>

#include "tools/standin/connection.h"

namespace pictavo::standin {
namespace {

// How often a long wait looks at the client's connection.
constexpr auto kPeerCheckInterval = std::chrono::milliseconds(100);

}  // namespace

WaitEnd Lifecycle::pause(const httplib::Request& req, std::chrono::milliseconds duration) {
  return waitUntil(req, std::chrono::steady_clock::now() + duration);
}

WaitEnd Lifecycle::hang(const httplib::Request& req) {
  return waitUntil(req, std::chrono::steady_clock::time_point::max());
}

WaitEnd Lifecycle::waitUntil(const httplib::Request& req, std::chrono::steady_clock::time_point deadline) {
  // Short waits never look for the socket: a batch of 20 ms delays should cost 20 ms, not a scan.
  int fd = -2;
  std::unique_lock lock(mutex_);
  while (true) {
    if (stopping_) return WaitEnd::Stopping;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WaitEnd::Elapsed;
    const auto slice = deadline - now < kPeerCheckInterval ? deadline : now + kPeerCheckInterval;
    if (wake_.wait_until(lock, slice, [this] { return stopping_; })) return WaitEnd::Stopping;
    if (std::chrono::steady_clock::now() >= deadline) return WaitEnd::Elapsed;
    lock.unlock();
    if (fd == -2) fd = connectionSocket(req);
    const bool gone = peerHasHungUp(fd);
    lock.lock();
    if (gone) return WaitEnd::PeerGone;
  }
}

void Lifecycle::beginShutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

bool Lifecycle::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

}  // namespace pictavo::standin
