#pragma once
#include <string>

#include "platform/error.h"

namespace pictavo {

// The user's home folder ($HOME).
Result<std::string> homeDirectory();
// The user's configuration folder: ~/Library/Application Support on macOS,
// $XDG_CONFIG_HOME or ~/.config elsewhere.
Result<std::string> userConfigDirectory();
// The temporary folder: $TMPDIR, else "/tmp".
std::string tempDirectory();

// Lexical clean-up: no ".", "..", doubled or trailing separators ("" becomes ".").
std::string cleanPath(const std::string& path);
// Absolute and clean, relative paths taken from the working directory.
Result<std::string> absolutePath(const std::string& path);
std::string joinPath(const std::string& a, const std::string& b);
// The last element of a path and its extension ("" when it has no ".").
std::string baseName(const std::string& path);
std::string extensionOf(const std::string& path);
std::string toLower(std::string text);

// The running program's path as the system recorded it when the process started ("" when unknown).
std::string executablePath();

}  // namespace pictavo
