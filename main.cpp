// Start-up wiring: builds every service in its fixed order, starts the localhost API, and runs
// until the user quits. The desktop window and the page's server plug in where marked.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "backend/api_service.h"
#include "backend/config_manager.h"
#include "backend/dynamic_file_loader.h"
#include "backend/event_service.h"
#include "backend/file_service.h"
#include "backend/http_server.h"
#include "backend/image_generation_service.h"
#include "backend/image_transform_service.h"
#include "backend/img_resizer.h"
#include "backend/job_manager.h"
#include "backend/llm_service.h"
#include "backend/title_service.h"
#include "backend/upload_service.h"
#include "backend/video_generation_service.h"
#include "platform/dotenv.h"
#include "platform/log.h"
#include "platform/session_guard.h"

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
  // Quit signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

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

  // The page and the desktop shell are the event sink; until they are attached events are dropped.
  EventSink* app = nullptr;

  auto files = NewFileService(config);
  TitleService titleService = NewTitleService();
  auto imageServer = NewDynamicFileLoader(config);
  ImageApiService api = NewImageApiService(config);
  if (auto made = files->Initialize(); !made) {
    logPrintf("Failed to initialize file service: %v", made.error());
    showErrorDialog("File Service Error", "Failed to initialize file service:\n\n" + made.error().text());
  }
  files->SetApp(app);

  UploadService upload(defaultStorageBaseURL(), config, app);

  EventService promptEvents(app), promptResults(app);
  JobManager promptJobs(&promptEvents, nullptr);
  auto llm = NewLLMService(config, app, promptJobs, &promptResults);

  ImageResizer resizer = NewImageResizer();
  EventService imageEvents(app);
  JobManager imageJobs(&imageEvents, nullptr);
  ImageGenerationService images(api, config, imageJobs, app, resizer);
  if (auto ready = images.Initialize(); !ready)
    showErrorDialog("Generation Service Error", "Failed to initialize generation service:\n\n" + ready.error().text());

  auto transformFiles = NewFileService(config);
  ImageResizer transformResizer = NewImageResizer();
  EventService transformEvents(app);
  JobManager transformJobs(&transformEvents, nullptr);
  ImageTransformService transforms(api, config, *transformFiles, transformJobs, app, transformResizer, &upload);

  EventService videoEvents(app);
  JobManager videoJobs(&videoEvents, nullptr);
  VideoGenerationService videos(api, config, videoJobs, app, &upload);
  if (auto ready = videos.Initialize(); !ready)
    showErrorDialog("Video Generation Service Error",
                    "Failed to initialize video generation service:\n\n" + ready.error().text());

  SessionGuard guard = SessionGuard::withNewToken();
  HTTPServer httpServer(&images, &transforms, &videos, llm.get(), files.get(), guard);
  if (auto started = httpServer.Start(); !started)
    showErrorDialog("HTTP Server Error", "Failed to start HTTP server:\n\n" + started.error().text());
  HTTPService httpService(httpServer);

  logPrintf("%v %v", "Output Directory:", config.GetOutputDirectory());
  logPrintf("Pictavo%s: localhost API on port %d", titleService.GetVersion(), httpService.GetServerPort());
  // The session token lets a local client (the page, a script) call the API: one line of its own.
  std::cout << "http://127.0.0.1:" << httpService.GetServerPort() << "/api/health token=" << guard.token()
            << std::endl;

  waitForQuitSignal();
  if (auto stopped = httpServer.Stop(); !stopped) logPrintf("Error stopping HTTP server: %v", stopped.error());
  // Services are not torn down one by one: jobs still running end with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}
