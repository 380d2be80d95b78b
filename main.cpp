// The entry point: runs a batch command ("generate", "transform", "video"), or picks the shell (the
// desktop window, or browser mode with "--serve") and hands it to the start-up sequence.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/headless_shell.h"
#include "app/startup.h"
#include "bridge/page_assets.h"
#include "cli/options.h"
#include "cli/run.h"
#include "platform/process_tuning.h"
#if PICTAVO_WITH_WINDOW
#include "shell/qt_shell.h"
#endif

namespace {

std::string usage(const char* program) {
  return std::string("usage: ") + program +
         " [--serve]\n  --serve  run without a window and print the page's address\n\n"
         "Batches from a terminal, with the application's settings and service key:\n" +
         pictavo::cli::commandSummary();
}

// Whether a window could be shown: a display to connect to, or a platform the user chose for Qt.
bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pictavo;
  keepFreedMemoryForReuse();
  // A page that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A batch command runs without a window, a page or a server.
  if (argc > 1 && cli::isCommandName(argv[1])) return cli::runCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  bool serve = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--serve") {
      serve = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(usage(argv[0]).c_str(), stdout);
      return 0;
    } else {
      // A mistyped command must not start the window (or, without a display, abort in Qt).
      std::fprintf(stderr, "pictavo: unknown %s: %s\n%s", arg.starts_with("-") ? "option" : "command", argv[i],
                   usage(argv[0]).c_str());
      return cli::kExitUsage;
    }
  }
  std::unique_ptr<DesktopShell> shell;
  if (serve) {
    shell = std::make_unique<HeadlessShell>();
  } else {
#if PICTAVO_WITH_WINDOW
    if (!hasDisplay()) {
      std::fputs("pictavo: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset); "
                 "run \"pictavo --serve\" to use it from a browser.\n",
                 stderr);
      return 1;
    }
    shell = std::make_unique<QtShell>(argc, argv);
#else
    std::fprintf(stderr, "This build has no desktop window; run it with --serve.\n");
    return 1;
#endif
  }
  runApplication(*shell, NewPageAssetHandler(embeddedPageFiles()));
}
