/*
 * Formats a nanosecond span as text and rounds spans to whole seconds. decimal does the
 * fixed-point division that both the sub-second units and the seconds part rely on.
 */
#include "platform/duration.h"

#include <cstdint>
#include <cstdlib>

namespace pictavo {
namespace {

// Writes `value / 10^digits` with the fraction's trailing zeros dropped.
std::string decimal(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string text = std::to_string(value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return text;
  std::string frac = std::to_string(fraction);
  // Pads the fraction to `digits` places before dropping trailing zeros: decimal(1005, 3) has
  // fraction "5", padded to "005", giving "1.005".
  frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return text + "." + frac;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // Magnitude as unsigned so the most negative value does not overflow.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string text;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) text = std::to_string(u) + "ns";
    else if (u < 1'000'000ULL) text = decimal(u, 3) + "µs";
    else text = decimal(u, 6) + "ms";
  } else {
    std::uint64_t totalSeconds = u / 1'000'000'000ULL;
    std::uint64_t hours = totalSeconds / 3600;
    std::uint64_t minutes = totalSeconds / 60 % 60;
    // Seconds stay in nanoseconds so decimal can show their fraction: 3,727,500,000,000 ns gives
    // hours 1, minutes 2, secondsNs 7,500,000,000, hence "1h2m7.5s".
    std::uint64_t secondsNs = u - (hours * 3600 + minutes * 60) * 1'000'000'000ULL;
    if (hours > 0) text += std::to_string(hours) + "h";
    // Minutes are written whenever hours are, even when zero, giving "1h0m7s".
    if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
    text += decimal(secondsNs, 9) + "s";
  }
  return negative ? "-" + text : text;
}

std::chrono::seconds roundToSeconds(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  std::int64_t whole = ns / 1'000'000'000;
  // % truncates toward zero, so rest has the sign of ns: -1.6 s gives whole -1 and rest
  // -600,000,000, which rounds to -2.
  std::int64_t rest = ns % 1'000'000'000;
  if (rest >= 500'000'000) ++whole;
  else if (rest <= -500'000'000) --whole;
  return std::chrono::seconds(whole);
}

}  // namespace pictavo
