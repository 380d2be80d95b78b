#pragma once
// Time as a dependency: services take a Clock so that tests can drive tickers, back-off pauses
// and time limits without waiting for real.
#include <chrono>
#include <stop_token>

namespace pictavo {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using SteadyPoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  // Wall time, for the stamps people read. It jumps when the system time is set, so spans and
  // limits are measured with steadyNow instead.
  virtual TimePoint now() const = 0;
  // A reading that only moves forward, at a steady pace.
  virtual SteadyPoint steadyNow() const = 0;
  // Waits for `d`. Returns false as soon as `stop` is requested (true when the full time passed).
  virtual bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

// The real clock, shared by the whole process.
Clock& systemClock();

}  // namespace pictavo
