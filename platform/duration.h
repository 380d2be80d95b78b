#pragma once
#include <chrono>
#include <string>

namespace pictavo {

// The duration text form: hours, minutes and seconds with their unit letters, units above the
// largest non-zero one left out ("0s", "45s", "2m0s", "1h0m7s"). Fractions of a second are
// written as decimals ("1.5s"); spans under a second use "ms", "µs" or "ns".
std::string durationText(std::chrono::nanoseconds d);

// Rounds to whole seconds, halves away from zero.
std::chrono::seconds roundToSeconds(std::chrono::nanoseconds d);

}  // namespace pictavo
