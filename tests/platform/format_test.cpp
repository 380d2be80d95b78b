#include <gtest/gtest.h>

#include <chrono>

#include "backend/config.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/log.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;

TEST(Format, VerbsRenderLikeTheLogTexts) {
  WindowSettings w{100, -1, 1200, 800, true};
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("Window width %d suspiciously small", 50), "Window width 50 suspiciously small"},
      {format("type=%s, app=%v", "job_started", false), "type=job_started, app=false"},
      {format("Saving window settings: %+v", w), "Saving window settings: {X:100 Y:-1 Width:1200 Height:800 Maximized:true}"},
      {format("%v", w), "{100 -1 1200 800 true}"},
      {format("failed to load config: %w", Error("boom")), "failed to load config: boom"},
      {format("%.50s", std::string(60, 'a')), std::string(50, 'a')},
      {format("%.2s", "ПрЯвет"), "Пр"},  // precision counts characters, not bytes
      {format("%x|%05d|%-4s|", 255, 42, "ab"), "ff|00042|ab  |"},
      {format("%.4f", 0.5), "0.5000"},
      {format("100%% of %d", 3), "100% of 3"},
      {format("%d and %d", 1), "1 and %!d(MISSING)"},
      {format("took %v", 125s), "took 2m5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Duration, TextForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},       {45s, "45s"},    {125s, "2m5s"},  {120s, "2m0s"},      {3607s, "1h0m7s"},
      {3600s, "1h0m0s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {-61s, "-1m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
}

TEST(Duration, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(roundToSeconds(61500ms), 62s);
  EXPECT_EQ(roundToSeconds(61499ms), 61s);
  EXPECT_EQ(roundToSeconds(-1500ms), -2s);
  EXPECT_EQ(durationText(roundToSeconds(61500ms)), "1m2s");
}

TEST(Log, PrefixIsLocalDateAndTime) {
  // 2001-09-09 01:46:40 UTC; the prefix is in local time, so compare with what localtime says.
  std::time_t t = 1'000'000'000;
  std::tm local{};
  localtime_r(&t, &local);
  char want[32];
  std::strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S ", &local);
  EXPECT_EQ(logPrefix(t), want);
}

}  // namespace
}  // namespace pictavo
