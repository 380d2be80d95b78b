#include "app/startup.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backend/api_service.h"
#include "backend/config_manager.h"
#include "backend/event_service.h"
#include "backend/file_service.h"
#include "backend/http_server.h"
#include "backend/image_generation_service.h"
#include "backend/image_transform_service.h"
#include "backend/img_resizer.h"
#include "backend/job_history_service.h"
#include "backend/job_journal.h"
#include "backend/job_manager.h"
#include "backend/library_index.h"
#include "backend/library_service.h"
#include "backend/llm_service.h"
#include "backend/title_service.h"
#include "backend/upload_service.h"
#include "backend/version_checker.h"
#include "backend/video_generation_service.h"
#include "backend/window_manager.h"
#include "bridge/bound_services.h"
#include "bridge/event_hub.h"
#include "bridge/registry.h"
#include "bridge/ui_server.h"
#include "platform/dotenv.h"
#include "platform/files.h"
#include "platform/image.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process_launcher.h"
#include "platform/process_tuning.h"
#include "platform/session_guard.h"

namespace pictavo {
namespace {

// Logs the failure, shows it and ends the process with status 1, without clean-up.
[[noreturn]] void showErrorDialog(Dialogs& dialogs, const std::string& title, const std::string& message) {
  logPrintf("FATAL ERROR: %s - %s", title, message);
  dialogs.showError(title, message);
  std::fflush(nullptr);
  std::_Exit(1);
}

[[noreturn]] void exitNormally(HTTPServer& httpServer, JobJournal& journal) {
  if (auto stopped = httpServer.Stop(); !stopped) logPrintf("Error stopping HTTP server: %v", stopped.error());
  // Jobs still running read as interrupted at the next start; what they did so far is kept.
  journal.flush();
  // Services are not torn down one by one: jobs still running end with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}

// How many of the newest pictures the page's first screen shows: in a window of common size, and
// at most (a large window at the grid's smallest tiles).
constexpr std::size_t kCommonFirstScreenTiles = 12;
constexpr std::int64_t kFirstScreenTiles = 24;

void warmUpCodecs() {
  if (auto warmed = warmUpImages(); !warmed) logPrintf("Failed to prepare the image codecs: %v", warmed.error());
}

// Whether `folder` holds a picture for the first screen to show; the first entries tell.
bool folderHasPictures(const std::string& folder) {
  constexpr int kEntriesLookedAt = 1000;
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  int seen = 0;
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    if (++seen > kEntriesLookedAt) return true;
    if (isImageFile(toLower(entries->path().extension().string()))) return true;
  }
  return false;
}

// The page asks for its first screen of thumbnails soon after it opens. Until then the codecs are
// set up, then the thumbnails of the library's newest pictures (the grid's first screen) are made,
// so that neither is paid for while the user waits.
void prepareFirstScreen(LibraryIndex& library, DynamicFileLoader& loader, const std::string& outputFolder) {
  std::vector<std::string> names;
  if (library.enabled()) {
    if (auto newest = library.search(LibraryQuery{.limit = kFirstScreenTiles}))
      for (const auto& item : newest->items)
        if (item.file.MediaType == "image") names.push_back(item.file.Filename);
  }
  // With nothing to show, the codecs (libvips, its modules and worker threads: about 10 MiB) are
  // set up once the first result is saved (CodecsOnFirstResult), not held by an idle program.
  if (names.empty() && !folderHasPictures(outputFolder)) return;
  warmUpCodecs();
  if (names.empty()) return;
  auto common = names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), kCommonFirstScreenTiles));
  loader.prepareThumbnails({names.begin(), common});
  // Those only a large window shows must not slow the page's own start.
  runThisThreadWhenIdle();
  loader.prepareThumbnails({common, names.end()});
}

// Passes each saved result on to `next` (none when null); the first one also sets the image codecs
// up, on a thread of its own, for the thumbnail the page asks for next, when the start did not.
class CodecsOnFirstResult final : public ResultObserver {
 public:
  explicit CodecsOnFirstResult(ResultObserver* next) : next_(next) {}
  void resultSaved(const std::string& path) override {
    if (!warming_.test_and_set()) std::thread(warmUpCodecs).detach();
    if (next_ != nullptr) next_->resultSaved(path);
  }

 private:
  ResultObserver* next_;
  std::atomic_flag warming_;
};

void askForNotifications(Notifier& notifier) {
  auto authorised = notifier.checkAuthorization();
  if (authorised && !*authorised) (void)notifier.requestAuthorization();
}

}  // namespace

void removeLeftoverTemporaryFiles(const std::string& folder, const std::string& name, std::chrono::seconds minAge) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return;
  const auto cutoff = std::filesystem::file_time_type::clock::now() - minAge;
  for (const auto& entry : entries) {
    std::string file = entry.path().filename().string();
    // Only plain files (never what a link points at), and only ones old enough that no writer of
    // a second running copy can still be busy with them.
    if (!isAtomicTemporaryName(file, name) || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    auto modified = entry.last_write_time(ec);
    if (ec || modified > cutoff) continue;
    if (std::filesystem::remove(entry.path(), ec)) logPrintf("Removed leftover temporary file: %s", entry.path().string());
  }
}

void runApplication(DesktopShell& shell, RequestHandler pageAssets) {
  Dialogs& dialogs = shell.dialogs();
  if (auto loaded = loadDotEnv(".env"); loaded) {
    logPrintf("Loaded environment variables from .env file");
  } else {
    logPrintf("No .env file found or error loading it: %v (this is OK if not using .env)", loaded.error());
  }

  auto configResult = ConfigManager::New();
  if (!configResult) {
    logPrintf("Failed to initialize config: %v", configResult.error());
    showErrorDialog(dialogs, "Configuration Error",
                    "Failed to initialize configuration manager:\n\n" + configResult.error().text());
  }
  ConfigManager& config = **configResult;
  // A process killed while saving leaves its temporary copy beside the settings file (holding the
  // service key) and beside results in the output folder.
  removeLeftoverTemporaryFiles(std::filesystem::path(config.configPath()).parent_path().string(), "pictavo.config");

  Notifier& notifier = shell.notifier();
  askForNotifications(notifier);

  // Never fails: a damaged journal is moved aside, one that cannot be written is off.
  std::string settingsFolder = std::filesystem::path(config.configPath()).parent_path().string();
  auto historyReset = [](const std::string& movedTo) {
    return "The job history could not be read, so a new one was started. The damaged file was kept as:\n\n" + movedTo;
  };
  JobJournal::Options journalOptions;
  // Damage found while the program runs is told as damage found at start, from a thread of its own:
  // the call that found it goes on meanwhile.
  journalOptions.onReset = [&dialogs, historyReset](const std::string& movedTo) {
    std::thread([&dialogs, message = historyReset(movedTo)] { dialogs.showInfo("Job History Reset", message); }).detach();
  };
  auto journal = JobJournal::open((std::filesystem::path(settingsFolder) / "pictavo.db").string(), journalOptions);
  JobRecorder* recorder = journal->enabled() ? journal.get() : nullptr;

  FileService files(config, systemProcessLauncher(), shell.pickers(), shell.trash());
  TitleService titleService = NewTitleService();
  auto imageServer = NewDynamicFileLoader(config);
  ImageApiService api = NewImageApiService(config);
  if (auto made = files.Initialize(); !made) {
    logPrintf("Failed to initialize file service: %v", made.error());
    showErrorDialog(dialogs, "File Service Error", "Failed to initialize file service:\n\n" + made.error().text());
  }
  removeLeftoverTemporaryFiles(config.GetOutputDirectory());
  // The library's index lives in the journal's database, on a connection of its own; without a
  // journal there is no database to keep it in, and searches say the index is off.
  std::unique_ptr<LibraryIndex> library =
      journal->enabled()
          ? LibraryIndex::open((std::filesystem::path(settingsFolder) / "pictavo.db").string(), config, {.startWhenIdle = true})
          : LibraryIndex::off(config, "the job journal is off");
  // Detached: the loader and the index live until the process ends, which never waits for it.
  std::thread([&library = *library, &loader = *imageServer, folder = config.GetOutputDirectory()] {
    prepareFirstScreen(library, loader, folder);
  }).detach();
  RequestHandler assets = NewCombinedHandler(std::move(pageAssets), *imageServer);

  // The desktop application: the page's server with its bound services and event stream.
  SessionGuard guard = SessionGuard::withNewToken();
  BridgeRegistry registry;
  EventHub app;
  bindConfigManager(registry, config);
  bindFileService(registry, files);
  bindTitleService(registry, titleService);
  bindWindow(registry, shell.windowControls());
  UIServer page(registry, app, std::move(assets), guard);
  if (auto started = page.Start(); !started)
    showErrorDialog(dialogs, "Application Error", "Application encountered an error:\n\n" + started.error().text());
  files.SetApp(&app);
  library->setEvents(&app);
  // Null when the index is off: the listing then reads every header, and results are only found
  // by the next start's scan.
  LibraryIndex* indexed = library->enabled() ? library.get() : nullptr;
  CodecsOnFirstResult savedResults(indexed);
  files.setKnownFiles(indexed);
  LibraryService libraryService(*library, config);
  bindLibraryService(registry, libraryService);

  UploadService upload(defaultStorageBaseURL(), config, &app);

  EventService promptEvents(&app), promptResults(&app);
  JobManager promptJobs(&promptEvents, &notifier, systemClock(), recorder);
  auto llm = NewLLMService(config, &app, promptJobs, &promptResults);
  bindLLMService(registry, *llm);

  ImageResizer resizer = NewImageResizer();
  EventService imageEvents(&app);
  JobManager imageJobs(&imageEvents, &notifier, systemClock(), recorder);
  ImageGenerationService images(api, config, imageJobs, &app, resizer);
  images.setResultObserver(&savedResults);
  if (auto ready = images.Initialize(); !ready)
    showErrorDialog(dialogs, "Generation Service Error",
                    "Failed to initialize generation service:\n\n" + ready.error().text());
  bindImageGenerationService(registry, images);

  // The transform pipeline's own media library never sends events.
  auto transformFiles = NewFileService(config);
  transformFiles->setKnownFiles(indexed);
  ImageResizer transformResizer = NewImageResizer();
  EventService transformEvents(&app);
  JobManager transformJobs(&transformEvents, &notifier, systemClock(), recorder);
  ImageTransformService transforms(api, config, *transformFiles, transformJobs, &app, transformResizer, &upload);
  transforms.setResultObserver(&savedResults);
  bindImageTransformService(registry, transforms);

  EventService videoEvents(&app);
  JobManager videoJobs(&videoEvents, &notifier, systemClock(), recorder);
  VideoGenerationService videos(api, config, videoJobs, &app, &upload);
  videos.setResultObserver(&savedResults);
  if (auto ready = videos.Initialize(); !ready)
    showErrorDialog(dialogs, "Video Generation Service Error",
                    "Failed to initialize video generation service:\n\n" + ready.error().text());
  bindVideoGenerationService(registry, videos);

  JobHistoryService history(journal.get(), &config);
  history.setLauncher(job_type::ImageGeneration, &images);
  history.setLauncher(job_type::ImageProcessing, &transforms);
  history.setLauncher(job_type::VideoGeneration, &videos);
  history.setLauncher(job_type::PromptGeneration, llm.get());
  bindJobHistoryService(registry, history);

  HTTPServer httpServer(&images, &transforms, &videos, llm.get(), &files, guard);
  httpServer.setJobHistory(&history);
  httpServer.setLibrary(&libraryService);
  // The page posts batches to the API from its own origin; cross-origin answers name only that.
  httpServer.setAllowedOrigins({page.origin(), "http://localhost:" + std::to_string(page.port())});
  if (auto started = httpServer.Start(); !started)
    showErrorDialog(dialogs, "HTTP Server Error", "Failed to start HTTP server:\n\n" + started.error().text());
  HTTPService httpService(httpServer);
  bindHTTPService(registry, httpService);

  shell.setPageAddress(page.origin(), guard.token());
  WindowManager windows(config, shell.windowHost());
  // Without its window the program would go on serving with nothing to show or quit it.
  if (!windows.CreateMainWindow()) showErrorDialog(dialogs, "Window Error", "Failed to create the main window.");

  logPrintf("%v %v", "Output Directory:", config.GetOutputDirectory());
  // Scans on its own thread: the grid lists the folder meanwhile.
  library->start();
  if (!journal->movedAsideTo().empty())
    dialogs.showInfo("Job History Reset", historyReset(journal->movedAsideTo()));

  UpdateSettings update{defaultUpdateBaseURL(), builtInUpdatePublicKey(), executablePath(), shell.interactive()};
  VersionChecker checker = NewVersionChecker(titleService.GetVersion(), dialogs, systemProcessLauncher(), update);
  if (!checker.CheckForUpdates()) {
    logPrintf("Exiting to allow update and restart");
    exitNormally(httpServer, *journal);
  }

  if (auto ran = shell.run(); !ran)
    showErrorDialog(dialogs, "Application Error", "Application encountered an error:\n\n" + ran.error().text());
  exitNormally(httpServer, *journal);
}

}  // namespace pictavo
