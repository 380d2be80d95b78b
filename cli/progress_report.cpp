/*
 * Reports a batch's progress as its tasks finish. On a terminal it redraws one bar line in place,
 * showing tasks done and failed, the rate and the time left. Elsewhere it prints one ok or FAIL
 * line per task. With json, each outcome also goes to standard output as one JSON line. Failures
 * are kept so that summary can list them in task order.
 */
#include "cli/progress_report.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace pictavo::cli {
namespace {

constexpr int kBarWidth = 24;

// Rounds to whole seconds before choosing the unit: 3725 s gives "1h02m", 125 s gives "2m05s", and
// 59.6 s gives "1m00s".
std::string duration(double seconds) {
  auto s = static_cast<std::int64_t>(std::llround(seconds));
  if (s >= 3600) return fmt::format("{}h{:02}m", s / 3600, s / 60 % 60);
  if (s >= 60) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

}  // namespace

// tasksPerPrompt is raised to at least 1, so promptOf never divides by zero.
ProgressReport::ProgressReport(std::vector<std::string> prompts, std::int64_t tasksPerPrompt, int progressFd,
                               bool terminal, bool json)
    : prompts_(std::move(prompts)),
      tasksPerPrompt_(std::max<std::int64_t>(tasksPerPrompt, 1)),
      total_(static_cast<std::int64_t>(prompts_.size()) * tasksPerPrompt_),
      fd_(progressFd),
      terminal_(terminal),
      json_(json) {}

const std::string& ProgressReport::promptOf(std::int64_t index) const {
  static const std::string none;
  // Tasks run prompt by prompt: with 2 per prompt, tasks 0 and 1 belong to prompt 0 and task 2 to
  // prompt 1; an index out of range gives an empty prompt.
  return index >= 0 && index < total() ? prompts_[static_cast<std::size_t>(index / tasksPerPrompt_)] : none;
}

void ProgressReport::print(const std::string& text) { (void)writeAll(fd_, text); }

std::string ProgressReport::barLine(std::int64_t done, std::int64_t failed, std::int64_t total, double elapsedSeconds) {
  // With 3 of 10 done, 24*3/10 fills 7 cells; done is capped at total so the bar never overflows.
  int filled = total > 0 ? static_cast<int>(kBarWidth * std::min(done, total) / total) : 0;
  std::string bar = std::string(static_cast<std::size_t>(filled), '#') + std::string(kBarWidth - filled, '-');
  std::string line = fmt::format("[{}] {}/{} done, {} failed", bar, done, total, failed);
  // The rate only means something once a task has finished.
  if (done > 0 && elapsedSeconds > 0) {
    double perMinute = done * 60.0 / elapsedSeconds;
    line += fmt::format(", {:.1f}/min", perMinute);
    // Time left assumes the average rate so far: 10 done in 120 s is 5/min, so 20 remaining shows
    // "4m00s left".
    if (done < total) line += ", " + duration((total - done) * 60.0 / perMinute) + " left";
  }
  return line;
}

std::string ProgressReport::jsonLine(const TaskOutcome& outcome, const std::string& prompt) {
  nlohmann::ordered_json j{{"index", outcome.index},
                           {"prompt", prompt},
                           {"status", outcome.ok ? "completed" : "failed"},
                           {"file", outcome.ok ? nlohmann::ordered_json(outcome.file) : nullptr},
                           {"error", outcome.ok ? nullptr : nlohmann::ordered_json(outcome.error)}};
  // Replaced, not thrown on: a prompt may hold bytes that are not UTF-8.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void ProgressReport::finished(const TaskOutcome& outcome) {
  ++done_;
  if (!outcome.ok) {
    ++failed_;
    failures_.push_back(outcome);
  }
  // JSON always goes to standard output, whatever progressFd is, so it stays apart from the
  // progress text.
  if (json_) (void)writeAll(STDOUT_FILENO, jsonLine(outcome, promptOf(outcome.index)));
  if (terminal_) {
    tick();
  } else if (outcome.ok) {
    print(fmt::format("ok   {}/{}  {}\n", done_, total(), outcome.file));
  } else {
    print(fmt::format("FAIL {}/{}  {}: {}\n", done_, total(), promptOf(outcome.index), outcome.error));
  }
}

void ProgressReport::waiting(const std::string& reason) {
  // On a terminal the bar line is cleared first, the note is printed on its own line, and tick
  // redraws the bar below it.
  print(fmt::format("{}waiting for the service: {}\n", terminal_ ? "\r\x1b[K" : "", reason));
  tick();
}

void ProgressReport::tick() {
  if (!terminal_) return;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  print("\r" + barLine(done_, failed_, total(), elapsed) + "\x1b[K");
}

void ProgressReport::summary(bool cancelled) {
  // Ends the bar line so that the summary starts on a new line.
  if (terminal_) print("\n");
  if (cancelled)
    print(fmt::format("Cancelled: {} of {} tasks finished ({} failed); the rest were not run.\n", done_, total(),
                      failed_));
  if (failures_.empty()) return;
  // Tasks finish out of order, so failures are sorted by task index before listing.
  std::sort(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  print(fmt::format("{} of {} tasks failed:\n", failed_, total()));
  for (const auto& f : failures_) print(fmt::format("  {}: {}\n", promptOf(f.index), f.error));
}

}  // namespace pictavo::cli
