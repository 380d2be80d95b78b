#pragma once
// What a batch command tells the user while it runs: progress on standard error (one redrawn line on
// a terminal, a line per finished task otherwise) and, with --json, one object per task on standard output.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/batch_follower.h"

namespace pictavo::cli {

class ProgressReport {
 public:
  // Task `i` was made from `prompts[i / tasksPerPrompt]` (a batch makes its tasks prompt by prompt,
  // so each prompt is kept once, not once a task); `progressFd` is where progress goes.
  ProgressReport(std::vector<std::string> prompts, std::int64_t tasksPerPrompt, int progressFd, bool terminal,
                 bool json);

  void finished(const TaskOutcome& outcome);
  void waiting(const std::string& reason);
  // Redraws the terminal line (the rate and time left change as time passes); nothing otherwise.
  void tick();
  // Ends the terminal line, then lists the failed prompts; `cancelled` says the batch was stopped.
  void summary(bool cancelled);

  std::int64_t failed() const { return failed_; }
  std::int64_t done() const { return done_; }
  std::int64_t total() const { return total_; }

  // The terminal line for these figures; exposed for tests.
  static std::string barLine(std::int64_t done, std::int64_t failed, std::int64_t total, double elapsedSeconds);
  // The JSON object of one finished task.
  static std::string jsonLine(const TaskOutcome& outcome, const std::string& prompt);

 private:
  const std::string& promptOf(std::int64_t index) const;
  void print(const std::string& text);

  std::vector<std::string> prompts_;
  std::int64_t tasksPerPrompt_;
  std::int64_t total_;
  int fd_;
  bool terminal_;
  bool json_;
  std::int64_t done_ = 0, failed_ = 0;
  std::vector<TaskOutcome> failures_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace pictavo::cli
