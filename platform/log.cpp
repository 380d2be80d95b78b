/*
 * Writes each log line to standard error with a local-time prefix, under one process-wide mutex,
 * then hands the text without its prefix to an optional observer. setLogObserver swaps the
 * observer under that same mutex, so the observer never changes during a call.
 */
#include "platform/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace pictavo {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

LogObserver& observer() {
  static LogObserver o;
  return o;
}

}  // namespace

std::string logPrefix(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

void logLine(std::string_view text) {
  std::string line = logPrefix(std::time(nullptr));
  line.append(text);
  // A newline is added only when the text lacks one, so text that already ends in "\n" is not
  // doubled.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(logMutex());
  // One write per line so lines from different threads never interleave.
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    // On a write error or zero progress, the rest of the line is dropped rather than retried
    // forever.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // The observer runs while the mutex is held, so it must not log itself. It gets the text without
  // the prefix or any added newline.
  if (observer()) observer()(std::string(text));
}

void setLogObserver(LogObserver o) {
  std::lock_guard lock(logMutex());
  observer() = std::move(o);
}

}  // namespace pictavo
