/*
 * Maps a command to the kind of request it sends and builds what the user sees before sending.
 * That covers the count-and-cost line, the test for whether to ask first, one dry-run line per
 * task, and the yes/no question on the terminal.
 */
#include "cli/run_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/file_descriptor.h"
#include "platform/files.h"

namespace pictavo::cli {

RequestKind requestKindOf(Command command) {
  switch (command) {
    case Command::Generate: return RequestKind::TextToImage;
    case Command::Transform: return RequestKind::Transform;
    case Command::Video: return RequestKind::Video;
  }
  // Reached only when `command` holds none of the three listed values.
  return RequestKind::TextToImage;
}

std::string planLine(const Prices& prices, RequestKind kind, std::int64_t count) {
  std::string line = countAndEstimateText(prices, kind, count);
  // The service's answers carry no charge: a cost is always the prices' estimate.
  if (prices.of(kind)) line += " (estimated)";
  return line;
}

bool needsConfirmation(const ConfirmSettings& confirm, const Prices& prices, RequestKind kind, std::int64_t count) {
  // The count threshold is checked first and needs no price. With AboveGenerations 20 and 48 tasks
  // the answer is true; a threshold of 0 or below turns this test off.
  if (confirm.AboveGenerations > 0 && count > confirm.AboveGenerations) return true;
  auto cost = estimateCost(prices, kind, count);
  // This needs both a money threshold and an estimate, so an unpriced kind never asks because of
  // cost.
  return confirm.AboveMoney && cost && *cost > *confirm.AboveMoney;
}

std::string dryRunLine(const std::string& name, const std::string& prompt, bool json) {
  if (json)
    return nlohmann::json{{"name", name}, {"prompt", prompt}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return name + "\t" + prompt;
}

std::optional<bool> askOnTerminal(const std::string& question) {
  FileDescriptor tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (tty.get() < 0) return std::nullopt;
  if (!writeAll(tty.get(), question)) return std::nullopt;
  std::string answer;
  char c = 0;
  while (::read(tty.get(), &c, 1) == 1 && c != '\n') answer += c;
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

}  // namespace pictavo::cli
