#pragma once
// Sending one job's generation requests when the service limits how fast a user may send: a
// refused or passing failure is retried after a wait instead of failing its task, a rate-limit
// answer pauses the whole job until the service's hint, and the number of requests in flight backs
// off on each such answer and ramps up again with successes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"

namespace pictavo {

// Why one attempt failed, as far as deciding on another attempt needs to know.
struct SendFailure {
  Error error{""};             // the text the task fails with when no attempt is left
  long status = 0;             // the answer's HTTP status; 0 when no answer came
  bool timedOut = false;       // no (whole) answer within the deadline
  bool dropped = false;        // the connection was lost before any answer
  std::string retryAfter;      // the answer's "Retry-After" header, as sent
  // The call retried this kind of failure itself already (the video start's own schedule for
  // time-outs and server errors): another attempt would repeat that schedule.
  bool retriedByCall = false;
};

template <class T>
using Attempt = std::expected<T, SendFailure>;

// The attempt's outcome with the failure's text only.
template <class T>
Result<T> plainResult(Attempt<T> attempt) {
  if (attempt) return std::move(*attempt);
  return std::unexpected(std::move(attempt.error().error));
}

struct SendPolicy {
  int maxAttempts = 5;
  std::chrono::seconds maxWait{300};
  int concurrency = 1;  // the job's own limit of requests in flight, where the ramp tops out
};

// The whole job waits for the service until `until`.
struct JobWait {
  Clock::TimePoint until;
  std::string reason;
};

class SendScheduler {
 public:
  using WaitListener = std::function<void(const JobWait&)>;
  // Called as each attempt is about to be sent, with its number (from 1).
  using AttemptListener = std::function<void(int attempt)>;

  static constexpr std::chrono::seconds kFirstBackoff{2};
  static constexpr std::chrono::seconds kLongestBackoff{120};
  static constexpr int kSuccessesPerStep = 10;
  static constexpr const char* kRateLimited = "rate limited";
  static constexpr const char* kCancelledWhileWaiting = "cancelled while waiting to send";
  // Whether `error` is the one send() gives for a job cancelled during a wait.
  static bool cancelledWhileWaiting(const Error& error) { return error.text() == kCancelledWhileWaiting; }

  // `random` gives numbers in [0, 1) for the back-off's jitter.
  SendScheduler(SendPolicy policy, Clock& clock, WaitListener onWait = {}, std::function<double()> random = {});

  // Runs `attempt` until it succeeds, fails in a way not worth another try, runs out of attempts
  // ("after N attempts: " and the last error) or `cancel` is requested during a wait (an error
  // then; the caller tells it by its token). A request already sent is never interrupted.
  template <class T>
  Result<T> send(std::stop_token cancel, const std::function<Attempt<T>()>& attempt,
                 const AttemptListener& onAttempt = {}) {
    for (int number = 1;; ++number) {
      auto entry = enter(cancel);
      if (!entry) return cancelled();
      if (onAttempt) onAttempt(number);
      Attempt<T> outcome = attempt();
      auto next = leave(*entry, outcome ? nullptr : &outcome.error(), number);
      if (outcome) return std::move(*outcome);
      if (!next) return std::unexpected(giveUp(outcome.error(), number));
      if (!clock_.sleepFor(*next, cancel)) return cancelled();
    }
  }

  // Whether a failure is worth another attempt at all.
  static bool retryable(const SendFailure& failure);

  // For tests: requests allowed in flight now, and the end of the job's pause (none when not paused).
  int limit() const;
  std::optional<Clock::SteadyPoint> pausedUntil() const;

 private:
  struct Entry {
    std::uint64_t epoch;  // the back-offs so far when the request left
  };
  std::optional<Entry> enter(std::stop_token cancel);
  // Books the attempt's outcome; the wait before the next attempt, or nothing when there is none.
  std::optional<std::chrono::nanoseconds> leave(const Entry& entry, const SendFailure* failure, int number);
  std::chrono::nanoseconds waitFor(const SendFailure& failure, int number);
  Error giveUp(const SendFailure& failure, int attempts) const;
  static std::unexpected<Error> cancelled();

  const SendPolicy policy_;
  Clock& clock_;
  WaitListener onWait_;
  std::function<double()> random_;

  mutable std::mutex mutex_;
  std::condition_variable_any placeFreed_;
  int limit_;
  int inFlight_ = 0;
  int successes_ = 0;       // in a row
  std::uint64_t epoch_ = 0;  // number of back-offs
  Clock::SteadyPoint pausedUntil_{};
};

}  // namespace pictavo
