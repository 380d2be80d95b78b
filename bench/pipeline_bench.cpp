// Pipeline overhead: 1,000 generation tasks against the stand-in answering after 20 ms, at
// concurrency 25. The ideal is tasks x latency / concurrency = 0.8 s; the figure is how close the
// whole road (job engine, worker pool, HTTP, decoding, saving, events) comes to it, without and
// with the job journal recording the job.
#include <cstdio>
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "backend/api_service.h"
#include "backend/config_manager.h"
#include "backend/event_service.h"
#include "backend/image_generation_service.h"
#include "backend/img_resizer.h"
#include "backend/job_journal.h"
#include "backend/job_manager.h"
#include "support/standin.h"
#include "support/test_support.h"

namespace {

using namespace pictavo;

long statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name)) return std::stol(line.substr(std::string(name).size()));
  return 0;
}

class CountingSink final : public EventSink {
 public:
  void emit(const std::string&, const std::string&) override { ++events; }
  std::atomic<long> events{0};
};

// Runs the 1,000 tasks; with `journal`, the engine records them in a journal beside the settings
// file, as the program does.
void runPipeline(benchmark::State& state, bool journal) {
  constexpr int kTasks = 1000;
  constexpr int kConcurrent = 25;
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", dir.path());
  testing::Standin standin;
  auto config = std::move(ConfigManager::NewAt(dir.file("pictavo.config")).value());
  (void)config->UpdateAPIKey(testing::Standin::kApiKey);
  (void)config->SetOutputDirectory(dir.file("out"));
  auto settings = config->GetImageGeneratorSettings();
  settings.Concurrent = kConcurrent;
  (void)config->UpdateImageGeneratorSettings(settings);
  CountingSink sink;
  EventService events(&sink);
  std::unique_ptr<JobJournal> recorder;
  if (journal) {
    recorder = JobJournal::open(dir.file("pictavo.db"));
    if (!recorder->enabled()) return state.SkipWithError("the journal is off");
  }
  JobManager jobs(&events, nullptr, systemClock(), recorder.get());
  ImageApiService api(*config, standin.url());
  ImageResizer resizer(90);
  ImageGenerationService service(api, *config, jobs, &sink, resizer);

  // Each job's results get names of their own, as the page stamps every name: a job never saves
  // over the results of the one before.
  auto tasksOfJob = [](int job) {
    std::vector<ImageGenerationTask> tasks;
    for (int i = 0; i < kTasks; ++i) {
      ImageGenerationTask t;
      t.Provider = "google_fx";
      t.GoogleParams = GoogleGenerateParams{"[delay:20ms] [size:64x36] bench", 0, "IMAGE_ASPECT_RATIO_LANDSCAPE"};
      t.ClientSettings.FilenamePrefix = "bench-" + std::to_string(job) + "-" + std::to_string(i);
      t.ClientSettings.TaskIndex = i;
      tasks.push_back(t);
    }
    return tasks;
  };
  int job = 0;

  // Benchmarks run before this one leave memory the allocator keeps and idle libvips workers, so
  // the process's peak memory is reset here and what was there before is reported beside it.
  if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
  const long threadsBefore = statusField("Threads:");
  const long rssBefore = statusField("VmRSS:");
  long peakThreads = 0;
  double flushSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ImageGenerationTask> tasks = tasksOfJob(job++);
    state.ResumeTiming();
    std::atomic<bool> sampling{true};
    std::jthread sampler([&] {
      while (sampling) {
        peakThreads = std::max(peakThreads, statusField("Threads:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto start = std::chrono::steady_clock::now();
    if (!service.ProcessImageGenerationTasks(tasks)) state.SkipWithError("the job did not start");
    service.waitForJobs();
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sampling = false;
    state.SetIterationTime(seconds);
    if (jobs.GetCurrentJob()->Statistics.SuccessTasks != kTasks) state.SkipWithError("tasks failed");
    if (recorder) {
      // The last changes are written after the job ends; they are waited for here, untimed, so
      // that each job starts with the journal idle and the journal is seen to hold the job.
      auto flushStart = std::chrono::steady_clock::now();
      recorder->flush();
      flushSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - flushStart).count();
      auto recorded = recorder->listJobs(1);
      if (!recorded || recorded->empty() || recorded->front().SucceededTasks != kTasks)
        state.SkipWithError("the journal does not hold the job");
    }
  }
  double ideal = kTasks * 0.020 / kConcurrent;
  state.counters["ideal_s"] = ideal;
  state.counters["threads_before"] = static_cast<double>(threadsBefore);
  state.counters["peak_threads"] = static_cast<double>(peakThreads);
  state.counters["rss_before_MiB"] = static_cast<double>(rssBefore) / 1024.0;
  state.counters["peak_rss_MiB"] = static_cast<double>(statusField("VmHWM:")) / 1024.0;
  if (recorder) state.counters["flush_after_ms"] = flushSeconds * 1000.0 / static_cast<double>(state.iterations());
}

// The journal is meant to cost the job at most 2 %: a difference this small is lost in this
// machine's drift unless both run several times, best with --benchmark_enable_random_interleaving.
// The CPU time is the whole process's (all threads), which drifts much less than the wall time.
constexpr int kPipelineRepetitions = 8;

void BM_PipelineOverhead(benchmark::State& state) { runPipeline(state, false); }
BENCHMARK(BM_PipelineOverhead)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(kPipelineRepetitions);

void BM_PipelineWithJournal(benchmark::State& state) { runPipeline(state, true); }
BENCHMARK(BM_PipelineWithJournal)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(kPipelineRepetitions);

}  // namespace

namespace {

constexpr const char* kBarePrompt = "[delay:20ms] [size:64x36] bench";

// Runs `exchange` 1,000 times from 25 threads and records the wall time of each round.
template <class Exchange>
void runBareRounds(benchmark::State& state, Exchange exchange) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 25; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 40; ++i) exchange();
      });
    threads.clear();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// The same 1,000 requests from 25 threads with nothing else around them: what the HTTP exchange
// and the stand-in cost on their own. Each POST goes out on a connection of its own, so the library
// can never send it twice.
void BM_BareRequests(benchmark::State& state) {
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", dir.path());
  testing::Standin standin;
  auto config = std::move(ConfigManager::NewAt(dir.file("pictavo.config")).value());
  (void)config->UpdateAPIKey(testing::Standin::kApiKey);
  ImageApiService api(*config, standin.url());
  std::atomic<long> failed{0};
  runBareRounds(state, [&] {
    if (!api.GenerateImage("google_fx", {{"prompt", kBarePrompt}})) ++failed;
  });
  if (failed > 0) state.SkipWithError("requests failed");
}
BENCHMARK(BM_BareRequests)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Peer: the same exchanges on kept-alive connections, as POSTs went before they got connections
// of their own (a connection the server closed meanwhile made libcurl send the request again).
// The difference to BM_BareRequests is what one-send-per-attempt costs.
void BM_BareRequestsOnKeptAliveConnections(benchmark::State& state) {
  testing::Standin standin;
  HttpRequest request;
  request.method = "POST";
  request.url = standin.url() + "/api/v2/images";
  request.timeout = std::chrono::seconds(120);
  request.headers = {{"Content-Type", "application/json"}, {"X-API-Key", testing::Standin::kApiKey}};
  request.body = nlohmann::json{{"provider", "google_fx"}, {"operation", "generate"}, {"parameters", {{"prompt", kBarePrompt}}}}.dump();
  request.reuseConnection = true;
  std::atomic<long> failed{0};
  runBareRounds(state, [&] {
    auto response = HttpClient::shared().send(request);
    if (!response || response->status != 200) ++failed;
  });
  if (failed > 0) state.SkipWithError("requests failed");
}
BENCHMARK(BM_BareRequestsOnKeptAliveConnections)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
