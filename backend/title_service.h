#pragma once
// Reports the application's version, read from the build information, to the interface.
#include <string>

namespace pictavo {

class TitleService {
 public:
  // `jsonContent` is the build information: {"fixed":{"file_version":"3.0.1"},"info":{...}}.
  explicit TitleService(std::string jsonContent) : jsonContent_(std::move(jsonContent)) {}

  // The version ("3.0.1"), or "" when the build information does not decode.
  std::string ParseVersion() const;
  // " v3.0.1" for the title bar, or "" when there is no version.
  std::string GetVersion() const;

 private:
  std::string jsonContent_;
};

// The service over the build information compiled into this program.
TitleService NewTitleService();

}  // namespace pictavo
