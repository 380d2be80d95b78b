#pragma once
// The native pickers for folders and files.
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/process_launcher.h"

namespace pictavo {

class Pickers {
 public:
  virtual ~Pickers() = default;
  // A folder's path, ending with "/"; cancelling is an error.
  virtual Result<std::string> chooseDirectory() = 0;
  // A ".txt" file's path; "" when cancelled.
  virtual Result<std::string> chooseTextFile() = 0;
  // One picture's path; "" when cancelled.
  virtual Result<std::string> chooseImageFile() = 0;
  // The chosen pictures' paths; none when cancelled.
  virtual Result<std::vector<std::string>> chooseImageFiles() = 0;
};

// The macOS pickers, through AppleScript: each choice runs `osascript -e <script>` and reads the
// answer from its standard output. Failures read "failed to execute osascript: <cause>".
class OsascriptPickers final : public Pickers {
 public:
  explicit OsascriptPickers(ProcessLauncher& launcher) : launcher_(launcher) {}

  Result<std::string> chooseDirectory() override;
  Result<std::string> chooseTextFile() override;
  Result<std::string> chooseImageFile() override;
  Result<std::vector<std::string>> chooseImageFiles() override;

  // The AppleScript texts, exposed for tests.
  static const char* const kDirectoryScript;
  static const char* const kTextFileScript;
  static const char* const kImageFileScript;
  static const char* const kImageFilesScript;

 private:
  Result<std::string> runScript(const char* script);
  ProcessLauncher& launcher_;
};

// OsascriptPickers over the system launcher.
Pickers& systemPickers();

}  // namespace pictavo
