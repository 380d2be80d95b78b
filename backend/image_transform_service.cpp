/*
 * Runs image-to-image batches with the same job flow as generation: startJob fixes the choices and
 * starts a coordinator thread, executeProcessingJob shares one sender and details log across
 * tasks, and processSingleTask sends, shapes and saves each result. Task records can hold
 * transform, upscale or remove-background parameters, and all of them survive the JSON round trip.
 * Only the "transform" operation is actually processed. Each source image is prepared once before
 * the request, which may be retried. The service also looks up grid images by ID in the media
 * catalog.
 */
#include "backend/image_transform_service.h"

#include "backend/media_utils.h"
#include "platform/json.h"
#include "platform/log.h"

namespace pictavo {
namespace {

// input_image, strength and prompt are always written; the other strings only when non-empty, and
// avoid_text only when true.
nlohmann::json toJson(const RecraftTransformParams& v) {
  nlohmann::json j = {{"input_image", v.InputImage}, {"strength", v.Strength}, {"prompt", v.Prompt}};
  setIfNotEmpty(j, "negative_prompt", v.NegativePrompt);
  setIfNotEmpty(j, "style_id", v.StyleID);
  setIfNotEmpty(j, "image_type", v.ImageType);
  setIfNotEmpty(j, "transform_model", v.TransformModel);
  if (v.AvoidText) j["avoid_text"] = true;
  setIfNotEmpty(j, "output_format", v.OutputFormat);
  return j;
}

// The source file name comes from the input image. Upscale and remove-background tasks get only
// the provider, index and job ID.
GenerationDetails detailsOf(const ImageProcessingTask& task, std::int64_t taskIndex, const std::string& jobID) {
  GenerationDetails d;
  d.provider = task.Provider;
  d.taskIndex = taskIndex;
  d.jobId = jobID;
  if (task.RecraftTransform) {
    d.prompt = task.RecraftTransform->Prompt;
    d.negativePrompt = task.RecraftTransform->NegativePrompt;
    d.sourceFile = sourceFileName(task.RecraftTransform->InputImage);
  } else if (task.GoogleTransform) {
    d.prompt = task.GoogleTransform->Prompt;
    d.sourceFile = sourceFileName(task.GoogleTransform->InputImage);
  }
  return d;
}

}  // namespace

// Each reader resets first, so members that readMember leaves untouched keep their defaults, not
// earlier values.
void from_json(const nlohmann::json& j, RecraftTransformParams& v) {
  v = {};
  readMember(j, "input_image", v.InputImage);
  readMember(j, "strength", v.Strength);
  readMember(j, "prompt", v.Prompt);
  readMember(j, "negative_prompt", v.NegativePrompt);
  readMember(j, "style_id", v.StyleID);
  readMember(j, "image_type", v.ImageType);
  readMember(j, "transform_model", v.TransformModel);
  readMember(j, "avoid_text", v.AvoidText);
  readMember(j, "output_format", v.OutputFormat);
}
void from_json(const nlohmann::json& j, RecraftUpscaleParams& v) {
  v = {};
  readMember(j, "input_image", v.InputImage);
  readMember(j, "output_format", v.OutputFormat);
}
void from_json(const nlohmann::json& j, RecraftRemoveBackgroundParams& v) {
  v = {};
  readMember(j, "input_image", v.InputImage);
  readMember(j, "return_vector", v.ReturnVector);
  readMember(j, "output_format", v.OutputFormat);
}
void from_json(const nlohmann::json& j, GoogleTransformParams& v) {
  v = {};
  readMember(j, "input_image", v.InputImage);
  readMember(j, "prompt", v.Prompt);
}

// When there is no prompt block, the operation string stands in, so every task has some text to
// show.
std::string ImageProcessingTask::promptText() const {
  if (RecraftTransform) return RecraftTransform->Prompt;
  if (GoogleTransform) return GoogleTransform->Prompt;
  return Operation;
}

// Only the parameter blocks that are present are written, each under its own key.
nlohmann::json ImageProcessingTask::toJson() const {
  nlohmann::json j = {{"provider", Provider}, {"operation", Operation}};
  // The namespace qualification is needed because the member toJson would otherwise hide the free
  // helper inside this method.
  if (RecraftTransform) j["recraft_transform_params"] = pictavo::toJson(*RecraftTransform);
  if (RecraftUpscale) {
    nlohmann::json u = {{"input_image", RecraftUpscale->InputImage}};
    setIfNotEmpty(u, "output_format", RecraftUpscale->OutputFormat);
    j["recraft_upscale_params"] = u;
  }
  if (RecraftRemoveBackground) {
    nlohmann::json r = {{"input_image", RecraftRemoveBackground->InputImage}};
    // return_vector is written only when true, matching how a missing key reads back as the
    // default.
    if (RecraftRemoveBackground->ReturnVector) r["return_vector"] = true;
    setIfNotEmpty(r, "output_format", RecraftRemoveBackground->OutputFormat);
    j["recraft_remove_background_params"] = r;
  }
  // Both Google keys are always written, even when empty.
  if (GoogleTransform)
    j["google_transform_params"] = {{"input_image", GoogleTransform->InputImage}, {"prompt", GoogleTransform->Prompt}};
  j["client_settings"] = ClientSettings;
  return j;
}

void from_json(const nlohmann::json& j, ImageProcessingTask& v) {
  v = {};
  readMember(j, "provider", v.Provider);
  readMember(j, "operation", v.Operation);
  readMember(j, "recraft_transform_params", v.RecraftTransform);
  readMember(j, "recraft_upscale_params", v.RecraftUpscale);
  readMember(j, "recraft_remove_background_params", v.RecraftRemoveBackground);
  readMember(j, "google_transform_params", v.GoogleTransform);
  readMember(j, "client_settings", v.ClientSettings);
}

ImageTransformService::ImageTransformService(ImageApiService& api, ConfigProvider& config, MediaCatalog& files,
                                             JobManager& jobs, EventSink* app, ImageResizer& resizer,
                                             UploadService* upload, Clock& clock)
    : api_(api),
      config_(config),
      files_(files),
      jobs_(jobs),
      app_(app),
      resizer_(resizer),
      upload_(upload),
      clock_(clock),
      finisher_(config, clock) {}

Status ImageTransformService::ProcessImageTasks(std::vector<ImageProcessingTask> tasks) {
  PICTAVO_TRY(startJob(toTaskItems(std::move(tasks)), nullptr));
  return ok();
}

Result<std::string> ImageTransformService::launchRecorded(const RecordedRun& run) {
  PICTAVO_TRY_ASSIGN(auto items, decodeRecords<ImageProcessingTask>(run.Records));
  return startJob(std::move(items), &run);
}

Result<std::string> ImageTransformService::startJob(TaskItems items, const RecordedRun* recorded) {
  // Same check order as generation: a running job is reported before an empty list.
  if (jobs_.IsJobRunning()) return fail("processing already in progress");
  if (items.empty()) return fail("no processing tasks provided");
  auto resumption = recorded != nullptr ? recorded->resumption() : std::nullopt;
  // A recorded job runs again as it first ran; a new one as the settings say now.
  RunChoices choices = recorded != nullptr && recorded->Choices
                           ? *recorded->Choices
                           : RunChoices{config_.GetOutputDirectory(), config_.GetImageTransformSettings().Concurrent,
                                         config_.GetEmbedGenerationDetails()};
  // Unlike the generation path, a failure to start is returned as is, without its own log line.
  PICTAVO_TRY_ASSIGN(auto job, jobs_.StartJob(job_type::ImageProcessing, std::move(items),
                                              resumption ? &*resumption : nullptr, choices));
  // The thread's copy of the shared pointer keeps the job alive after this function returns.
  coordinators_.start([this, job] { executeProcessingJob(job); });
  return job->ID;
}

Status ImageTransformService::CancelImageProcessing() { return jobs_.CancelCurrentJob(); }

Result<std::optional<JobPage>> ImageTransformService::GetCurrentJob(std::optional<std::int64_t> offset,
                                                  std::optional<std::int64_t> limit,
                                                  std::optional<std::string> status) {
  return jobs_.ReadCurrentJob(offset, limit, std::move(status));
}

// The full media list is fetched and scanned on every call. The first entry with a matching ID
// wins, and a listing error is wrapped with context.
Result<std::string> ImageTransformService::GetImagePathFromId(const std::string& id) {
  auto media = files_.GetMedia();
  if (!media) return errorf("failed to get images: %v", media.error());
  for (const auto& file : *media)
    if (file.ID == id) return file.Path;
  return errorf("image with ID %s not found", id);
}

// Returns the file's contents as a data URI string, not a path.
Result<std::string> ImageTransformService::LoadImageFromPath(const std::string& path) { return LoadImageAsDataURI(path); }

// Returns the catalog path for the ID, the same result as GetImagePathFromId.
Result<std::string> ImageTransformService::LoadImageFromGrid(const std::string& id) { return GetImagePathFromId(id); }

void ImageTransformService::executeProcessingJob(std::shared_ptr<Job> job) {
  // The job's own token: the engine's current one may already belong to a job started after this
  // one was cancelled.
  std::stop_token cancel = job->Cancellation;
  // Concurrency is taken from the job's fixed choices so recorded runs keep their original value.
  std::int64_t concurrent = job->Choices.Concurrency;
  logPrintf("Using max concurrent setting for image processing: %d", concurrent);
  DetailsWriteLog detailsLog;
  // A single sender is shared by all of this job's tasks and is built from the retry settings read
  // when the job begins.
  JobSender sender(config_.GetRetrySettings(), concurrent, clock_, jobs_, *job);
  runJobTasks(*job, concurrent, cancel, jobs_, [&](const Task& task) {
    jobs_.TaskStarted(task);
    processSingleTask(cancel, task, *job, sender, detailsLog);
  });
}

Result<nlohmann::json> ImageTransformService::buildTransformParameters(const ImageProcessingTask& task) {
  // Errors from preparing the input are prefixed so the task's failure text says which step
  // failed.
  auto prepare = [&](const std::string& media) -> Result<std::string> {
    auto prepared = PrepareMediaForAPI(media, upload_);
    if (!prepared) return errorf("failed to prepare input image: %v", prepared.error());
    return prepared;
  };
  if (task.Provider == "recraft") {
    if (!task.RecraftTransform) return fail("recraft transform parameters required for recraft provider");
    const auto& p = *task.RecraftTransform;
    // An empty input is rejected before any preparation or upload is attempted.
    if (p.InputImage.empty()) return fail("input_image is required");
    PICTAVO_TRY_ASSIGN(std::string image, prepare(p.InputImage));
    // The prompt and strength are always sent, even when empty or zero, and avoid_text is always
    // sent. output_format is never sent.
    nlohmann::json params = {{"input_image", image}, {"prompt", p.Prompt}, {"strength", p.Strength}};
    setIfNotEmpty(params, "negative_prompt", p.NegativePrompt);
    setIfNotEmpty(params, "style_id", p.StyleID);
    setIfNotEmpty(params, "image_type", p.ImageType);
    setIfNotEmpty(params, "transform_model", p.TransformModel);
    params["avoid_text"] = p.AvoidText;
    return params;
  }
  if (task.Provider == "google_fx") {
    if (!task.GoogleTransform) return fail("google transform parameters required for google provider");
    const auto& p = *task.GoogleTransform;
    if (p.InputImage.empty()) return fail("input_image is required");
    PICTAVO_TRY_ASSIGN(std::string image, prepare(p.InputImage));
    // Google transforms send only the prepared image and the prompt.
    return nlohmann::json{{"input_image", image}, {"prompt", p.Prompt}};
  }
  return errorf("unsupported provider for transform: %s", task.Provider);
}

Result<std::string> ImageTransformService::processTransform(std::stop_token cancel, const Task& task,
                                                             const ImageProcessingTask& data, JobSender& sender) {
  // Any other operation, including upscale and remove-background records, fails here with its name
  // in the message.
  if (data.Operation != "transform") return errorf("unsupported processing operation: %s", data.Operation);
  // The source is uploaded once; only the transform request itself is sent again.
  PICTAVO_TRY_ASSIGN(auto params, buildTransformParameters(data));
  // The parameters, including the prepared image, are built before the sender runs, so retries
  // repeat only the request.
  return sender.send(cancel, task, [&] { return api_.attemptImage(data.Provider, "transform", params); });
}

void ImageTransformService::processSingleTask(std::stop_token cancel, const Task& task, const Job& job,
                                              JobSender& sender, DetailsWriteLog& detailsLog) {
  logPrintf("processSingleTask started for: %s, index: %d", task.ID, task.TaskIndex);
  auto report = [&](const std::string& status, const std::string& error, const std::string& path) {
    jobs_.UpdateTaskProgress(task, status, error, path);
  };
  const auto* data = dynamic_cast<const ImageProcessingTask*>(task.Data.get());
  if (data == nullptr) return report(task_status::Failed, "invalid processing task data", "");
  // Cancelled tasks return silently, without a failure report.
  if (cancel.stop_requested()) return;

  auto image = processTransform(cancel, task, *data, sender);
  // A cancellation while waiting for a send slot is not a failure.
  if (!image && SendScheduler::cancelledWhileWaiting(image.error())) return;
  if (!image) return report(task_status::Failed, format("processing failed: %v", image.error()), "");
  if (cancel.stop_requested()) return;

  const auto& settings = data->ClientSettings;
  // The crop follows the picture's own orientation. Cropped, resized and given its details before it
  // is saved: the final name only ever holds the finished result.
  ImageShaping shaping;
  // Here the crop follows the result's own orientation, not a requested ratio as in generation.
  if (settings.AspectRatioCorrectionEnabled) shaping.crop = CropTarget::OwnOrientation;
  if (settings.ImgResizeEnabled && settings.ResizeHeight > 0) shaping.targetHeight = settings.ResizeHeight;
  auto saved = jobs_.SaveUnlessCancelled(cancel, [&] {
    return finisher_.saveImage(*image, job.Choices.OutputFolder, settings.FilenamePrefix, resizer_, shaping,
                               detailsOf(*data, task.TaskIndex, job.ID), job.ID, detailsLog, job.Choices.EmbedDetails);
  });
  // A save failure during cancellation counts as a cancellation.
  if (!saved && cancel.stop_requested()) return;
  if (!saved) return report(task_status::Failed, format("failed to save processed image: %v", saved.error()), "");
  const std::string& path = *saved;
  logPrintf("Image processed successfully with %s: %s for task: %s", data->Provider, path, task.ID);
  // Only a completed task reports a path.
  report(task_status::Completed, "", path);
}

}  // namespace pictavo
