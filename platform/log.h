#pragma once
// The process-wide logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS " + text + "\n", in local time.
#include <functional>
#include <string>
#include <string_view>

#include "platform/format.h"

namespace pictavo {

void logLine(std::string_view text);

template <class... Args>
void logPrintf(std::string_view fmt, Args&&... args) {
  logLine(format(fmt, std::forward<Args>(args)...));
}

// Lines also go to this observer (tests use it to read what was logged); an empty function removes it.
using LogObserver = std::function<void(const std::string& text)>;
void setLogObserver(LogObserver observer);

// The date prefix for a given local time; exposed for tests.
std::string logPrefix(std::time_t when);

}  // namespace pictavo
