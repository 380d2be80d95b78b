#pragma once
// Time as a dependency: services take a Clock so that tests can drive tickers, back-off pauses
// and time limits without waiting for real.
#include <chrono>
#include <stop_token>

namespace pictavo {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  // Waits for `d`. Returns false as soon as `stop` is requested (true when the full time passed).
  virtual bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

// The real clock, shared by the whole process.
Clock& systemClock();

}  // namespace pictavo
