#pragma once
// A token bucket per service key, so tests can see how a client copes with a service that throttles
// it. Each bucket holds up to N tokens, starts full and refills continuously at N tokens a second;
// a request takes one token, and a request that finds none is refused without taking any.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace pictavo::standin {

class RateLimiter {
 public:
  // `perSecond` is N; nothing means no limit.
  explicit RateLimiter(std::optional<int> perSecond) : perSecond_(perSecond) {}

  std::optional<int> limit() const { return perSecond_; }

  // Takes a token from `key`'s bucket. Nothing when it had one (or there is no limit); otherwise
  // the whole seconds until it will have one, rounded up, so at least 1.
  std::optional<std::chrono::seconds> take(const std::string& key);

  // Forgets every bucket: each key starts full again.
  void reset();

 private:
  // The steady clock: a wall-clock step must neither refill nor drain the buckets.
  using Clock = std::chrono::steady_clock;

  struct Bucket {
    double tokens = 0;
    Clock::time_point updated;
  };

  const std::optional<int> perSecond_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace pictavo::standin
