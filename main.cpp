// Start-up wiring: builds the services in their fixed order and runs until the user quits.
#include <csignal>
#include <cstdlib>
#include <string>

#include "backend/config_manager.h"
#include "backend/title_service.h"
#include "platform/dotenv.h"
#include "platform/files.h"
#include "platform/log.h"

namespace {

using namespace pictavo;

// Logs the failure and ends the process with status 1, without clean-up.
[[noreturn]] void showErrorDialog(const std::string& title, const std::string& message) {
  logPrintf("FATAL ERROR: %s - %s", title, message);
  std::_Exit(1);
}

void waitForQuitSignal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  sigwait(&signals, &received);
}

}  // namespace

int main() {
  if (auto loaded = loadDotEnv(".env"); loaded) {
    logPrintf("Loaded environment variables from .env file");
  } else {
    logPrintf("No .env file found or error loading it: %v (this is OK if not using .env)", loaded.error());
  }

  auto configResult = ConfigManager::New();
  if (!configResult) {
    logPrintf("Failed to initialize config: %v", configResult.error());
    showErrorDialog("Configuration Error", "Failed to initialize configuration manager:\n\n" + configResult.error().text());
  }
  ConfigManager& config = **configResult;

  TitleService titleService = NewTitleService();

  if (auto made = makeDirectories(config.GetOutputDirectory(), 0755); !made) {
    logPrintf("Failed to initialize file service: %v", made.error());
    showErrorDialog("File Service Error", "Failed to initialize file service:\n\n" + made.error().text());
  }

  logPrintf("%v %v", "Output Directory:", config.GetOutputDirectory());
  logPrintf("Pictavo%s running; press Ctrl+C to quit", titleService.GetVersion());
  waitForQuitSignal();
  return 0;
}
