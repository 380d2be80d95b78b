#include "platform/time_text.h"

#include <ctime>
#include <cstdlib>

#include <fmt/format.h>

namespace pictavo {

std::string rfc3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t seconds = since / 1'000'000'000;
  std::int64_t nanos = since % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&tt, &local);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  return text + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

}  // namespace pictavo
