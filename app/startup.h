#pragma once
// The application's start-up: every service built in its fixed order, the page's server and the
// localhost API started, the main window created, then the shell's event loop until the user quits.
#include <chrono>
#include <string>

#include "backend/dynamic_file_loader.h"
#include "platform/desktop_shell.h"

namespace pictavo {

// Never returns: ends the process with status 0 after a normal quit, 1 after a fatal start-up
// failure (shown through the shell's dialogs). `pageAssets` serves the page's own files.
[[noreturn]] void runApplication(DesktopShell& shell, RequestHandler pageAssets);

// Removes, directly in `folder`, the temporary files our atomic writers leave when the process is
// killed mid-write (of `name` only, when given), once they are older than `minAge`; logs each.
void removeLeftoverTemporaryFiles(const std::string& folder, const std::string& name = "",
                                  std::chrono::seconds minAge = std::chrono::seconds(60));

}  // namespace pictavo
