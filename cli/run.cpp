#include "cli/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "backend/api_service.h"
#include "backend/config_manager.h"
#include "backend/event_service.h"
#include "backend/file_service.h"
#include "backend/image_generation_service.h"
#include "backend/image_transform_service.h"
#include "backend/img_resizer.h"
#include "backend/job_journal.h"
#include "backend/job_manager.h"
#include "backend/media_utils.h"
#include "backend/prompt_expansion.h"
#include "backend/upload_service.h"
#include "backend/video_generation_service.h"
#include "cli/batch_follower.h"
#include "cli/batch_tasks.h"
#include "cli/interrupts.h"
#include "cli/export_command.h"
#include "cli/marks_command.h"
#include "cli/options.h"
#include "cli/progress_report.h"
#include "cli/prompts_file.h"
#include "cli/run_config.h"
#include "cli/run_plan.h"
#include "platform/dotenv.h"
#include "platform/files.h"
#include "platform/image_header.h"
#include "platform/log.h"

namespace pictavo::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kDefaultResizeHeight = 1080;  // the forms show an unset height as this
constexpr std::int64_t kMaxResizeHeight = 8192;
constexpr std::int64_t kMaxConcurrency = 10;

// Where messages for the user go: standard error as it was when the command started (the log's
// lines may be sent elsewhere).
struct Messages {
  int fd = STDERR_FILENO;
  void say(const std::string& text) const { (void)writeAll(fd, text + "\n"); }
};

std::string imageAspect(const std::string& name) {
  if (name == "portrait") return "IMAGE_ASPECT_RATIO_PORTRAIT";
  if (name == "square") return "IMAGE_ASPECT_RATIO_SQUARE";
  return "IMAGE_ASPECT_RATIO_LANDSCAPE";
}

std::string videoAspect(const std::string& name) {
  return name == "portrait" ? "VIDEO_ASPECT_RATIO_PORTRAIT" : "VIDEO_ASPECT_RATIO_LANDSCAPE";
}

// The seed as the forms choose it: the locked seed of the settings (one drawn when none is stored),
// else a new seed for every task.
SeedChoice seedFrom(const std::optional<std::int64_t>& given, bool locked, std::int64_t stored) {
  if (given) return SeedChoice{given};
  if (locked) return SeedChoice{stored > 0 ? stored : randomSeed()};
  return SeedChoice{};
}

// The services of one batch, wired as the application wires them, and the batch's own start and
// cancel through their public entry points.
struct Batch {
  std::function<Status()> start;
  std::function<void()> cancel;
  std::function<void()> wait;
};

// Follows the started batch to its end, reporting as it goes; the exit status.
int follow(BatchFollower& follower, ProgressReport& report, EventService& events, const Batch& batch) {
  BatchEnd end = BatchEnd::Running;
  while (end == BatchEnd::Running) {
    auto [outcomes, state] = follower.next(1s);
    for (const auto& outcome : outcomes) report.finished(outcome);
    if (auto waiting = follower.takeWaiting()) report.waiting(*waiting);
    report.tick();
    end = state;
  }
  // Requests still in flight after a cancel end before the results are counted.
  batch.wait();
  events.waitIdle();
  auto [late, state] = follower.next(0ms);
  for (const auto& outcome : late) report.finished(outcome);
  report.summary(end == BatchEnd::Cancelled);
  if (end == BatchEnd::Cancelled) return kExitInterrupted;
  return report.failed() > 0 ? kExitFailed : kExitOk;
}

int run(const CommandOptions& o, const Messages& messages) {
  auto usage = [&](const std::string& text) {
    messages.say("pictavo: " + text);
    return kExitUsage;
  };
  if (auto loaded = loadDotEnv(".env"); loaded) logPrintf("Loaded environment variables from .env file");
  auto configResult = ConfigManager::New();
  if (!configResult) return usage("cannot read the settings: " + configResult.error().text());
  ConfigManager& settings = **configResult;
  if (!settings.HasAPIKey())
    return usage("no service key is set. Enter it in the application's Settings panel, or set \"api_key\" in " +
                 settings.configPath() + ".");

  // Everything the batch needs is read and checked before anything is sent.
  std::vector<std::string> prompts;
  if (o.command != Command::Transform) {
    auto read = readPromptsFile(o.promptsFile, std::cin);
    if (!read) return usage(read.error().text());
    prompts = std::move(*read);
    if (o.expand) {
      auto expanded = expandPrompts(prompts, wildcardFolder(std::filesystem::path(settings.configPath()).parent_path()));
      if (!expanded) return usage("--expand: " + expanded.error().text());
      if (expanded->empty()) return usage("--expand: no prompts in " + o.promptsFile + " once expanded");
      prompts = std::move(*expanded);
    }
  }
  std::vector<std::string> images;
  for (const auto& image : o.images) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(image, ec))
      return usage("cannot read the image " + image + ": " + (ec ? ec.message() : "no such file"));
    // A file that is not a picture would fail only after its paid request (or its upload).
    if (auto loadable = ValidateImagePath(image); !loadable)
      return usage("cannot use the image " + image + ": " + loadable.error().text());
    if (auto header = readImageHeader(image); !header)
      return usage("cannot use the image " + image + ": not a picture: " + header.error().text());
    images.push_back(std::filesystem::absolute(image, ec).lexically_normal().string());
  }
  std::optional<std::string> out;
  if (o.out) {
    auto made = validateAndEnsureDirectory(*o.out);
    if (!made) return usage("--out: cannot use the folder " + *o.out + ": " + made.error().text());
    out = *made;
  }

  BatchChoices choices;
  choices.count = o.count;
  choices.prefix = o.prefix;
  choices.stamp = batchStamp();
  std::optional<std::int64_t> concurrency = o.concurrency;
  auto settledConcurrency = [&](std::int64_t stored) {
    // The forms cut a stored concurrency to their limit; a record without one means one at a time.
    if (!concurrency) concurrency = std::clamp<std::int64_t>(stored, 1, kMaxConcurrency);
  };
  switch (o.command) {
    case Command::Generate: {
      auto s = settings.GetImageGeneratorSettings();
      choices.aspectRatio = o.aspect ? imageAspect(*o.aspect)
                                     : (s.AspectRatio.empty() ? "IMAGE_ASPECT_RATIO_LANDSCAPE" : s.AspectRatio);
      choices.seed = seedFrom(o.seed, s.SeedLocked, s.Seed);
      // The generation form always crops to the requested ratio.
      choices.crop = o.crop.value_or(true);
      std::int64_t height = s.ResizeHeight == 0 ? kDefaultResizeHeight : std::min(s.ResizeHeight, kMaxResizeHeight);
      choices.resizeHeight = o.resize ? *o.resize : (s.ImgResizeEnabled ? height : 0);
      settledConcurrency(s.Concurrent);
      break;
    }
    case Command::Transform: {
      auto s = settings.GetImageTransformSettings();
      choices.crop = o.crop.value_or(s.AspectRatioCorrectionEnabled);
      choices.resizeHeight = o.resize ? *o.resize : (s.ImgResizeEnabled ? std::min(s.ResizeHeight, kMaxResizeHeight) : 0);
      settledConcurrency(s.Concurrent);
      break;
    }
    case Command::Video: {
      auto s = settings.GetVideoGeneratorSettings();
      choices.aspectRatio = videoAspect(o.aspect.value_or("landscape"));
      choices.seed = seedFrom(o.seed, s.SeedLocked, s.Seed);
      settledConcurrency(s.Concurrent);
      break;
    }
  }

  // Ctrl+C, SIGTERM and SIGHUP are watched from here on: every thread started below inherits the
  // blocked signals.
  static InterruptWatcher* interrupts = new InterruptWatcher(messages.fd);

  RunConfig config(settings, out, concurrency);
  std::string settingsFolder = std::filesystem::path(settings.configPath()).parent_path().string();
  // Recorded like the page's jobs, so command-line batches show in the History.
  auto journal = JobJournal::open((std::filesystem::path(settingsFolder) / "pictavo.db").string());
  JobRecorder* recorder = journal->enabled() ? journal.get() : nullptr;
  ImageApiService api = NewImageApiService(settings);
  BatchFollower follower;
  EventService events(&follower);
  JobManager jobs(&events, nullptr, systemClock(), recorder);

  // The prompts the report names tasks by: task i comes from promptsOfTasks[i / tasksPerPrompt].
  std::vector<std::string> promptsOfTasks;
  std::int64_t tasksPerPrompt = choices.count;
  std::vector<std::string> resultNames;
  Batch batch;
  // Only the batch's own service is built; each lives until the batch is over.
  std::unique_ptr<ImageResizer> resizer;
  std::unique_ptr<UploadService> upload;
  std::unique_ptr<MediaCatalog> catalog;
  std::unique_ptr<ImageGenerationService> imageService;
  std::unique_ptr<ImageTransformService> transformService;
  std::unique_ptr<VideoGenerationService> videoService;
  switch (o.command) {
    case Command::Generate: {
      auto tasks = generationTasks(prompts, choices);
      for (const auto& t : tasks) resultNames.push_back(t.ClientSettings.FilenamePrefix);
      resizer = std::make_unique<ImageResizer>(NewImageResizer());
      imageService = std::make_unique<ImageGenerationService>(api, config, jobs, &follower, *resizer);
      if (auto ready = imageService->Initialize(); !ready)
        return usage("cannot prepare the output folder: " + ready.error().text());
      batch.start = [svc = imageService.get(), tasks = std::move(tasks)]() mutable {
        return svc->ProcessImageGenerationTasks(std::move(tasks));
      };
      batch.cancel = [svc = imageService.get()] { (void)svc->CancelImageGeneration(); };
      batch.wait = [svc = imageService.get()] { svc->waitForJobs(); };
      break;
    }
    case Command::Transform: {
      auto tasks = transformTasks(images, o.prompt, choices);
      promptsOfTasks = {o.prompt};
      tasksPerPrompt = static_cast<std::int64_t>(tasks.size());
      for (const auto& t : tasks) resultNames.push_back(t.ClientSettings.FilenamePrefix);
      resizer = std::make_unique<ImageResizer>(NewImageResizer());
      upload = std::make_unique<UploadService>(defaultStorageBaseURL(), settings, &follower);
      catalog = NewFileService(config);
      transformService = std::make_unique<ImageTransformService>(api, config, *catalog, jobs, &follower, *resizer,
                                                                 upload.get());
      if (auto made = makeDirectories(config.GetOutputDirectory(), 0755); !made)
        return usage("cannot prepare the output folder: " + made.error().text());
      batch.start = [svc = transformService.get(), tasks = std::move(tasks)]() mutable {
        return svc->ProcessImageTasks(std::move(tasks));
      };
      batch.cancel = [svc = transformService.get()] { (void)svc->CancelImageProcessing(); };
      batch.wait = [svc = transformService.get()] { svc->waitForJobs(); };
      break;
    }
    case Command::Video: {
      auto tasks = videoTasks(prompts, choices);
      for (const auto& t : tasks) resultNames.push_back(t.ClientSettings.FilenamePrefix);
      upload = std::make_unique<UploadService>(defaultStorageBaseURL(), settings, &follower);
      videoService = std::make_unique<VideoGenerationService>(api, config, jobs, &follower, upload.get());
      if (auto ready = videoService->Initialize(); !ready)
        return usage("cannot prepare the output folder: " + ready.error().text());
      batch.start = [svc = videoService.get(), tasks = std::move(tasks)]() mutable {
        return svc->ProcessVideoGenerationTasks(std::move(tasks));
      };
      batch.cancel = [svc = videoService.get()] { (void)svc->CancelVideoGeneration(); };
      batch.wait = [svc = videoService.get()] { svc->waitForJobs(); };
      break;
    }
  }

  // A name the saver would refuse fails every paid request of the batch, after it was paid for.
  if (auto named = checkResultNames(resultNames, config.GetOutputDirectory()); !named)
    return usage(std::string(o.prefix ? "--prefix: " : "") + "the results cannot be saved: " + named.error().text());

  // What the run will send, before anything is.
  const RequestKind kind = requestKindOf(o.command);
  const Prices prices = settings.GetPricing();
  const auto total = static_cast<std::int64_t>(resultNames.size());
  messages.say(planLine(prices, kind, total));
  if (o.dryRun) {
    std::string listing;
    for (std::size_t i = 0; i < resultNames.size(); ++i) {
      const std::string& prompt = o.command == Command::Transform
                                      ? o.prompt
                                      : prompts[i / static_cast<std::size_t>(std::max<std::int64_t>(tasksPerPrompt, 1))];
      listing += dryRunLine(resultNames[i], prompt, o.json) + "\n";
      if (listing.size() >= (1 << 16) || i + 1 == resultNames.size()) {
        (void)writeAll(STDOUT_FILENO, listing);
        listing.clear();
      }
    }
    messages.say("Dry run: nothing was sent.");
    return kExitOk;
  }
  resultNames = {};  // checked; not kept for the length of the batch
  if (!o.yes && ::isatty(messages.fd) != 0 && needsConfirmation(settings.GetConfirmSettings(), prices, kind, total)) {
    auto answer = askOnTerminal("Send them? [y/N] ");
    if (answer && !*answer) {
      messages.say("Nothing was sent.");
      return kExitFailed;
    }
  }

  bool terminal = ::isatty(messages.fd) != 0;
  if (o.command != Command::Transform) promptsOfTasks = std::move(prompts);
  ProgressReport report(std::move(promptsOfTasks), tasksPerPrompt, messages.fd, terminal, o.json);
  if (!terminal)
    messages.say(fmt::format("{} tasks, {} at a time, into {}", report.total(), *concurrency,
                             config.GetOutputDirectory()));
  if (interrupts->interrupted()) {
    messages.say("Interrupted before the batch started; nothing was sent.");
    return interrupts->exitStatus();
  }
  if (auto started = batch.start(); !started) {
    messages.say("pictavo: cannot start the batch: " + started.error().text());
    return kExitFailed;
  }
  interrupts->onInterrupt([&batch, &messages] {
    messages.say("\nCancelling: requests in flight finish, no more are sent (Ctrl+C again to stop at once).");
    batch.cancel();
  });
  int status = follow(follower, report, events, batch);
  if (status == kExitInterrupted) status = interrupts->exitStatus();
  // The follower and the batch go away with this frame.
  interrupts->onInterrupt({});
  journal->flush();
  return status;
}

}  // namespace

int runCommandLine(const std::vector<std::string>& args) {
  if (!args.empty() && isMarksCommand(args[0])) return runMarksCommand(args, STDOUT_FILENO, STDERR_FILENO);
  if (!args.empty() && isExportCommand(args[0])) return runExportCommand(args, STDOUT_FILENO, STDERR_FILENO);
  ParseOutcome parsed = parseCommandLine(args);
  if (!parsed.options) {
    (void)writeAll(STDOUT_FILENO, parsed.output);
    (void)writeAll(STDERR_FILENO, parsed.error);
    return parsed.exitCode;
  }
  Messages messages;
  if (!parsed.options->verbose) {
    // The services log every step on standard error; the command's own report goes to a copy of
    // it, and the log lines go nowhere.
    messages.fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (messages.fd < 0 || null < 0 || ::dup2(null, STDERR_FILENO) < 0) messages.fd = STDERR_FILENO;
    if (null >= 0) ::close(null);
  }
  return run(*parsed.options, messages);
}

}  // namespace pictavo::cli
