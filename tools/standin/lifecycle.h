#pragma once
// Waits that a request handler makes (delays, hangs) and the shutdown that must end them: a stopping
// server or a client that hung up releases the wait, so neither blocks the other requests or exit.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace httplib {
struct Request;
}

namespace pictavo::standin {

enum class WaitEnd { Elapsed, PeerGone, Stopping };

class Lifecycle {
 public:
  // Waits `duration` for the request `req`; ends early when the server stops or the client hangs up.
  WaitEnd pause(const httplib::Request& req, std::chrono::milliseconds duration);
  // Waits until the client hangs up or the server stops.
  WaitEnd hang(const httplib::Request& req);

  void beginShutdown();
  bool stopping() const;

 private:
  WaitEnd waitUntil(const httplib::Request& req, std::chrono::steady_clock::time_point deadline);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

}  // namespace pictavo::standin
