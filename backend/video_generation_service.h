#pragma once
// Video batches: each task starts an operation on the generation service, waits for it while staying
// cancellable, and saves the video under the task's file name.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backend/api_service.h"
#include "backend/batch_runner.h"
#include "backend/config_provider.h"
#include "backend/job_launcher.h"
#include "backend/job_manager.h"
#include "backend/job_sender.h"
#include "backend/result_details.h"
#include "backend/task_item.h"
#include "backend/upload_service.h"

namespace pictavo {

namespace video_operation {
inline constexpr const char* FromPrompt = "generate_video_from_prompt";
inline constexpr const char* FromIngredients = "generate_video_from_ingredients";
inline constexpr const char* StartEnd = "generate_video_start_end";
}  // namespace video_operation

struct GoogleVideoFromPromptParams {
  std::string Prompt, AspectRatio;
  std::int64_t Seed = 0;
};
struct GoogleVideoFromIngredientsParams {
  std::string Prompt;
  std::vector<std::string> ReferenceImages;
  std::int64_t Seed = 0;
};
struct GoogleVideoStartEndParams {
  std::string Prompt, StartImage, EndImage, AspectRatio;
  std::int64_t Seed = 0;
};

class VideoGenerationTask final : public MediaTaskItem {
 public:
  std::string Provider;
  std::string OperationType;
  std::optional<GoogleVideoFromPromptParams> FromPrompt;
  std::optional<GoogleVideoFromIngredientsParams> FromIngredients;
  std::optional<GoogleVideoStartEndParams> StartEnd;

  nlohmann::json toJson() const override;
  std::string promptText() const override;
};
void from_json(const nlohmann::json& j, VideoGenerationTask& v);

class VideoGenerationService final : public JobLauncher {
 public:
  VideoGenerationService(ImageApiService& api, ConfigProvider& config, JobManager& jobs, EventSink* app,
                         UploadService* upload, Clock& clock = systemClock());

  ~VideoGenerationService();  // stops the polls still running and waits for them

  Status Initialize();
  // Told of every finished result; set once at start-up, before any job (null: nobody).
  void setResultObserver(ResultObserver* observer) { finisher_.setObserver(observer); }
  Status ProcessVideoGenerationTasks(std::vector<VideoGenerationTask> tasks);
  Status CancelVideoGeneration();

  // JobLauncher
  bool busy() override { return jobs_.IsJobRunning(); }
  Result<std::string> launchRecorded(const RecordedRun& run) override;
  // The current job with one page of its task records, copied under the engine's lock (see
  // JobManager::ReadCurrentJob): the page reads it while workers report. Null before the first job.
  Result<std::optional<JobPage>> GetCurrentJob(std::optional<std::int64_t> offset = std::nullopt,
                                               std::optional<std::int64_t> limit = std::nullopt,
                                               std::optional<std::string> status = std::nullopt);

  Result<nlohmann::json> buildAPIRequest(const VideoGenerationTask& task);
  static std::string extractPromptFromTask(const VideoGenerationTask& task);
  void waitForJobs() { coordinators_.waitAll(); }

 private:
  // `recorded`: the run of a recorded job (null for a new submission).
  Result<std::string> startJob(TaskItems items, const RecordedRun* recorded);
  void executeGenerationJob(std::shared_ptr<Job> job);
  void generateSingleTask(std::stop_token cancel, const Task& task, const Job& job, JobSender& sender,
                          DetailsWriteLog& log);
  Result<std::string> pollVideoWithCancellation(std::stop_token cancel, const std::string& operationID);

  ImageApiService& api_;
  ConfigProvider& config_;
  JobManager& jobs_;
  EventSink* app_;
  UploadService* upload_;
  Clock& clock_;
  ResultFinisher finisher_;
  std::stop_source shutdown_;
  JobThreads pollers_;  // declared after shutdown_: they use it until joined
  JobThreads coordinators_;
};

}  // namespace pictavo
