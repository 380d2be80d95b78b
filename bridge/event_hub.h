#pragma once
// Events for the page: the back end's EventSink, fanned out to every open event stream. Each
// stream has a queue of its own, so a slow page never holds up the event thread or another page.
//
// A replacing event (a job's progress report, which holds the whole job) is queued unbuilt and
// drops the one with the same key still waiting in a stream's queue; its text is built once, when
// the first stream sends it. A page that reads slower than a large batch reports gets the newest
// state instead of a growing backlog of stale copies, and reports nobody sends are never built.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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

    // Events dropped because the stream lagged kMaxQueued behind, and waiting events replaced by a
    // newer one of the same key.
    std::size_t dropped() const;
    std::size_t replaced() const;

   private:
    friend class EventHub;
    struct Deferred;
    struct Queued {
      std::string message;                 // a plain event's message
      std::shared_ptr<Deferred> deferred;  // a replacing event's, shared by the streams
      std::string key;                     // a replacing event's key
    };
    void push(Queued entry);
    Queued popFront();

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    // A replaced entry leaves the queue at once: only events still to send count towards kMaxQueued,
    // so however many reports replace one another, they never push out a failure or a result.
    std::list<Queued> queue_;
    std::unordered_map<std::string, std::list<Queued>::iterator> waiting_;  // key -> its queued entry
    bool closed_ = false;
    std::size_t dropped_ = 0;
    std::size_t replaced_ = 0;
  };

  // A stream that lags this many events behind loses the oldest ones rather than growing without end.
  static constexpr std::size_t kMaxQueued = 10'000;

  ~EventHub() override;
  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& subscription);
  void emit(const std::string& name, const std::string& dataJson) override;
  void emitReplacing(const std::string& name, const std::string& key, std::function<std::string()> build) override;
  // Ends every stream (application shutdown).
  void close();

  static std::string sseMessage(const std::string& name, const std::string& dataJson);

 private:
  void deliver(const Subscription::Queued& entry);

  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
};

}  // namespace pictavo
