#include "backend/send_scheduler.h"

#include <algorithm>
#include <memory>
#include <random>

#include "platform/format.h"
#include "platform/http_client.h"
#include "platform/log.h"

namespace pictavo {

SendScheduler::SendScheduler(SendPolicy policy, Clock& clock, WaitListener onWait, std::function<double()> random)
    : policy_([&] {
        policy.maxAttempts = std::max(1, policy.maxAttempts);
        policy.maxWait = std::max(std::chrono::seconds(0), policy.maxWait);
        policy.concurrency = std::max(1, policy.concurrency);
        return policy;
      }()),
      clock_(clock),
      onWait_(std::move(onWait)),
      random_(random ? std::move(random) : [engine = std::make_shared<std::mt19937_64>(std::random_device{}())] {
        // Called under the scheduler's lock only.
        return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
      }),
      limit_(policy_.concurrency) {}

bool SendScheduler::retryable(const SendFailure& failure) {
  if (failure.status == 429) return true;
  if (failure.retriedByCall) return failure.dropped;
  switch (failure.status) {
    case 500:
    case 502:
    case 503:
    case 504: return true;
    case 0: return failure.timedOut || failure.dropped;
    default: return false;
  }
}

int SendScheduler::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

std::optional<Clock::SteadyPoint> SendScheduler::pausedUntil() const {
  std::lock_guard lock(mutex_);
  if (pausedUntil_ <= clock_.steadyNow()) return std::nullopt;
  return pausedUntil_;
}

std::optional<SendScheduler::Entry> SendScheduler::enter(std::stop_token cancel) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (cancel.stop_requested()) return std::nullopt;
    auto now = clock_.steadyNow();
    if (now < pausedUntil_) {
      auto wait = pausedUntil_ - now;
      lock.unlock();
      if (!clock_.sleepFor(wait, cancel)) return std::nullopt;
      lock.lock();
      continue;
    }
    if (inFlight_ < limit_) {
      ++inFlight_;
      return Entry{epoch_};
    }
    placeFreed_.wait(lock, cancel, [&] { return inFlight_ < limit_; });
  }
}

std::optional<std::chrono::nanoseconds> SendScheduler::leave(const Entry& entry, const SendFailure* failure,
                                                             int number) {
  std::optional<JobWait> announce;
  std::optional<std::chrono::nanoseconds> next;
  {
    std::lock_guard lock(mutex_);
    --inFlight_;
    if (failure == nullptr) {
      if (++successes_ >= kSuccessesPerStep) {
        successes_ = 0;
        limit_ = std::min(limit_ + 1, policy_.concurrency);
      }
    } else {
      successes_ = 0;
      const bool again = retryable(*failure) && number < policy_.maxAttempts;
      if (again) {
        next = waitFor(*failure, number);
        logPrintf("Attempt %d failed: %s; trying again in %v", number, failure->error.text(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(*next));
      }
      if (failure->status == 429) {
        // Requests that left before the last back-off were answered from the same crowding: they
        // do not halve the limit again, or one burst would bring it down to one at once.
        if (entry.epoch == epoch_) {
          limit_ = std::max(1, limit_ / 2);
          ++epoch_;
        }
        // Out of attempts, the job still pauses: the other tasks would meet the same limit.
        auto wait = next ? *next : waitFor(*failure, number);
        auto now = clock_.steadyNow();
        if (now + wait > pausedUntil_) {
          pausedUntil_ = now + wait;
          announce = JobWait{clock_.now() + std::chrono::duration_cast<Clock::TimePoint::duration>(wait), kRateLimited};
        }
      }
    }
  }
  placeFreed_.notify_all();
  if (announce && onWait_) onWait_(*announce);
  return next;
}

std::chrono::nanoseconds SendScheduler::waitFor(const SendFailure& failure, int number) {
  const std::chrono::nanoseconds longest = policy_.maxWait;
  if (!failure.retryAfter.empty()) {
    if (auto hinted = retryAfterDelay(failure.retryAfter, clock_.now()))
      return std::min<std::chrono::nanoseconds>(*hinted, longest);
  }
  // Full jitter: anywhere from nothing to the doubled step, so retries of many tasks spread out.
  std::chrono::nanoseconds step = kFirstBackoff;
  for (int i = 1; i < number && step < kLongestBackoff; ++i) step *= 2;
  step = std::min<std::chrono::nanoseconds>({step, kLongestBackoff, longest});
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(step.count()) * random_()));
}

Error SendScheduler::giveUp(const SendFailure& failure, int attempts) const {
  // A call that ended its own wait on the job's cancel says so as send() does for its waits.
  if (attempts < 2 || cancelledWhileWaiting(failure.error)) return failure.error;
  return Error(format("after %d attempts: %s", attempts, failure.error.text()));
}

std::unexpected<Error> SendScheduler::cancelled() { return std::unexpected(Error(kCancelledWhileWaiting)); }

}  // namespace pictavo
