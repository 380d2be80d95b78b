/*
 * Refills each key's bucket lazily on every take, from the time elapsed since its last update,
 * instead of with a timer. A bucket is created full on a key's first request and is removed only
 * by reset.
 */
#include "tools/standin/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace pictavo::standin {

std::optional<std::chrono::seconds> RateLimiter::take(const std::string& key) {
  if (!perSecond_) return std::nullopt;
  const double capacity = *perSecond_;
  std::lock_guard lock(mutex_);
  // Read under the lock, so the times a bucket sees never go backwards.
  const auto now = Clock::now();
  auto [it, added] = buckets_.try_emplace(key, Bucket{capacity, now});
  Bucket& bucket = it->second;
  if (!added) {
    const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    // With N=2, 0.5 tokens and 0.3 s elapsed: 0.5 + 0.3*2 = 1.1 tokens, capped at 2.
    bucket.tokens = std::min(capacity, bucket.tokens + elapsed * capacity);
    bucket.updated = now;
  }
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    return std::nullopt;
  }
  // With N=2 and 0.4 tokens: (1 - 0.4)/2 = 0.3 s, rounded up to a Retry-After of 1 s.
  const double wait = (1.0 - bucket.tokens) / capacity;
  return std::chrono::seconds(std::max(1LL, static_cast<long long>(std::ceil(wait))));
}

void RateLimiter::reset() {
  std::lock_guard lock(mutex_);
  buckets_.clear();
}

}  // namespace pictavo::standin
