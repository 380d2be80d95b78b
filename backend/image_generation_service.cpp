/*
 * Runs text-to-image batches: it turns task records to and from JSON, starts at most one job at a
 * time through the job manager, and generates each task on background threads. New submissions and
 * recorded runs both pass through startJob. startJob refuses while a job runs or when there are no
 * items, fixes the run's choices, and gives the job to a coordinator thread. executeGenerationJob
 * shares one sender and one details log across all of the job's tasks. generateSingleTask builds
 * the provider request, sends it, and saves the shaped result before reporting. The job's own
 * cancellation token is checked between stages, so a cancelled task returns without being marked
 * failed.
 */
#include "backend/image_generation_service.h"

#include "backend/media_utils.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/log.h"

namespace pictavo {
// ---- records --------------------------------------------------------------------------------

void to_json(nlohmann::json& j, const RecraftGenerateParams& v) {
  // The prompt is always written, other strings only when non-empty, and avoid_text only when
  // true. For example, {AvoidText=false, StyleID=""} serializes to just {"prompt": ...}, and
  // from_json reads that back to the same defaults.
  j = {{"prompt", v.Prompt}};
  setIfNotEmpty(j, "negative_prompt", v.NegativePrompt);
  setIfNotEmpty(j, "aspect_ratio", v.AspectRatio);
  setIfNotEmpty(j, "style_id", v.StyleID);
  setIfNotEmpty(j, "image_type", v.ImageType);
  setIfNotEmpty(j, "transform_model", v.TransformModel);
  if (v.AvoidText) j["avoid_text"] = true;
  setIfNotEmpty(j, "output_format", v.OutputFormat);
}

void from_json(const nlohmann::json& j, RecraftGenerateParams& v) {
  // Resetting first means any member that readMember leaves untouched keeps its default, not a
  // value from an earlier read into the same object.
  v = {};
  readMember(j, "prompt", v.Prompt);
  readMember(j, "negative_prompt", v.NegativePrompt);
  readMember(j, "aspect_ratio", v.AspectRatio);
  readMember(j, "style_id", v.StyleID);
  readMember(j, "image_type", v.ImageType);
  readMember(j, "transform_model", v.TransformModel);
  readMember(j, "avoid_text", v.AvoidText);
  readMember(j, "output_format", v.OutputFormat);
}

void to_json(nlohmann::json& j, const GoogleGenerateParams& v) {
  j = {{"prompt", v.Prompt}};
  // A seed of 0 means "no seed", so it is left out, and reading the record back yields 0 again.
  if (v.Seed != 0) j["seed"] = v.Seed;
  setIfNotEmpty(j, "aspect_ratio", v.AspectRatio);
}

void from_json(const nlohmann::json& j, GoogleGenerateParams& v) {
  v = {};
  readMember(j, "prompt", v.Prompt);
  readMember(j, "seed", v.Seed);
  readMember(j, "aspect_ratio", v.AspectRatio);
}

nlohmann::json ImageGenerationTask::toJson() const {
  nlohmann::json j = {{"provider", Provider}};
  // Only the parameter blocks that are present are written, so a round trip keeps whichever of the
  // two the task had.
  if (RecraftParams) j["recraft_params"] = *RecraftParams;
  if (GoogleParams) j["google_params"] = *GoogleParams;
  j["client_settings"] = ClientSettings;
  return j;
}

std::string ImageGenerationTask::promptText() const {
  // Recraft wins if both blocks are set; with neither, the result is an empty string.
  return RecraftParams ? RecraftParams->Prompt : GoogleParams ? GoogleParams->Prompt : "";
}

void from_json(const nlohmann::json& j, ImageGenerationTask& v) {
  v = {};
  readMember(j, "provider", v.Provider);
  readMember(j, "recraft_params", v.RecraftParams);
  readMember(j, "google_params", v.GoogleParams);
  readMember(j, "client_settings", v.ClientSettings);
}

namespace {

// Builds the metadata saved with the image from the first present block, Recraft before Google, so
// a task with both records only the Recraft prompt and ratio.
GenerationDetails detailsOf(const ImageGenerationTask& task, std::int64_t taskIndex, const std::string& jobID) {
  GenerationDetails d;
  d.provider = task.Provider;
  d.taskIndex = taskIndex;
  d.jobId = jobID;
  if (task.RecraftParams) {
    d.prompt = task.RecraftParams->Prompt;
    d.negativePrompt = task.RecraftParams->NegativePrompt;
    d.aspectRatio = task.RecraftParams->AspectRatio;
  } else if (task.GoogleParams) {
    d.prompt = task.GoogleParams->Prompt;
    d.aspectRatio = task.GoogleParams->AspectRatio;
    // Zero is "no seed": the request then carried none.
    if (task.GoogleParams->Seed != 0) d.seed = task.GoogleParams->Seed;
  }
  return d;
}

// The crop follows the ratio the request asked for; none for other ratios.
ImageShaping shapingOf(const ImageGenerationTask& task) {
  const auto& settings = task.ClientSettings;
  ImageShaping shaping;
  if (settings.AspectRatioCorrectionEnabled) {
    // Unlike promptText and detailsOf, this looks at the Google ratio first. For example, "16:9"
    // gives Landscape169, "9:16" gives Portrait916, and any other value such as "1:1" gives no
    // crop.
    std::string ratio = task.GoogleParams    ? task.GoogleParams->AspectRatio
                        : task.RecraftParams ? task.RecraftParams->AspectRatio
                                             : "";
    if (ratio == "IMAGE_ASPECT_RATIO_LANDSCAPE" || ratio == "16:9") shaping.crop = CropTarget::Landscape169;
    else if (ratio == "IMAGE_ASPECT_RATIO_PORTRAIT" || ratio == "9:16") shaping.crop = CropTarget::Portrait916;
  }
  // Both conditions are needed: with resizing enabled but ResizeHeight 0, targetHeight stays unset
  // and the image keeps its height.
  if (settings.ImgResizeEnabled && settings.ResizeHeight > 0) shaping.targetHeight = settings.ResizeHeight;
  return shaping;
}

}  // namespace

// ---- service --------------------------------------------------------------------------------

ImageGenerationService::ImageGenerationService(ImageApiService& api, ConfigProvider& config, JobManager& jobs,
                                               EventSink* app, ImageResizer& resizer, Clock& clock)
    : api_(api), config_(config), jobs_(jobs), app_(app), resizer_(resizer), clock_(clock), finisher_(config, clock) {}

// Creates the configured output directory, mode 0755, before any job saves into it.
Status ImageGenerationService::Initialize() { return makeDirectories(config_.GetOutputDirectory(), 0755); }

Status ImageGenerationService::ProcessImageGenerationTasks(std::vector<ImageGenerationTask> tasks) {
  logPrintf("ProcessImageGenerationTasks called with %d tasks", tasks.size());
  // The new job's ID is dropped here; callers of this entry point see only success or failure.
  PICTAVO_TRY(startJob(toTaskItems(std::move(tasks)), nullptr));
  return ok();
}

Result<std::string> ImageGenerationService::launchRecorded(const RecordedRun& run) {
  // A record that fails to decode returns its error before the running-job and empty checks in
  // startJob.
  PICTAVO_TRY_ASSIGN(auto items, decodeRecords<ImageGenerationTask>(run.Records));
  return startJob(std::move(items), &run);
}

Result<std::string> ImageGenerationService::startJob(TaskItems items, const RecordedRun* recorded) {
  // The running check comes first, so an empty submission made during a job gets "already in
  // progress", not "no tasks".
  if (jobs_.IsJobRunning()) return fail("generation already in progress");
  if (items.empty()) return fail("no image generation tasks provided");
  // Only recorded runs can resume; a new submission always starts from its first task.
  auto resumption = recorded != nullptr ? recorded->resumption() : std::nullopt;
  // A recorded job runs again as it first ran; a new one as the settings say now.
  RunChoices choices = recorded != nullptr && recorded->Choices
                           ? *recorded->Choices
                           : RunChoices{config_.GetOutputDirectory(), config_.GetImageGeneratorSettings().Concurrent,
                                         config_.GetEmbedGenerationDetails()};
  logPrintf("Starting job with %d items", items.size());
  // The pointer refers to the local optional, which stays alive for the whole StartJob call.
  auto job = jobs_.StartJob(job_type::ImageGeneration, std::move(items),
                          resumption ? &*resumption : nullptr, choices);
  if (!job) {
    logPrintf("Failed to start job: %v", job.error());
    return std::unexpected(job.error());
  }
  logPrintf("Job started with ID: %s", (*job)->ID);
  // The thread holds its own copy of the shared job pointer, so the job outlives this function
  // returning.
  coordinators_.start([this, job = *job] { executeGenerationJob(job); });
  logPrintf("Background job started");
  return (*job)->ID;
}

Status ImageGenerationService::CancelImageGeneration() { return jobs_.CancelCurrentJob(); }

Result<std::optional<JobPage>> ImageGenerationService::GetCurrentJob(std::optional<std::int64_t> offset,
                                                  std::optional<std::int64_t> limit,
                                                  std::optional<std::string> status) {
  // Offset, limit and status filtering are all left to the job manager.
  return jobs_.ReadCurrentJob(offset, limit, std::move(status));
}

void ImageGenerationService::executeGenerationJob(std::shared_ptr<Job> job) {
  // The job's own token: the engine's current one may already belong to a job started after this
  // one was cancelled.
  std::stop_token cancel = job->Cancellation;
  // Concurrency comes from the job's fixed choices, not the live settings, so a recorded run keeps
  // the value it first ran with.
  std::int64_t concurrent = job->Choices.Concurrency;
  logPrintf("Using max concurrent setting: %d", concurrent);
  // One details log and one sender serve every task of this job, and both are passed by reference
  // into each task call.
  DetailsWriteLog detailsLog;
  JobSender sender(config_.GetRetrySettings(), concurrent, clock_, jobs_, *job);
  // The lambda captures these locals by reference, so every task call must finish before this
  // function returns.
  runJobTasks(*job, concurrent, cancel, jobs_, [&](const Task& task) {
    // The task is marked started before any work, so the cancellation returns in
    // generateSingleTask leave it in that state instead of failed.
    jobs_.TaskStarted(task);
    generateSingleTask(cancel, task, *job, sender, detailsLog);
  });
}

// The prompt is returned only when the provider matches its parameter block; otherwise the result
// is "unknown prompt". It is used for logging.
std::string ImageGenerationService::extractPromptFromTask(const ImageGenerationTask& task) {
  if (task.Provider == "recraft" && task.RecraftParams) return task.RecraftParams->Prompt;
  if (task.Provider == "google_fx" && task.GoogleParams) return task.GoogleParams->Prompt;
  return "unknown prompt";
}

Result<nlohmann::json> ImageGenerationService::buildAPIRequest(const ImageGenerationTask& task) {
  // Serializing can throw, for example dump() on a string that is not valid UTF-8. The exception
  // is caught so a logging problem never stops the task.
  try {
    logPrintf("Processing task: %s", task.toJson().dump());
  } catch (const std::exception& e) {
    logPrintf("Failed to marshal task for logging: %v", e.what());
  }
  // Unlike to_json, this always sends avoid_text (even false) and never sends output_format.
  if (task.Provider == "recraft") {
    if (!task.RecraftParams) return fail("recraft parameters required for recraft provider");
    const auto& p = *task.RecraftParams;
    if (p.Prompt.empty()) return fail("prompt is required");
    nlohmann::json params = {{"prompt", p.Prompt}};
    setIfNotEmpty(params, "negative_prompt", p.NegativePrompt);
    setIfNotEmpty(params, "aspect_ratio", p.AspectRatio);
    setIfNotEmpty(params, "style_id", p.StyleID);
    setIfNotEmpty(params, "image_type", p.ImageType);
    setIfNotEmpty(params, "transform_model", p.TransformModel);
    params["avoid_text"] = p.AvoidText;
    return params;
  }
  if (task.Provider == "google_fx") {
    if (!task.GoogleParams) return fail("google parameters required for google provider");
    const auto& p = *task.GoogleParams;
    if (p.Prompt.empty()) return fail("prompt is required");
    nlohmann::json params = {{"prompt", p.Prompt}};
    if (p.Seed != 0) params["seed"] = p.Seed;
    setIfNotEmpty(params, "aspect_ratio", p.AspectRatio);
    return params;
  }
  // Any other provider string, including an empty one, is rejected.
  return errorf("unsupported provider: %s", task.Provider);
}

void ImageGenerationService::generateSingleTask(std::stop_token cancel, const Task& task, const Job& job,
                                                JobSender& sender, DetailsWriteLog& detailsLog) {
  logPrintf("generateSingleTask started for: %s, index: %d", task.ID, task.TaskIndex);
  auto report = [&](const std::string& status, const std::string& error, const std::string& path) {
    jobs_.UpdateTaskProgress(task, status, error, path);
  };
  // The cast yields null when Data holds another task type or nothing; either case is reported as
  // failed.
  const auto* data = dynamic_cast<const ImageGenerationTask*>(task.Data.get());
  if (data == nullptr) {
    logPrintf("Invalid image generation task data for task: %s", task.ID);
    return report(task_status::Failed, "invalid image generation task data", "");
  }
  logPrintf("Processing prompt: %.50s... for task: %s, index: %d, provider: %s", extractPromptFromTask(*data), task.ID,
            task.TaskIndex, data->Provider);
  // A cancellation here returns without reporting, so the task is not counted as failed.
  if (cancel.stop_requested()) return logPrintf("Context cancelled before generation for task: %s", task.ID);

  logPrintf("Calling ImageApiService.GenerateImage for task: %s", task.ID);
  auto params = buildAPIRequest(*data);
  if (!params) {
    std::string error = format("failed to build API request: %v", params.error());
    logPrintf("API request build failed for task %s: %s", task.ID, error);
    return report(task_status::Failed, error, "");
  }
  // The sender wraps the attempt using the retry settings it was built with, and calls the lambda
  // once per attempt.
  auto image = sender.send(cancel, task, [&] { return api_.attemptImage(data->Provider, "generate", *params); });
  // A cancellation while waiting for a send slot is only logged, not reported as a failure.
  if (!image && SendScheduler::cancelledWhileWaiting(image.error()))
    return logPrintf("Context cancelled while waiting to send for task: %s", task.ID);
  if (!image) {
    logPrintf("Generation failed for task %s: %s", task.ID, image.error());
    return report(task_status::Failed, image.error().text(), "");
  }
  logPrintf("Image generated successfully for task: %s", task.ID);
  // The image exists but is not saved yet; after cancellation it is dropped.
  if (cancel.stop_requested()) return logPrintf("Context cancelled before saving for task: %s", task.ID);

  const auto& settings = data->ClientSettings;
  std::string outputDir = job.Choices.OutputFolder;
  logPrintf("Saving image with prefix: %s for task: %s", settings.FilenamePrefix, task.ID);
  // Cropped, resized and given its details before it is saved: the final name only ever holds the
  // finished result, so a resume never takes a half-done file for done.
  auto saved = jobs_.SaveUnlessCancelled(cancel, [&] {
    // The shaping and the details are built inside the save callback, from the task data and the
    // job's ID.
    return finisher_.saveImage(*image, outputDir, settings.FilenamePrefix, resizer_, shapingOf(*data),
                               detailsOf(*data, task.TaskIndex, job.ID), job.ID, detailsLog, job.Choices.EmbedDetails);
  });
  // A failed save that happens alongside cancellation is treated as a cancellation, not an error.
  if (!saved && cancel.stop_requested()) return logPrintf("Context cancelled before saving for task: %s", task.ID);
  if (!saved) {
    std::string error = format("failed to save image: %v", saved.error());
    logPrintf("Save failed for task %s: %s", task.ID, error);
    return report(task_status::Failed, error, "");
  }
  const std::string& path = *saved;
  logPrintf("Image saved successfully: %s for task: %s", path, task.ID);
  // A path is reported only on completion; every failure report carries an empty path.
  report(task_status::Completed, "", path);
}

}  // namespace pictavo
