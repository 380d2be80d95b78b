/*
 * Formats a time point as RFC 3339 text in the local zone, building it in one fmt buffer and
 * appending it to the caller's string; rfc3339Nano wraps the append for a fresh string.
 */
#include "platform/time_text.h"

#include <ctime>
#include <cstdlib>

#include <fmt/format.h>

namespace pictavo {

void appendRfc3339Nano(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t seconds = since / 1'000'000'000;
  std::int64_t nanos = since % 1'000'000'000;
  // Division truncates toward zero, so before 1970 the remainder is negative: -1.5 s gives seconds
  // -1 and nanos -500000000, corrected to -2 and 500000000.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&tt, &local);
  // Written into one buffer: listings format a time for each of thousands of files.
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    int digits = 9;
    // Drops trailing zeros: nanos 120000000 becomes 12 with digits 2, printed as .12.
    while (nanos % 10 == 0) {
      nanos /= 10;
      --digits;
    }
    fmt::format_to(std::back_inserter(text), ".{:0{}}", nanos, digits);
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    text.push_back('Z');
  } else {
    char sign = offset < 0 ? '-' : '+';
    offset = std::labs(offset);
    // An offset of 19800 seconds prints +05:30.
    fmt::format_to(std::back_inserter(text), "{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
  }
  out.append(text.data(), text.size());
}

std::string rfc3339Nano(std::chrono::system_clock::time_point t) {
  std::string text;
  appendRfc3339Nano(text, t);
  return text;
}

}  // namespace pictavo
