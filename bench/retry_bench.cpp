// A batch wider than the service allows: 300 image tasks at concurrency 25 against the stand-in
// limited to 50 requests a second, each answered after 250 ms (so the batch alone would send 100 a
// second). The limit allows the batch in 300 / 50 = 6 s. With retries on, every task should
// succeed in at most 1.15 x that with at most 10 % of the requests refused; with them off (the
// peer, today's behaviour) every refused request fails its task.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "backend/api_service.h"
#include "backend/config_manager.h"
#include "backend/event_service.h"
#include "backend/image_generation_service.h"
#include "backend/img_resizer.h"
#include "backend/job_manager.h"
#include "support/standin.h"
#include "support/test_support.h"

namespace {

using namespace pictavo;

constexpr int kTasks = 300;
constexpr int kConcurrent = 25;
constexpr int kRequestsPerSecond = 50;

class NoEvents final : public EventSink {
 public:
  void emit(const std::string&, const std::string&) override {}
};

void BM_RateLimitedBatch(benchmark::State& state) {
  const bool retries = state.range(0) != 0;
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", dir.path());
  auto config = std::move(ConfigManager::NewAt(dir.file("pictavo.config")).value());
  (void)config->UpdateAPIKey(testing::Standin::kApiKey);
  (void)config->SetOutputDirectory(dir.file("out"));
  auto settings = config->GetImageGeneratorSettings();
  settings.Concurrent = kConcurrent;
  (void)config->UpdateImageGeneratorSettings(settings);
  (void)config->UpdateRetrySettings({retries, 20, 300});

  std::vector<ImageGenerationTask> tasks;
  for (int i = 0; i < kTasks; ++i) {
    ImageGenerationTask t;
    t.Provider = "google_fx";
    t.GoogleParams = GoogleGenerateParams{"[delay:250ms] [size:64x36] busy service", 0, "IMAGE_ASPECT_RATIO_LANDSCAPE"};
    t.ClientSettings.FilenamePrefix = "limited-" + std::to_string(i);
    t.ClientSettings.TaskIndex = i;
    tasks.push_back(t);
  }

  double seconds = 0;
  std::int64_t succeeded = 0, failed = 0, requests = 0, refused = 0;
  for (auto _ : state) {
    // A fresh service each round: its allowance starts full, as for a user who starts a batch.
    testing::Standin standin({"--rate-limit", std::to_string(kRequestsPerSecond)});
    NoEvents sink;
    EventService events(&sink);
    JobManager jobs(&events, nullptr);
    ImageApiService api(*config, standin.url());
    ImageResizer resizer(90);
    ImageGenerationService service(api, *config, jobs, &sink, resizer);
    auto start = std::chrono::steady_clock::now();
    if (!service.ProcessImageGenerationTasks(tasks)) return state.SkipWithError("the job did not start");
    service.waitForJobs();
    double round = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(round);
    seconds += round;
    auto job = jobs.GetCurrentJob();
    succeeded += job->Statistics.SuccessTasks;
    failed += job->Statistics.FailedTasks;
    requests += standin.generationRequests();
    refused += standin.rateLimited();
  }
  const double rounds = static_cast<double>(state.iterations());
  const double allowed = static_cast<double>(kTasks) / kRequestsPerSecond;
  state.counters["succeeded"] = static_cast<double>(succeeded) / rounds;
  state.counters["failed"] = static_cast<double>(failed) / rounds;
  state.counters["requests"] = static_cast<double>(requests) / rounds;
  state.counters["refused_pct"] = requests > 0 ? 100.0 * static_cast<double>(refused) / static_cast<double>(requests) : 0;
  state.counters["x_allowed_time"] = seconds / rounds / allowed;
}
BENCHMARK(BM_RateLimitedBatch)->ArgName("retries")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
