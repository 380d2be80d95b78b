/*
 * Runs batches of video generation tasks as background jobs. A new or recorded batch becomes a job
 * in the job manager, and a coordinator thread then runs executeGenerationJob. That spreads the
 * tasks over workers at the job's chosen concurrency, and every worker shares one JobSender and
 * one DetailsWriteLog. Each task builds a request (uploading media where needed), starts a remote
 * operation and records its ID. It then waits on a separate poller thread and hands the finished
 * clip to finisher_ for saving before reporting progress. A task that already carries an operation
 * ID from an earlier run is followed to its end instead of being started again.
 */
#include "backend/video_generation_service.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend/media_utils.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/log.h"

namespace pictavo {
namespace {

// Builds the metadata saved with a clip, reading only the params block that matches OperationType.
// The prompt comes from promptText, which ignores the type. The source file is the first reference
// image or the start image; a seed of 0 or -3 leaves d.seed unset.
GenerationDetails detailsOf(const VideoGenerationTask& task, std::int64_t taskIndex, const std::string& jobID) {
  GenerationDetails d;
  d.provider = task.Provider;
  d.taskIndex = taskIndex;
  d.jobId = jobID;
  d.prompt = task.promptText();
  // The request carries a seed only when it is positive.
  std::int64_t seed = 0;
  if (task.OperationType == video_operation::FromPrompt && task.FromPrompt) {
    d.aspectRatio = task.FromPrompt->AspectRatio;
    seed = task.FromPrompt->Seed;
  } else if (task.OperationType == video_operation::FromIngredients && task.FromIngredients) {
    if (!task.FromIngredients->ReferenceImages.empty())
      d.sourceFile = sourceFileName(task.FromIngredients->ReferenceImages.front());
    seed = task.FromIngredients->Seed;
  } else if (task.OperationType == video_operation::StartEnd && task.StartEnd) {
    d.aspectRatio = task.StartEnd->AspectRatio;
    d.sourceFile = sourceFileName(task.StartEnd->StartImage);
    seed = task.StartEnd->Seed;
  }
  if (seed > 0) d.seed = seed;
  return d;
}

}  // namespace

// Each params reader starts from v = {}, so nothing from the object's earlier contents survives
// the read.
void from_json(const nlohmann::json& j, GoogleVideoFromPromptParams& v) {
  v = {};
  readMember(j, "prompt", v.Prompt);
  readMember(j, "aspect_ratio", v.AspectRatio);
  readMember(j, "seed", v.Seed);
}
void from_json(const nlohmann::json& j, GoogleVideoFromIngredientsParams& v) {
  v = {};
  readMember(j, "prompt", v.Prompt);
  readMember(j, "reference_images", v.ReferenceImages);
  readMember(j, "seed", v.Seed);
}
void from_json(const nlohmann::json& j, GoogleVideoStartEndParams& v) {
  v = {};
  readMember(j, "prompt", v.Prompt);
  readMember(j, "start_image", v.StartImage);
  readMember(j, "end_image", v.EndImage);
  readMember(j, "aspect_ratio", v.AspectRatio);
  readMember(j, "seed", v.Seed);
}

// Checks the params blocks in a fixed order whatever OperationType says, and yields an empty
// string when none is set; extractPromptFromTask is the type-aware variant.
std::string VideoGenerationTask::promptText() const {
  if (FromPrompt) return FromPrompt->Prompt;
  if (FromIngredients) return FromIngredients->Prompt;
  if (StartEnd) return StartEnd->Prompt;
  return "";
}

// Writes every params block that is present, not just the one matching OperationType, using the
// keys from_json reads, so a task round-trips. Seed is dropped only when zero, so a negative seed
// is stored even though requests never send it.
nlohmann::json VideoGenerationTask::toJson() const {
  nlohmann::json j = {{"provider", Provider}, {"operation_type", OperationType}};
  if (FromPrompt) {
    nlohmann::json p = {{"prompt", FromPrompt->Prompt}};
    setIfNotEmpty(p, "aspect_ratio", FromPrompt->AspectRatio);
    if (FromPrompt->Seed != 0) p["seed"] = FromPrompt->Seed;
    j["video_from_prompt_params"] = p;
  }
  if (FromIngredients) {
    nlohmann::json p = {{"prompt", FromIngredients->Prompt}, {"reference_images", FromIngredients->ReferenceImages}};
    if (FromIngredients->Seed != 0) p["seed"] = FromIngredients->Seed;
    j["video_from_ingredients_params"] = p;
  }
  if (StartEnd) {
    nlohmann::json p = {{"prompt", StartEnd->Prompt}, {"start_image", StartEnd->StartImage}, {"end_image", StartEnd->EndImage}};
    setIfNotEmpty(p, "aspect_ratio", StartEnd->AspectRatio);
    if (StartEnd->Seed != 0) p["seed"] = StartEnd->Seed;
    j["video_start_end_params"] = p;
  }
  j["client_settings"] = ClientSettings;
  return j;
}

void from_json(const nlohmann::json& j, VideoGenerationTask& v) {
  v = {};
  readMember(j, "provider", v.Provider);
  readMember(j, "operation_type", v.OperationType);
  readMember(j, "video_from_prompt_params", v.FromPrompt);
  readMember(j, "video_from_ingredients_params", v.FromIngredients);
  readMember(j, "video_start_end_params", v.StartEnd);
  readMember(j, "client_settings", v.ClientSettings);
}

VideoGenerationService::VideoGenerationService(ImageApiService& api, ConfigProvider& config, JobManager& jobs,
                                               EventSink* app, UploadService* upload, Clock& clock)
    : api_(api), config_(config), jobs_(jobs), app_(app), upload_(upload), clock_(clock), finisher_(config, clock) {}

// Stop is requested before any wait, so polls watching shutdown_'s token can return. Coordinators
// are joined before pollers because their tasks are what start pollers.
VideoGenerationService::~VideoGenerationService() {
  shutdown_.request_stop();
  coordinators_.waitAll();
  pollers_.waitAll();
}

// Creates the output directory (mode 0755) from the current configuration.
Status VideoGenerationService::Initialize() { return makeDirectories(config_.GetOutputDirectory(), 0755); }

// Starts a fresh job with the current settings; the new job's ID is discarded and only success or
// failure is returned.
Status VideoGenerationService::ProcessVideoGenerationTasks(std::vector<VideoGenerationTask> tasks) {
  logPrintf("ProcessVideoGenerationTasks called with %d tasks", tasks.size());
  PICTAVO_TRY(startJob(toTaskItems(std::move(tasks)), nullptr));
  return ok();
}

// Replays a recorded run: a record that fails to decode ends the call before any job is started.
Result<std::string> VideoGenerationService::launchRecorded(const RecordedRun& run) {
  PICTAVO_TRY_ASSIGN(auto items, decodeRecords<VideoGenerationTask>(run.Records));
  return startJob(std::move(items), &run);
}

// A running job is refused before an empty batch is checked, so an empty batch during a running
// job reports "already in progress".
Result<std::string> VideoGenerationService::startJob(TaskItems items, const RecordedRun* recorded) {
  if (jobs_.IsJobRunning()) return fail("generation already in progress");
  if (items.empty()) return fail("no video generation tasks provided");
  // Only recorded runs carry resumption state; the pointer handed to StartJob refers to this local
  // and is valid just for that call.
  auto resumption = recorded != nullptr ? recorded->resumption() : std::nullopt;
  // A recorded job runs again as it first ran; a new one as the settings say now.
  RunChoices choices = recorded != nullptr && recorded->Choices
                           ? *recorded->Choices
                           : RunChoices{config_.GetOutputDirectory(), config_.GetVideoGeneratorSettings().Concurrent,
                                         config_.GetEmbedGenerationDetails()};
  logPrintf("Starting video job with %d items", items.size());
  auto job = jobs_.StartJob(job_type::VideoGeneration, std::move(items),
                          resumption ? &*resumption : nullptr, choices);
  if (!job) {
    logPrintf("Failed to start video job: %v", job.error());
    return std::unexpected(job.error());
  }
  logPrintf("Video job started with ID: %s", (*job)->ID);
  // The lambda holds its own shared_ptr to the job, so the job outlives this call; the ID is
  // returned without waiting for any task.
  coordinators_.start([this, job = *job] { executeGenerationJob(job); });
  logPrintf("Background video job started");
  return (*job)->ID;
}

Status VideoGenerationService::CancelVideoGeneration() { return jobs_.CancelCurrentJob(); }

Result<std::optional<JobPage>> VideoGenerationService::GetCurrentJob(std::optional<std::int64_t> offset,
                                                  std::optional<std::int64_t> limit,
                                                  std::optional<std::string> status) {
  return jobs_.ReadCurrentJob(offset, limit, std::move(status));
}

// Runs on a coordinator thread until every task of the job has passed through generateSingleTask
// or been stopped by cancellation.
void VideoGenerationService::executeGenerationJob(std::shared_ptr<Job> job) {
  // The job's own token: the engine's current one may already belong to a job started after this
  // one was cancelled.
  std::stop_token cancel = job->Cancellation;
  // Concurrency comes from the job's choices, so a replayed run keeps the concurrency it first ran
  // with.
  std::int64_t concurrent = job->Choices.Concurrency;
  logPrintf("Using max concurrent setting for video generation: %d", concurrent);
  // One details log and one sender serve all tasks of the job; both are passed by reference into
  // every worker.
  DetailsWriteLog detailsLog;
  JobSender sender(config_.GetRetrySettings(), concurrent, clock_, jobs_, *job);
  runJobTasks(*job, concurrent, cancel, jobs_, [&](const Task& task) {
    jobs_.TaskStarted(task);
    generateSingleTask(cancel, task, *job, sender, detailsLog);
  });
}

// Used only for logging; an OperationType without its matching params yields "unknown prompt".
std::string VideoGenerationService::extractPromptFromTask(const VideoGenerationTask& task) {
  if (task.OperationType == video_operation::FromPrompt && task.FromPrompt) return task.FromPrompt->Prompt;
  if (task.OperationType == video_operation::FromIngredients && task.FromIngredients) return task.FromIngredients->Prompt;
  if (task.OperationType == video_operation::StartEnd && task.StartEnd) return task.StartEnd->Prompt;
  return "unknown prompt";
}

// Validates before any upload. For example, four reference images fail at the count check, and a
// failure preparing the second image reports "image 2".
Result<nlohmann::json> VideoGenerationService::buildAPIRequest(const VideoGenerationTask& task) {
  const std::string& op = task.OperationType;
  if (op == video_operation::FromPrompt) {
    if (!task.FromPrompt) return fail("video_from_prompt_params required for generate_video_from_prompt operation");
    const auto& p = *task.FromPrompt;
    if (p.Prompt.empty()) return fail("prompt is required");
    nlohmann::json params = {{"prompt", p.Prompt}};
    setIfNotEmpty(params, "aspect_ratio", p.AspectRatio);
    if (p.Seed > 0) params["seed"] = p.Seed;
    return params;
  }
  if (op == video_operation::FromIngredients) {
    if (!task.FromIngredients)
      return fail("video_from_ingredients_params required for generate_video_from_ingredients operation");
    const auto& p = *task.FromIngredients;
    if (p.Prompt.empty()) return fail("prompt is required");
    if (p.ReferenceImages.empty()) return fail("at least one reference image is required");
    if (p.ReferenceImages.size() > 3) return fail("maximum 3 reference images allowed");
    nlohmann::json references = nlohmann::json::array();
    for (std::size_t i = 0; i < p.ReferenceImages.size(); ++i) {
      auto prepared = PrepareMediaForAPI(p.ReferenceImages[i], upload_);
      if (!prepared) return errorf("failed to prepare reference image %d: %v", i + 1, prepared.error());
      references.push_back(*prepared);
    }
    nlohmann::json params = {{"prompt", p.Prompt}, {"reference_images", references}};
    if (p.Seed > 0) params["seed"] = p.Seed;
    return params;
  }
  if (op == video_operation::StartEnd) {
    if (!task.StartEnd) return fail("video_start_end_params required for generate_video_start_end operation");
    const auto& p = *task.StartEnd;
    if (p.Prompt.empty()) return fail("prompt is required");
    if (p.StartImage.empty()) return fail("start_image is required");
    auto start = PrepareMediaForAPI(p.StartImage, upload_);
    if (!start) return errorf("failed to prepare start image: %v", start.error());
    // The start image is prepared before the end image; end_image is optional and omitted when
    // empty.
    nlohmann::json params = {{"start_image", *start}};
    if (!p.EndImage.empty()) {
      auto end = PrepareMediaForAPI(p.EndImage, upload_);
      if (!end) return errorf("failed to prepare end image: %v", end.error());
      params["end_image"] = *end;
    }
    params["prompt"] = p.Prompt;
    setIfNotEmpty(params, "aspect_ratio", p.AspectRatio);
    if (p.Seed > 0) params["seed"] = p.Seed;
    return params;
  }
  return errorf("unsupported video operation type: %s", op);
}

// The poller watches shutdown_'s token, not cancel, so cancelling a job only stops this wait,
// while the remote poll runs on until it finishes or the service is destroyed.
Result<std::string> VideoGenerationService::pollVideoWithCancellation(std::stop_token cancel,
                                                                      const std::string& operationID) {
  // The poll runs on a thread of its own that outlives a cancelled wait: its one-slot mailbox is
  // shared, so a late answer is dropped without blocking anyone.
  struct Mailbox {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<Result<std::string>> answer;
  };
  auto mailbox = std::make_shared<Mailbox>();
  pollers_.start([this, mailbox, operationID] {
    // An exception must still answer the waiting worker, or it would wait until cancelled.
    Result<std::string> answer = fail("video poll did not answer");
    try {
      answer = api_.PollVideoUntilComplete(operationID, shutdown_.get_token());
    } catch (...) {
      answer = errorf("video poll failed: %s", exceptionText(std::current_exception()));
      logPrintf("Video poll for operation %s threw: %v", operationID, answer.error());
    }
    std::lock_guard lock(mailbox->mutex);
    mailbox->answer = std::move(answer);
    mailbox->ready.notify_all();
  });
  std::unique_lock lock(mailbox->mutex);
  // wait returns false when cancel is requested before an answer arrives; the poller still holds
  // the mailbox through its shared_ptr, so its later write is harmless.
  if (!mailbox->ready.wait(lock, cancel, [&] { return mailbox->answer.has_value(); })) return fail("cancelled");
  return std::move(*mailbox->answer);
}

// On cancellation at any checkpoint the method only logs and returns without reporting progress;
// failures report Failed, and success reports Completed with the saved path.
void VideoGenerationService::generateSingleTask(std::stop_token cancel, const Task& task, const Job& job,
                                                JobSender& sender, DetailsWriteLog& detailsLog) {
  logPrintf("generateSingleTask started for: %s, index: %d", task.ID, task.TaskIndex);
  auto report = [&](const std::string& status, const std::string& error, const std::string& path) {
    jobs_.UpdateTaskProgress(task, status, error, path);
  };
  // Task data of any other type fails the task at once.
  const auto* data = dynamic_cast<const VideoGenerationTask*>(task.Data.get());
  if (data == nullptr) {
    logPrintf("Invalid video generation task data for task: %s", task.ID);
    return report(task_status::Failed, "invalid video generation task data", "");
  }
  logPrintf("Processing video prompt: %.50s... for task: %s, index: %d, provider: %s, operation: %s",
            extractPromptFromTask(*data), task.ID, task.TaskIndex, data->Provider, data->OperationType);
  // logPrintf returns void, so this returns from the void method after logging.
  if (cancel.stop_requested()) return logPrintf("Context cancelled before generation for task: %s", task.ID);

  // An operation an earlier run paid for is followed to its end; only one the service no longer
  // knows is started again.
  Result<std::string> video = fail("no video operation");
  bool followed = false;
  if (!task.OperationID.empty()) {
    logPrintf("Following video operation %s of an earlier run for task: %s", task.OperationID, task.ID);
    video = pollVideoWithCancellation(cancel, task.OperationID);
    // Only an unknown-operation error falls through to a fresh start; a success, a cancellation or
    // any other poll error, such as a network failure, keeps the earlier operation's outcome.
    followed = video || cancel.stop_requested() || !isUnknownOperation(video.error());
    if (!followed) logPrintf("Video operation %s is no longer known; starting task %s anew", task.OperationID, task.ID);
  }
  if (!followed) {
    auto params = buildAPIRequest(*data);
    if (!params) {
      std::string error = format("failed to build API request: %v", params.error());
      logPrintf("API request build failed for task %s: %s", task.ID, error);
      return report(task_status::Failed, error, "");
    }
    logPrintf("Initiating video generation for task: %s", task.ID);
    // The start call goes through the job's shared sender, built from the retry settings and the
    // job's concurrency.
    auto operation = sender.send(
        cancel, task, [&] { return api_.attemptVideoStart(data->Provider, data->OperationType, *params, cancel); });
    // Cancellation while queued to send is logged only, not reported as a failure.
    if (!operation && SendScheduler::cancelledWhileWaiting(operation.error()))
      return logPrintf("Context cancelled while waiting to send for task: %s", task.ID);
    if (!operation) {
      logPrintf("Video generation initiation failed for task %s: %s", task.ID, operation.error());
      return report(task_status::Failed, operation.error().text(), "");
    }
    logPrintf("Video generation initiated for task: %s, operation_id: %s", task.ID, *operation);
    // The operation ID is recorded before polling, so a later run can follow this operation
    // instead of starting another.
    jobs_.TaskOperationStarted(task, *operation);
    video = pollVideoWithCancellation(cancel, *operation);
  }
  if (!video) {
    // A poll error after cancellation is treated as cancellation, not as a task failure.
    if (cancel.stop_requested()) return logPrintf("Video generation cancelled for task: %s", task.ID);
    logPrintf("Video generation failed for task %s: %s", task.ID, video.error());
    return report(task_status::Failed, video.error().text(), "");
  }
  logPrintf("Video generated successfully for task: %s", task.ID);
  if (cancel.stop_requested()) return logPrintf("Context cancelled before saving for task: %s", task.ID);

  // The output folder and the embed choice come from the job's choices, not from the current
  // configuration.
  std::string outputDir = job.Choices.OutputFolder;
  logPrintf("Saving video with prefix: %s for task: %s", data->ClientSettings.FilenamePrefix, task.ID);
  // With its details before it takes its final name, which only ever holds the finished clip.
  auto saved = jobs_.SaveUnlessCancelled(cancel, [&] {
    return finisher_.saveVideo(*video, outputDir, data->ClientSettings.FilenamePrefix,
                               detailsOf(*data, task.TaskIndex, job.ID), job.ID, detailsLog, job.Choices.EmbedDetails);
  });
  // A save failure under cancellation is logged only; otherwise it fails the task with the save
  // error.
  if (!saved && cancel.stop_requested()) return logPrintf("Context cancelled before saving for task: %s", task.ID);
  if (!saved) {
    std::string error = format("failed to save video: %v", saved.error());
    logPrintf("Save failed for task %s: %s", task.ID, error);
    return report(task_status::Failed, error, "");
  }
  logPrintf("Video saved successfully: %s for task: %s", *saved, task.ID);
  report(task_status::Completed, "", *saved);
}

}  // namespace pictavo
