#pragma once
// Events for the page: the back end's EventSink, fanned out to every open event stream. Each
// stream has a queue of its own, so a slow page never holds up the event thread or another page.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_sink.h"

namespace pictavo {

class EventHub final : public EventSink {
 public:
  class Subscription {
   public:
    // The next event as one Server-Sent-Events message ("event: name\ndata: [...]\n\n"), or nothing
    // when none arrives within `wait` or the hub has closed.
    std::optional<std::string> next(std::chrono::milliseconds wait);
    bool closed() const;

   private:
    friend class EventHub;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    bool closed_ = false;
    std::size_t dropped_ = 0;
  };

  // A stream that lags this many events behind loses the oldest ones rather than growing without end.
  static constexpr std::size_t kMaxQueued = 10'000;

  ~EventHub() override;
  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& subscription);
  void emit(const std::string& name, const std::string& dataJson) override;
  // Ends every stream (application shutdown).
  void close();

  static std::string sseMessage(const std::string& name, const std::string& dataJson);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
};

}  // namespace pictavo
