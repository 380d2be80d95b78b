// Recording a job's start: the engine holds its lock while the journal writes the job and every
// task, so a large batch's first request waits for it. Target: a 10,000-task job in under 100 ms;
// 1,000 tasks is the size of the pipeline benchmark's job.
// Resuming a job: the history looks for each unfinished task's result already saved before it sends
// the rest. Target: a 2,000-task job with 1,000 2K results present answers in under 200 ms with
// every check done.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "backend/config_manager.h"
#include "backend/image_generation_service.h"
#include "backend/job.h"
#include "backend/job_history_service.h"
#include "backend/job_journal.h"
#include "backend/job_launcher.h"
#include "platform/image.h"
#include "platform/sqlite.h"
#include "support/test_support.h"

namespace {

using namespace pictavo;

constexpr int kStartTasks = 10000;

// 200 characters, as a detailed prompt typed or pasted in the page; each task's differs.
std::string benchPrompt(int i) {
  std::string prompt = "A quiet harbour town at dawn, fishing boats resting on glassy water, warm light on "
                       "pastel houses, gulls over the pier, soft mist, film photograph, 35 mm, shot " +
                       std::to_string(i) + " of the series ";
  prompt.resize(200, '.');
  return prompt;
}

// A text-to-image job of `tasks` pending tasks, each as the page submits one.
Job imageJob(int tasks) {
  Job job;
  job.Type = job_type::ImageGeneration;
  job.Status = job_status::Running;
  job.Statistics.StartTime = std::chrono::system_clock::now();
  job.Statistics.TotalTasks = tasks;
  for (int i = 0; i < tasks; ++i) {
    auto item = std::make_shared<ImageGenerationTask>();
    item->Provider = "google_fx";
    item->GoogleParams = GoogleGenerateParams{benchPrompt(i), 1000 + i, "IMAGE_ASPECT_RATIO_LANDSCAPE"};
    item->ClientSettings = ClientTaskSettings{.ImgResizeEnabled = true,
                                              .ResizeHeight = 1080,
                                              .AspectRatioCorrectionEnabled = true,
                                              .FilenamePrefix = "harbour-" + std::to_string(i),
                                              .TaskIndex = i};
    auto task = std::make_shared<Task>();
    task->ID = "bench-" + std::to_string(i);
    task->Status = task_status::Pending;
    task->TaskIndex = i;
    task->Data = std::move(item);
    job.Tasks.push_back(std::move(task));
  }
  return job;
}

// One journal for all iterations, as in the program: each iteration records the same tasks under a
// new job id (the journal keys tasks by job and position, not by task id), so the file grows by one
// job each time.
void BM_JournalRecordJobStart(benchmark::State& state) {
  const auto tasks = static_cast<int>(state.range(0));
  testing::TempDir dir;
  auto journal = JobJournal::open(dir.file("pictavo.db"));
  if (!journal->enabled()) return state.SkipWithError("the journal is off");
  Job job = imageJob(tasks);
  int n = 0;
  for (auto _ : state) {
    job.ID = "job-" + std::to_string(++n);
    if (auto recorded = journal->jobStarted(job); !recorded) return state.SkipWithError(recorded.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_JournalRecordJobStart)->Arg(1000)->Arg(kStartTasks)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3);

// The journal's cost of a job's status changes, beside the pipeline: a 1,000-task job (started
// untimed) whose tasks are each taken up and finished, 200 changes at a time as the journal's thread
// gathers them in 100 ms at 1,000 tasks a second, written by flush(), checkpoints included. One
// journal for all iterations, as in the program.
void BM_JournalTaskChanges(benchmark::State& state) {
  constexpr int kTasks = 1000;
  constexpr int kGroup = 100;
  testing::TempDir dir;
  auto journal = JobJournal::open(dir.file("pictavo.db"));
  if (!journal->enabled()) return state.SkipWithError("the journal is off");
  Job job = imageJob(kTasks);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    job.ID = "job-" + std::to_string(++n);
    if (auto recorded = journal->jobStarted(job); !recorded) return state.SkipWithError(recorded.error().text().c_str());
    journal->flush();
    state.ResumeTiming();
    for (int first = 0; first < kTasks; first += kGroup) {
      for (int p = first; p < first + kGroup; ++p) journal->taskChanged({job.ID, p, task_status::Processing, "", ""});
      for (int p = first; p < first + kGroup; ++p)
        journal->taskChanged({job.ID, p, task_status::Completed, "", "/out/harbour-" + std::to_string(p) + ".png"});
      journal->flush();
    }
  }
  state.SetItemsProcessed(state.iterations() * kTasks * 2);
}
BENCHMARK(BM_JournalTaskChanges)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);

// Peer: the same rows, built the same way, each INSERT a transaction of its own (SQLite's default
// when no transaction is open), on the same schema with the same full sync: what one commit per row
// would cost.
void BM_JournalRowPerTransaction(benchmark::State& state) {
  testing::TempDir dir;
  JobJournal::open(dir.file("pictavo.db")).reset();  // the schema
  auto db = sqlite::Database::open(dir.file("pictavo.db"));
  if (!db) return state.SkipWithError(db.error().text().c_str());
  auto insertJob = db->prepare("INSERT INTO jobs (id, type, status, started_at, total_tasks) VALUES (?1, ?2, ?3, ?4, ?5)");
  auto insertTask = db->prepare("INSERT INTO tasks (job_seq, position, task_index, filename_prefix, record, "
                                "status, prompt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!insertJob || !insertTask) return state.SkipWithError("cannot prepare the inserts");
  Job job = imageJob(kStartTasks);
  int n = 0;
  auto text = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  for (auto _ : state) {
    job.ID = "job-" + std::to_string(++n);
    Status done = [&]() -> Status {
      PICTAVO_TRY(insertJob->bindAll(job.ID, job.Type, job_status::Running, std::int64_t{0},
                                     static_cast<std::int64_t>(job.Tasks.size())));
      PICTAVO_TRY(insertJob->run());
      std::int64_t seq = db->lastInsertRowid();
      for (std::size_t i = 0; i < job.Tasks.size(); ++i) {
        const Task& task = *job.Tasks[i];
        const auto& media = static_cast<const MediaTaskItem&>(*task.Data);
        PICTAVO_TRY(insertTask->bindAll(seq, static_cast<std::int64_t>(i), task.TaskIndex, media.ClientSettings.FilenamePrefix,
                                        text(task.Data->toJson()), task.Status, task.Data->promptText()));
        PICTAVO_TRY(insertTask->run());
      }
      return ok();
    }();
    if (!done) return state.SkipWithError(done.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kStartTasks);
}
BENCHMARK(BM_JournalRowPerTransaction)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// Answers at once, sending nothing: the benchmark times the history's own work.
class NullLauncher final : public JobLauncher {
 public:
  bool busy() override { return false; }
  Result<std::string> launchRecorded(const RecordedRun& run) override { return run.JobID; }
};

constexpr int kResumeTasks = 2000;
constexpr int kResultsPresent = 1000;

// A 2048 x 2048 PNG: a flat field with a band of detail, so that 1,000 copies stay small on disk.
std::string largePNG() {
  constexpr int side = 2048;
  std::string pixels(static_cast<std::size_t>(side) * side * 3, '\x60');
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < side * 3; ++x) pixels[static_cast<std::size_t>(y) * side * 3 + x] = static_cast<char>((x * 7) ^ (y * 13));
  auto image = Image::fromPixels(side, side, 3, pixels);
  if (!image) return "";
  auto png = image->encodePNG();
  return png ? *png : "";
}

// The folder of results that every iteration finds: the first 1,000 tasks' files, saved after the
// job started.
struct ResumeFixture {
  testing::TempDir dir;
  std::unique_ptr<ConfigManager> config;
  Clock::TimePoint startedAt = std::chrono::system_clock::now() - std::chrono::hours(1);
  std::string error;

  ResumeFixture() {
    auto made = ConfigManager::NewAt(dir.file("pictavo.config"));
    if (!made) {
      error = made.error().text();
      return;
    }
    config = std::move(*made);
    std::string out = dir.file("out");
    std::filesystem::create_directories(out);
    if (auto set = config->SetOutputDirectory(out); !set) error = set.error().text();
    std::string png = largePNG();
    if (png.empty()) error = "cannot make the results";
    for (int i = 0; i < kResultsPresent && error.empty(); ++i) dir.write("out/harbour-" + std::to_string(i) + ".png", png);
  }
};

// Each iteration: a 2,000-task job left running by a process that is gone, resumed from the history.
void BM_JournalResumeChecksResults(benchmark::State& state) {
  ResumeFixture fixture;
  if (!fixture.error.empty()) return state.SkipWithError(fixture.error.c_str());
  std::string db = fixture.dir.file("pictavo.db");
  auto journal = JobJournal::open(db);
  if (!journal->enabled()) return state.SkipWithError("the journal is off");
  NullLauncher launcher;
  JobHistoryService history(journal.get(), fixture.config.get());
  history.setLauncher(job_type::ImageGeneration, &launcher);
  Job job = imageJob(kResumeTasks);
  job.Statistics.StartTime = fixture.startedAt;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    job.ID = "resume-" + std::to_string(++n);
    {
      auto gone = JobJournal::open(db);
      if (auto recorded = gone->jobStarted(job); !recorded) return state.SkipWithError(recorded.error().text().c_str());
    }
    state.ResumeTiming();
    auto resumed = history.ResumeJob(job.ID);
    if (!resumed) return state.SkipWithError(resumed.error().text().c_str());
    if (resumed->at("skipped") != kResultsPresent) return state.SkipWithError("the results were not all found");
  }
  state.SetItemsProcessed(state.iterations() * kResumeTasks);
}
BENCHMARK(BM_JournalResumeChecksResults)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

// Peer: what decoding each present result whole cost per file, as the check did before (100 of
// them; the 1,000 of the resume above take ten times as long).
void BM_JournalResumeDecodePeer(benchmark::State& state) {
  ResumeFixture fixture;
  if (!fixture.error.empty()) return state.SkipWithError(fixture.error.c_str());
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      auto decoded = Image::decodeFile(fixture.dir.file("out/harbour-" + std::to_string(i) + ".png"), ImageFormat::PNG);
      if (!decoded) return state.SkipWithError(decoded.error().text().c_str());
      benchmark::DoNotOptimize(decoded->width());
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_JournalResumeDecodePeer)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

}  // namespace
