#pragma once
// The batch commands' command line: what was asked for, before any setting is read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pictavo::cli {

enum class Command { Generate, Transform, Video };

struct CommandOptions {
  Command command = Command::Generate;
  std::string promptsFile;          // generate, video
  std::string prompt;               // transform
  std::vector<std::string> images;  // transform
  std::int64_t count = 1;
  // Unset: taken from the settings (or the page's default) when the batch is built.
  std::optional<std::string> aspect;  // "landscape", "portrait" or "square"
  std::optional<std::int64_t> seed;
  std::optional<std::int64_t> concurrency;
  std::optional<bool> crop;
  std::optional<std::int64_t> resize;  // 0 turns resizing off
  std::optional<std::string> out;
  std::optional<std::string> prefix;
  bool json = false;
  bool verbose = false;
  bool expand = false;  // generate, video: {a|b} groups and __name__ wildcards in the prompts
  bool dryRun = false;  // list what would be sent, send nothing
  bool yes = false;     // answers the confirmation above the threshold
};

// Either options to run, or what to print and the status to end with (help: 0, bad usage: 2).
struct ParseOutcome {
  std::optional<CommandOptions> options;
  int exitCode = 0;
  std::string output;  // for standard output (help)
  std::string error;   // for standard error
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// `args` without the program's name, the command first.
ParseOutcome parseCommandLine(const std::vector<std::string>& args);
bool isCommandName(std::string_view arg);
// The commands in a few lines, for the program's own --help.
std::string commandSummary();

}  // namespace pictavo::cli
