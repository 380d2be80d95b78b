#include "bridge/event_hub.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "platform/log.h"

namespace pictavo {

// A replacing event's message, built by the first stream that sends it.
struct EventHub::Subscription::Deferred {
  std::string name;
  std::function<std::string()> build;
  std::once_flag once;
  std::string message;  // empty when building failed

  const std::string& get() {
    std::call_once(once, [this] {
      try {
        message = sseMessage(name, build());
      } catch (const std::exception& e) {
        logPrintf("Error building event %s: %v", name, e.what());
      } catch (...) {
        logPrintf("Error building event %s: %v", name, "unknown failure");
      }
      build = nullptr;  // what it held (a job snapshot) is not needed any more
    });
    return message;
  }
};

std::string EventHub::sseMessage(const std::string& name, const std::string& dataJson) {
  // Event names are plain words and the data is compact JSON, so neither holds a line break.
  return "event: " + name + "\ndata: " + dataJson + "\n\n";
}

EventHub::~EventHub() { close(); }

std::shared_ptr<EventHub::Subscription> EventHub::subscribe() {
  auto subscription = std::make_shared<Subscription>();
  std::lock_guard lock(mutex_);
  subscriptions_.push_back(subscription);
  return subscription;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
  std::lock_guard lock(mutex_);
  std::erase(subscriptions_, subscription);
}

void EventHub::emit(const std::string& name, const std::string& dataJson) {
  deliver({sseMessage(name, dataJson), nullptr, ""});
}

void EventHub::emitReplacing(const std::string& name, const std::string& key, std::function<std::string()> build) {
  auto deferred = std::make_shared<Subscription::Deferred>();
  deferred->name = name;
  deferred->build = std::move(build);
  deliver({"", std::move(deferred), key});
}

void EventHub::deliver(const Subscription::Queued& entry) {
  std::lock_guard lock(mutex_);
  for (const auto& s : subscriptions_) {
    {
      std::lock_guard inner(s->mutex_);
      s->push(entry);
    }
    s->ready_.notify_one();
  }
}

void EventHub::Subscription::push(Queued entry) {
  if (!entry.key.empty()) {
    if (auto waiting = waiting_.find(entry.key); waiting != waiting_.end()) {
      queue_.erase(waiting->second);
      waiting_.erase(waiting);
      ++replaced_;
    }
  }
  if (queue_.size() >= kMaxQueued) {
    popFront();
    ++dropped_;
  }
  queue_.push_back(std::move(entry));
  if (!queue_.back().key.empty()) waiting_[queue_.back().key] = std::prev(queue_.end());
}

EventHub::Subscription::Queued EventHub::Subscription::popFront() {
  Queued front = std::move(queue_.front());
  queue_.pop_front();
  // An entry that still waits with its key is the newest of that key: a newer one would have replaced it.
  if (!front.key.empty()) waiting_.erase(front.key);
  return front;
}

void EventHub::close() {
  std::lock_guard lock(mutex_);
  for (const auto& s : subscriptions_) {
    {
      std::lock_guard inner(s->mutex_);
      s->closed_ = true;
    }
    s->ready_.notify_all();
  }
  subscriptions_.clear();
}

std::optional<std::string> EventHub::Subscription::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, wait, [this] { return !queue_.empty() || closed_; });
  while (!queue_.empty()) {
    Queued front = popFront();
    if (!front.deferred) return std::move(front.message);
    // Built outside the lock: a large job takes a while, and events keep arriving meanwhile.
    lock.unlock();
    const std::string& message = front.deferred->get();
    if (!message.empty()) return message;
    lock.lock();
  }
  return std::nullopt;
}

bool EventHub::Subscription::closed() const {
  std::lock_guard lock(mutex_);
  return closed_ && queue_.empty();
}

std::size_t EventHub::Subscription::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::size_t EventHub::Subscription::replaced() const {
  std::lock_guard lock(mutex_);
  return replaced_;
}

}  // namespace pictavo
