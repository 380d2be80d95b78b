#pragma once
#include <chrono>
#include <string>

namespace pictavo {

// RFC 3339 with fractional seconds (trailing zeros dropped) and the local zone offset,
// "Z" when the local zone is UTC: 2026-12-16T09:30:00.123+01:00.
std::string rfc3339Nano(std::chrono::system_clock::time_point t);
// The same, appended to `out`.
void appendRfc3339Nano(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace pictavo
