/*
 * Checks SendScheduler, which runs one attempt function per request and retries the failures that
 * retryable accepts. Between attempts it waits as the service's Retry-After hint says, or by a
 * jittered back-off, both capped by maxWait. It keeps requests in flight within a limit that
 * halves on rate limits and grows back after runs of successes, reports pauses of the whole job
 * through a JobWait callback, and gives up on a stop request. InstantClock records each requested
 * sleep in sleeps(). ManualClock lets a test wait for a number of sleep calls and move time
 * forward, so threads can be held at a wait.
 */
#include "backend/send_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;
using testing::InstantClock;
using testing::ManualClock;

// A failure the service answered, with its HTTP status and an optional Retry-After value.
SendFailure answered(long status, std::string retryAfter = "") {
  SendFailure f{Error(format("standin error %d", status)), status};
  f.retryAfter = std::move(retryAfter);
  return f;
}

// Has no status: the request ran out of time.
SendFailure timedOut() {
  SendFailure f{Error("request failed: timeout: Operation timed out")};
  f.timedOut = true;
  return f;
}

// Has no status: the connection closed before any answer came.
SendFailure dropped() {
  SendFailure f{Error("request failed: connection: Empty reply from server")};
  f.dropped = true;
  return f;
}

// An attempt that fails with the scripted failures in turn, then succeeds.
std::function<Attempt<std::string>()> scripted(std::vector<SendFailure> failures, std::atomic<int>& calls) {
  // The counter is shared by reference so a test can read how many attempts ran. Attempt n,
  // counted from 0, fails with failures[n], and every later attempt succeeds.
  return [failures = std::move(failures), &calls]() -> Attempt<std::string> {
    int n = calls++;
    if (n < static_cast<int>(failures.size())) return std::unexpected(failures[n]);
    return std::string("data:image/png;base64,AA==");
  };
}

// Rate limits, 500/502/503/504, time-outs and dropped connections are retried; other statuses and
// refused connections are not. retriedByCall marks an attempt that did its own retries: its 503
// and time-out are then final, while a drop or a 429 is still retried.
TEST(SendScheduler, WhatIsRetried) {
  SendFailure videoServerError = answered(503);
  videoServerError.retriedByCall = true;
  SendFailure videoTimeout = timedOut();
  videoTimeout.retriedByCall = true;
  SendFailure videoDropped = dropped();
  videoDropped.retriedByCall = true;
  SendFailure refused{Error("request failed: connection: Connection refused")};
  struct Case {
    std::string what;
    SendFailure failure;
    bool retried;
  } cases[] = {
      {"429", answered(429), true},
      {"500", answered(500), true},
      {"502", answered(502), true},
      {"503", answered(503), true},
      {"504", answered(504), true},
      {"time-out", timedOut(), true},
      {"dropped before an answer", dropped(), true},
      {"400", answered(400), false},
      {"401", answered(401), false},
      {"403", answered(403), false},
      {"404", answered(404), false},
      {"501", answered(501), false},
      {"200 refusing the content", answered(200), false},
      {"refused connection", refused, false},
      {"video start's own 503 retries used up", videoServerError, false},
      {"video start's own time-out retries used up", videoTimeout, false},
      {"video start dropped", videoDropped, true},
      {"video start 429", [] { auto f = answered(429); f.retriedByCall = true; return f; }(), true},
  };
  for (const auto& c : cases) {
    InstantClock clock;
    // A random value of 0.5 fixes the jitter, and five attempts leave room for the one retry.
    SendScheduler scheduler({.maxAttempts = 5, .maxWait = 300s, .concurrency = 4}, clock, {}, [] { return 0.5; });
    std::atomic<int> calls = 0;
    auto result = scheduler.send<std::string>({}, scripted({c.failure}, calls));
    EXPECT_EQ(SendScheduler::retryable(c.failure), c.retried) << c.what;
    EXPECT_EQ(calls.load(), c.retried ? 2 : 1) << c.what;
    EXPECT_EQ(result.has_value(), c.retried) << c.what;
    if (!c.retried) {
      // Not retried: the task fails with the attempt's own text, nothing added.
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().text(), c.failure.error.text()) << c.what;
      // A final failure never waits.
      EXPECT_TRUE(clock.sleeps().empty()) << c.what;
    }
  }
}

// A hint is waited as given, without jitter. With no usable hint the step starts at 2 s, doubles
// on each retry and stops at 120 s, and the wait is the random value times the step. At 0.75 the
// steps 2, 4 … 64, 120, 120 give 1.5 s … 48 s, 90 s, 90 s.
TEST(SendScheduler, WaitsAsTheServiceHintsOrBacksOffWithJitter) {
  const auto inTwoMinutes = [] {
    // The InstantClock's wall time starts at 1,800,000,000 s.
    return std::string("Fri, 15 Jan 2027 08:02:00 GMT");  // 1,800,000,120
  };
  struct Case {
    std::string what;
    std::vector<SendFailure> failures;
    double random;
    std::vector<std::chrono::nanoseconds> waits;
  } cases[] = {
      {"seconds", {answered(503, "7")}, 0.5, {7s}},
      {"an HTTP date", {answered(429, inTwoMinutes())}, 0.5, {120s}},
      {"a hint beyond the longest wait is cut to it", {answered(429, "86400")}, 0.5, {300s}},
      // Past 2262 a date no longer fits the clock's nanoseconds: it still reads as "very long".
      {"a date after 2262 waits the longest wait", {answered(503, "Mon, 01 Jan 2300 00:00:00 GMT")}, 0.5, {300s}},
      {"a date far beyond it too", {answered(429, "Fri, 31 Dec 9999 23:59:59 GMT")}, 0.5, {300s}},
      {"a hint that is no number or date backs off", {answered(503, "soon")}, 0.5, {1s}},
      {"doubling from 2 s, anywhere below the step",
       {answered(503), answered(503), answered(503), answered(503)},
       0.5,
       {1s, 2s, 4s, 8s}},
      {"the step stops at 120 s",
       {answered(502), answered(502), answered(502), answered(502), answered(502), answered(502), answered(502),
        answered(502)},
       0.75,
       {1500ms, 3s, 6s, 12s, 24s, 48s, 90s, 90s}},
  };
  for (const auto& c : cases) {
    InstantClock clock;
    // Twenty attempts leave room for the longest script.
    SendScheduler scheduler({.maxAttempts = 20, .maxWait = 300s, .concurrency = 2}, clock, {}, [&] { return c.random; });
    std::atomic<int> calls = 0;
    auto result = scheduler.send<std::string>({}, scripted(c.failures, calls));
    ASSERT_TRUE(result) << c.what << ": " << result.error().text();
    EXPECT_EQ(clock.sleeps(), c.waits) << c.what;
  }
}

TEST(SendScheduler, GivesUpAfterTheLastAttemptWithItsError) {
  InstantClock clock;
  SendScheduler scheduler({.maxAttempts = 3, .maxWait = 300s, .concurrency = 1}, clock, {}, [] { return 0.0; });
  std::atomic<int> calls = 0;
  std::vector<int> seen;
  // The callback gets each attempt's number, counting from 1; the fourth scripted failure is never
  // reached.
  auto result = scheduler.send<std::string>(
      {}, scripted({answered(500), timedOut(), answered(503), answered(503)}, calls),
      [&](int number) { seen.push_back(number); });
  ASSERT_FALSE(result);
  // After the last attempt, the error is the last failure's text with the attempt count in front.
  EXPECT_EQ(result.error().text(), "after 3 attempts: standin error 503");
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));

  // One attempt allowed: the error is the attempt's own.
  SendScheduler once({.maxAttempts = 1, .maxWait = 300s, .concurrency = 1}, clock);
  std::atomic<int> onceCalls = 0;
  auto single = once.send<std::string>({}, scripted({answered(503)}, onceCalls));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().text(), "standin error 503");
}

// The limit starts at concurrency and halves, rounding down, on each rate limit: 10 goes to 5,
// then two in one send take it from 5 to 2 to 1, and one more leaves it at 1. Each rate limit also
// reports one job wait, four in all.
TEST(SendScheduler, HalvesOnEachRateLimitOfItsOwnRoundAndRampsBack) {
  InstantClock clock;
  std::vector<JobWait> waits;
  SendScheduler scheduler({.maxAttempts = 5, .maxWait = 300s, .concurrency = 10}, clock,
                          [&](const JobWait& w) { waits.push_back(w); }, [] { return 0.5; });
  auto once = [&](std::vector<SendFailure> failures) {
    std::atomic<int> calls = 0;
    return scheduler.send<std::string>({}, scripted(std::move(failures), calls));
  };
  EXPECT_EQ(scheduler.limit(), 10);
  ASSERT_TRUE(once({answered(429, "1")}));
  EXPECT_EQ(scheduler.limit(), 5);
  ASSERT_TRUE(once({answered(429, "1"), answered(429, "1")}));
  EXPECT_EQ(scheduler.limit(), 1);
  ASSERT_TRUE(once({answered(429, "1")}));
  EXPECT_EQ(scheduler.limit(), 1) << "never below one";
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_EQ(waits.front().reason, "rate limited");

  // One more allowed after every ten successes in a row; a failure starts the count again. The
  // retry that got through after the last rate limit was the first success of a row.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(once({}));
  ASSERT_TRUE(once({answered(503)}));  // the failed attempt breaks the row; its retry starts a new one
  // The last retry made a row of 1 and eight more make 9. The 503 resets the row and its retry
  // makes 1, then eight more make 9. So the limit is still 1, and the next success, the tenth,
  // raises it to 2.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(once({}));
  EXPECT_EQ(scheduler.limit(), 1);
  ASSERT_TRUE(once({}));
  EXPECT_EQ(scheduler.limit(), 2);
  // Eight more raises need 80 successes, so 200 reach the cap of 10 with room to spare.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(once({}));
  EXPECT_EQ(scheduler.limit(), 10) << "up to the job's own limit, never beyond";
}

// Requests sent together and refused together are one crowding: the limit halves once.
TEST(SendScheduler, RateLimitsOfRequestsSentBeforeTheLastBackOffDoNotHalveAgain) {
  ManualClock clock;
  SendScheduler scheduler({.maxAttempts = 5, .maxWait = 300s, .concurrency = 8}, clock, {}, [] { return 0.5; });
  // Counts senders whose first attempt is under way, so all four are sent before any answer comes.
  std::atomic<int> inside = 0;
  std::atomic<bool> release = false;
  std::vector<std::jthread> senders;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&] {
      // Each sender has its own flag. Its first attempt blocks until release and is rate limited
      // with a 5 s hint, and its retry succeeds.
      bool first = true;
      auto result = scheduler.send<std::string>({}, [&]() -> Attempt<std::string> {
        if (!first) return std::string("ok");
        first = false;
        ++inside;
        while (!release) std::this_thread::yield();
        return std::unexpected(answered(429, "5"));
      });
      EXPECT_TRUE(result);
    });
  while (inside < 4) std::this_thread::yield();
  release = true;
  // Every sender now waits for the job's pause; none has been let through.
  clock.waitForSleepCalls(4);
  // Four rate limits from requests sent together halved 8 only once, to 4.
  EXPECT_EQ(scheduler.limit(), 4);
  clock.advance(5s);
  // Clearing the vector joins the senders after their retries have run. Four successes are short
  // of the ten that would raise the limit.
  senders.clear();
  EXPECT_EQ(scheduler.limit(), 4);
}

// A rate limit pauses every sender of the job, not only the one refused, until the hinted time.
TEST(SendScheduler, ARateLimitPausesTheWholeJob) {
  ManualClock clock;
  std::vector<JobWait> waits;
  SendScheduler scheduler({.maxAttempts = 5, .maxWait = 300s, .concurrency = 4}, clock,
                          [&](const JobWait& w) { waits.push_back(w); });
  std::atomic<int> calls = 0;
  // The refused sender sleeps for the 10 s hint after its rate limit.
  std::jthread refused([&] { EXPECT_TRUE(scheduler.send<std::string>({}, scripted({answered(429, "10")}, calls))); });
  clock.waitForSleepCalls(1);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].until, clock.now() + 10s);
  EXPECT_EQ(waits[0].reason, "rate limited");

  std::atomic<bool> otherSent = false;
  // A sender that starts during the pause sleeps too, making the second sleep call, and sends only
  // once the hinted time has passed.
  std::jthread other([&] {
    EXPECT_TRUE(scheduler.send<std::string>({}, [&]() -> Attempt<std::string> {
      otherSent = true;
      return std::string("ok");
    }));
  });
  clock.waitForSleepCalls(2);
  clock.advance(9s);
  EXPECT_FALSE(otherSent);
  clock.advance(1s);
  other.join();
  refused.join();
  EXPECT_TRUE(otherSent);
  // These are the refused attempt and its retry; the other sender's attempt is not counted here.
  EXPECT_EQ(calls.load(), 2);
}

TEST(SendScheduler, CancelEndsAWaitAtOnce) {
  ManualClock clock;
  SendScheduler scheduler({.maxAttempts = 5, .maxWait = 300s, .concurrency = 1}, clock);
  std::stop_source job;
  std::atomic<int> calls = 0;
  Result<std::string> result = std::string();
  // The sender sleeps on the 60 s hint; the stop request ends that sleep without moving the clock.
  std::jthread sender([&] { result = scheduler.send<std::string>(job.get_token(), scripted({answered(429, "60")}, calls)); });
  clock.waitForSleepCalls(1);
  job.request_stop();
  sender.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "cancelled while waiting to send");
  EXPECT_EQ(calls.load(), 1);

  // An attempt that ended a wait of its own on the cancel (the video start's retries) reads as
  // cancelled too, however many attempts came before it.
  std::atomic<int> own = 0;
  // An attempt that fails with the scheduler's own cancel text, after a retried 503, makes the
  // result read as cancelled.
  SendFailure cancelledInCall{Error(SendScheduler::kCancelledWhileWaiting)};
  InstantClock instant;
  SendScheduler second({.maxAttempts = 5, .maxWait = 300s, .concurrency = 1}, instant, {}, [] { return 0.0; });
  auto ownWait = second.send<std::string>({}, scripted({answered(503), cancelledInCall}, own));
  ASSERT_FALSE(ownWait);
  EXPECT_TRUE(SendScheduler::cancelledWhileWaiting(ownWait.error())) << ownWait.error().text();
  EXPECT_EQ(own.load(), 2);

  // A job cancelled before its turn sends nothing.
  std::atomic<int> none = 0;
  // The token is still stopped from above, so no attempt runs.
  EXPECT_FALSE(scheduler.send<std::string>(job.get_token(), scripted({}, none)));
  EXPECT_EQ(none.load(), 0);
}

// Never more requests in flight than the limit allows, however many senders there are.
TEST(SendScheduler, KeepsRequestsInFlightWithinTheLimit) {
  InstantClock clock;
  SendScheduler scheduler({.maxAttempts = 5, .maxWait = 300s, .concurrency = 3}, clock);
  std::atomic<int> inFlight = 0, most = 0;
  {
    // The senders are jthreads, joined when this block ends, before the counts are checked.
    std::vector<std::jthread> senders;
    for (int i = 0; i < 12; ++i)
      senders.emplace_back([&] {
        EXPECT_TRUE(scheduler.send<std::string>({}, [&]() -> Attempt<std::string> {
          int now = ++inFlight;
          // Raises most to the current in-flight count unless another thread has already stored a
          // larger one.
          for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          // Holding each attempt briefly makes the senders overlap.
          std::this_thread::sleep_for(2ms);
          --inFlight;
          return std::string("ok");
        }));
      });
  }
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
}

}  // namespace
}  // namespace pictavo
