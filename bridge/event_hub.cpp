#include "bridge/event_hub.h"

#include <algorithm>

namespace pictavo {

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
  std::string message = sseMessage(name, dataJson);
  std::lock_guard lock(mutex_);
  for (const auto& s : subscriptions_) {
    {
      std::lock_guard inner(s->mutex_);
      if (s->queue_.size() >= kMaxQueued) {
        s->queue_.pop_front();
        ++s->dropped_;
      }
      s->queue_.push_back(message);
    }
    s->ready_.notify_one();
  }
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
  if (queue_.empty()) return std::nullopt;
  std::string message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

bool EventHub::Subscription::closed() const {
  std::lock_guard lock(mutex_);
  return closed_ && queue_.empty();
}

}  // namespace pictavo
