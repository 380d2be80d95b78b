#pragma once
// Image-to-image batches: each task sends an input picture and a prompt to the generation service's
// transform operation, saves the result, and optionally crops it to its own orientation and resizes it.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backend/api_service.h"
#include "backend/batch_runner.h"
#include "backend/config_provider.h"
#include "backend/img_resizer.h"
#include "backend/job_launcher.h"
#include "backend/job_manager.h"
#include "backend/job_sender.h"
#include "backend/media_file.h"
#include "backend/result_details.h"
#include "backend/task_item.h"
#include "backend/upload_service.h"

namespace pictavo {

struct RecraftTransformParams {
  std::string InputImage;
  double Strength = 0;
  std::string Prompt, NegativePrompt, StyleID, ImageType, TransformModel;
  bool AvoidText = false;
  std::string OutputFormat;  // accepted, never sent on
};
struct RecraftUpscaleParams {
  std::string InputImage, OutputFormat;
};
struct RecraftRemoveBackgroundParams {
  std::string InputImage;
  bool ReturnVector = false;
  std::string OutputFormat;
};
struct GoogleTransformParams {
  std::string InputImage, Prompt;
};

class ImageProcessingTask final : public MediaTaskItem {
 public:
  std::string Provider;
  std::string Operation;
  std::optional<RecraftTransformParams> RecraftTransform;
  std::optional<RecraftUpscaleParams> RecraftUpscale;
  std::optional<RecraftRemoveBackgroundParams> RecraftRemoveBackground;
  std::optional<GoogleTransformParams> GoogleTransform;

  nlohmann::json toJson() const override;
  std::string promptText() const override;
};
void from_json(const nlohmann::json& j, ImageProcessingTask& v);

class ImageTransformService final : public JobLauncher {
 public:
  ImageTransformService(ImageApiService& api, ConfigProvider& config, MediaCatalog& files, JobManager& jobs,
                        EventSink* app, ImageResizer& resizer, UploadService* upload, Clock& clock = systemClock());

  // Told of every finished result; set once at start-up, before any job (null: nobody).
  void setResultObserver(ResultObserver* observer) { finisher_.setObserver(observer); }

  Status ProcessImageTasks(std::vector<ImageProcessingTask> tasks);
  Status CancelImageProcessing();

  // JobLauncher
  bool busy() override { return jobs_.IsJobRunning(); }
  Result<std::string> launchRecorded(const RecordedRun& run) override;
  // The current job with one page of its task records, copied under the engine's lock (see
  // JobManager::ReadCurrentJob): the page reads it while workers report. Null before the first job.
  Result<std::optional<JobPage>> GetCurrentJob(std::optional<std::int64_t> offset = std::nullopt,
                                               std::optional<std::int64_t> limit = std::nullopt,
                                               std::optional<std::string> status = std::nullopt);
  Result<std::string> GetImagePathFromId(const std::string& id);
  Result<std::string> LoadImageFromPath(const std::string& path);
  Result<std::string> LoadImageFromGrid(const std::string& id);

  Result<nlohmann::json> buildTransformParameters(const ImageProcessingTask& task);
  void waitForJobs() { coordinators_.waitAll(); }

 private:
  // `recorded`: the run of a recorded job (null for a new submission).
  Result<std::string> startJob(TaskItems items, const RecordedRun* recorded);
  void executeProcessingJob(std::shared_ptr<Job> job);
  void processSingleTask(std::stop_token cancel, const Task& task, const Job& job, JobSender& sender,
                         DetailsWriteLog& log);
  Result<std::string> processTransform(std::stop_token cancel, const Task& task, const ImageProcessingTask& data,
                                       JobSender& sender);

  ImageApiService& api_;
  ConfigProvider& config_;
  MediaCatalog& files_;
  JobManager& jobs_;
  EventSink* app_;
  ImageResizer& resizer_;
  UploadService* upload_;
  Clock& clock_;
  ResultFinisher finisher_;
  JobThreads coordinators_;
};

}  // namespace pictavo
