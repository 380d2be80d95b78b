#pragma once
// Text-to-image batches: one request per task to the generation service, the result saved under the
// task's file name, then optionally cropped to 16:9 or 9:16 and resized.
#include <cstdint>
#include <memory>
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
#include "platform/heap_optional.h"
#include "backend/job_sender.h"
#include "backend/result_details.h"
#include "backend/task_item.h"

namespace pictavo {

struct RecraftGenerateParams {
  std::string Prompt, NegativePrompt, AspectRatio, StyleID, ImageType, TransformModel;
  bool AvoidText = false;
  std::string OutputFormat;  // accepted, never sent on
};
void to_json(nlohmann::json& j, const RecraftGenerateParams& v);
void from_json(const nlohmann::json& j, RecraftGenerateParams& v);

struct GoogleGenerateParams {
  std::string Prompt;
  std::int64_t Seed = 0;
  std::string AspectRatio;
};
void to_json(nlohmann::json& j, const GoogleGenerateParams& v);
void from_json(const nlohmann::json& j, GoogleGenerateParams& v);

class ImageGenerationTask final : public MediaTaskItem {
 public:
  std::string Provider;  // "recraft" or "google_fx"
  // Most tasks are for the other provider; a batch keeps one record per task.
  HeapOptional<RecraftGenerateParams> RecraftParams;
  std::optional<GoogleGenerateParams> GoogleParams;

  nlohmann::json toJson() const override;
  std::string promptText() const override;
};
void from_json(const nlohmann::json& j, ImageGenerationTask& v);

class ImageGenerationService final : public JobLauncher {
 public:
  ImageGenerationService(ImageApiService& api, ConfigProvider& config, JobManager& jobs, EventSink* app,
                         ImageResizer& resizer, Clock& clock = systemClock());

  Status Initialize();
  // Told of every finished result; set once at start-up, before any job (null: nobody).
  void setResultObserver(ResultObserver* observer) { finisher_.setObserver(observer); }
  Status ProcessImageGenerationTasks(std::vector<ImageGenerationTask> tasks);
  Status CancelImageGeneration();
  // The current job with one page of its task records, copied under the engine's lock (see
  // JobManager::ReadCurrentJob): the page reads it while workers report. Null before the first job.
  Result<std::optional<JobPage>> GetCurrentJob(std::optional<std::int64_t> offset = std::nullopt,
                                               std::optional<std::int64_t> limit = std::nullopt,
                                               std::optional<std::string> status = std::nullopt);

  // JobLauncher
  bool busy() override { return jobs_.IsJobRunning(); }
  Result<std::string> launchRecorded(const RecordedRun& run) override;

  // Exposed for tests.
  static Result<nlohmann::json> buildAPIRequest(const ImageGenerationTask& task);
  static std::string extractPromptFromTask(const ImageGenerationTask& task);
  void waitForJobs() { coordinators_.waitAll(); }

 private:
  // `recorded`: the run of a recorded job (null for a new submission).
  Result<std::string> startJob(TaskItems items, const RecordedRun* recorded);
  void executeGenerationJob(std::shared_ptr<Job> job);
  void generateSingleTask(std::stop_token cancel, const Task& task, const Job& job, JobSender& sender,
                          DetailsWriteLog& log);

  ImageApiService& api_;
  ConfigProvider& config_;
  JobManager& jobs_;
  EventSink* app_;
  ImageResizer& resizer_;
  Clock& clock_;
  ResultFinisher finisher_;
  JobThreads coordinators_;
};

}  // namespace pictavo
