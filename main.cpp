// The entry point: runs a batch command ("generate", "transform", "video"), or picks the shell (the
// desktop window, or browser mode with "--serve") and hands it to the start-up sequence.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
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

int main(int argc, char** argv) {
  using namespace pictavo;
  keepFreedMemoryForReuse();
  // A page that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A batch command runs without a window, a page or a server.
  if (argc > 1 && cli::isCommandName(argv[1])) return cli::runCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  bool serve = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--serve") == 0) {
      serve = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("usage: %s [--serve]\n  --serve  run without a window and print the page's address\n\n"
                  "Batches from a terminal, with the application's settings and service key:\n%s",
                  argv[0], cli::commandSummary().c_str());
      return 0;
    }
  }
  std::unique_ptr<DesktopShell> shell;
  if (serve) {
    shell = std::make_unique<HeadlessShell>();
  } else {
#if PICTAVO_WITH_WINDOW
    shell = std::make_unique<QtShell>(argc, argv);
#else
    std::fprintf(stderr, "This build has no desktop window; run it with --serve.\n");
    return 1;
#endif
  }
  runApplication(*shell, NewPageAssetHandler(embeddedPageFiles()));
}
