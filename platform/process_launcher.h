#pragma once
// Starting other programs. Arguments reach the program as a list, never through a shell, so no
// character in a path or name can change what runs.
#include <string>
#include <vector>

#include "platform/error.h"

namespace pictavo {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `program` (looked up on PATH) and returns without waiting for it.
  virtual Status start(const std::string& program, const std::vector<std::string>& arguments) = 0;
  // Runs `program`, waits for it and returns what it wrote to standard output. A non-zero exit is
  // the error "exit status N", death by a signal "signal: N".
  virtual Result<std::string> run(const std::string& program, const std::vector<std::string>& arguments) = 0;
};

// The command that shows a file or folder in the user's default application:
// "open" on macOS, "xdg-open" elsewhere.
const char* defaultOpenCommand();

// posix_spawn. Children start with standard input from /dev/null, no blocked signals, and only
// the descriptors this process did not mark close-on-exec; started children are reaped in the
// background so none is left a zombie.
class PosixProcessLauncher final : public ProcessLauncher {
 public:
  Status start(const std::string& program, const std::vector<std::string>& arguments) override;
  Result<std::string> run(const std::string& program, const std::vector<std::string>& arguments) override;
};

// The process-wide launcher.
ProcessLauncher& systemProcessLauncher();

}  // namespace pictavo
