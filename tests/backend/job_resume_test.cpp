// Resume, retry and run again: a recorded job run through the real image pipeline against the
// stand-in, from the history service and from the localhost API.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "backend/event_service.h"
#include "backend/http_server.h"
#include "backend/image_generation_service.h"
#include "backend/img_resizer.h"
#include "backend/job_history_service.h"
#include "backend/job_journal.h"
#include "backend/job_manager.h"
#include "backend/result_files.h"
#include "backend/generation_details.h"
#include "backend/video_generation_service.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/image.h"
#include "remote_fixture.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::RecordingSink;

// Builds a 4x4 three-channel image of one colour and encodes it as PNG; this is the "whole" result
// file the tests plant, and it gives an empty string only after an EXPECT has already failed.
std::string wholePNG() {
  auto image = Image::fromPixels(4, 4, 3, std::string(4 * 4 * 3, '\x40'));
  EXPECT_TRUE(image);
  auto png = image->encodePNG();
  EXPECT_TRUE(png);
  return png ? *png : "";
}

// A job "job-r" of image tasks r0 .. r4 recorded as the engine records one, that was running when
// the program ended: r0 completed, r1 being sent, the rest pending. `prompts` replace the default
// ones ("p<i> [size:64x36]") by position.
class ResumeTest : public testing::RemoteTest {
 protected:
  // Results of every job in these tests go to "out" under the temporary directory, which out() and
  // writeOut() address.
  ResumeTest() { EXPECT_TRUE(config_->SetOutputDirectory(dir_.file("out"))); }

  // Records the job through a journal of its own that closes at the end of the inner block, then
  // opens a fresh one as a restarted program would, so interruptedAtOpen() sees a job left
  // Running. A map entry such as {3, "..."} replaces only that task's prompt.
  void recordInterruptedJob(std::map<std::size_t, std::string> prompts = {}) {
    // Ten seconds back, so files the test writes now count as possibly this run's, while a file
    // dated an hour back does not.
    startedAt_ = systemClock().now() - 10s;
    Job job;
    job.ID = "job-r";
    job.Type = job_type::ImageGeneration;
    job.Status = job_status::Running;
    job.Statistics.StartTime = startedAt_;
    for (std::size_t i = 0; i < 5; ++i) {
      auto record = std::make_shared<ImageGenerationTask>();
      record->Provider = "google_fx";
      std::string prompt = prompts.contains(i) ? prompts[i] : "p" + std::to_string(i) + " [size:64x36]";
      record->GoogleParams = GoogleGenerateParams{prompt, 0, "IMAGE_ASPECT_RATIO_LANDSCAPE"};
      record->ClientSettings.FilenamePrefix = "r" + std::to_string(i);
      record->ClientSettings.TaskIndex = static_cast<std::int64_t>(i);
      // Each task gets the id "job-r-<i>", starts Pending and carries its index i, so the
      // journal's task rows follow the order of job.Tasks.
      auto task = std::make_shared<Task>(Task{"job-r-" + std::to_string(i), task_status::Pending, record, "", "",
                                              static_cast<std::int64_t>(i)});
      job.Tasks.push_back(task);
    }
    {
      // After these calls r0 is completed with its file, r1 is processing and r2 to r4 were never
      // touched: four unfinished tasks, as the first test checks.
      auto journal = JobJournal::open(dbPath());
      ASSERT_TRUE(journal->jobStarted(job));
      journal->taskChanged({"job-r", 0, task_status::Processing, "", ""});
      journal->taskChanged({"job-r", 0, task_status::Completed, "", out("r0.png")});
      journal->taskChanged({"job-r", 1, task_status::Processing, "", ""});
    }
    openJournal();
  }

  // Order matters: the manager takes the journal, the image service takes the manager, and the
  // history service can start image jobs only once the image service is registered as its
  // launcher. Members are destroyed in reverse order of declaration, so the journal outlives
  // everything that uses it.
  void openJournal() {
    journal_ = JobJournal::open(dbPath());
    ASSERT_TRUE(journal_->enabled());
    jobs_ = std::make_unique<JobManager>(&events_, nullptr, systemClock(), journal_.get());
    images_ = std::make_unique<ImageGenerationService>(api_, *config_, *jobs_, &sink_, resizer_);
    history_ = std::make_unique<JobHistoryService>(journal_.get(), config_.get());
    history_->setLauncher(job_type::ImageGeneration, images_.get());
  }

  std::string dbPath() const { return dir_.file("pictavo.db"); }
  std::string out(const std::string& name) const { return dir_.file("out/" + name); }
  void writeOut(const std::string& name, const std::string& bytes) {
    fs::create_directories(dir_.file("out"));
    dir_.write("out/" + name, bytes);
  }
  // Number of image POSTs the service behind standin_ has seen since its last reset, or 0 if that
  // route has had none.
  std::int64_t imageRequests() { return standin_.stats()["requests"].value("POST /api/v2/images", 0); }
  // Flushes first so that changes the services have queued reach the file before it is read. A
  // failed read records a test failure and returns an empty detail.
  JournalJobDetail job(const std::string& id) {
    journal_->flush();
    auto detail = journal_->getJob(id);
    EXPECT_TRUE(detail) << (detail ? "" : detail.error().text());
    return detail ? *detail : JournalJobDetail{};
  }
  // One entry per task, with the recorded error appended when there is one, e.g. "failed:
  // refused".
  std::vector<std::string> statuses(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& t : job(id).Tasks) out.push_back(t.Status + (t.Error.empty() ? "" : ": " + t.Error));
    return out;
  }

  Clock::TimePoint startedAt_{};
  RecordingSink sink_;
  // Declared after sink_ so that the sink exists before the event service is built over it.
  EventService events_{&sink_};
  // Built from config_ and standin_ of the fixture base, which are constructed before these
  // members.
  ImageApiService api_{*config_, standin_.url()};
  ImageResizer resizer_{90};
  std::unique_ptr<JobJournal> journal_;
  std::unique_ptr<JobManager> jobs_;
  std::unique_ptr<ImageGenerationService> images_;
  std::unique_ptr<JobHistoryService> history_;
};

// Trace: r0 is done; r1 has a whole file and is skipped; r2's file is cut in half, r3 has none,
// and r4's file predates the job, so those three are sent again.
TEST_F(ResumeTest, ResumeSendsOnlyTasksWithoutAWholeResultUnderTheSameJob) {
  recordInterruptedJob();
  ASSERT_EQ(journal_->interruptedAtOpen().size(), 1u);
  EXPECT_EQ(journal_->interruptedAtOpen()[0].UnfinishedTasks, 4);
  std::string png = wholePNG();
  writeOut("r1.png", png);                        // saved just before the end: not paid for twice
  writeOut("r2.png", png.substr(0, png.size() / 2));  // cut short: sent again
  writeOut("r4.png", png);                        // an older file of the same name: not this job's
  // Backdating puts r4.png an hour before startedAt_, which is only ten seconds back, so the file
  // is not taken as a result of this job.
  fs::last_write_time(out("r4.png"), fs::file_time_type::clock::now() - 1h);

  auto resumed = history_->ResumeJob("job-r");
  ASSERT_TRUE(resumed) << resumed.error().text();
  // tasks 3 counts r2, r3 and r4; skipped 1 counts r1, which is marked completed with its existing
  // file.
  EXPECT_EQ(*resumed, (nlohmann::json{{"success", true}, {"job_id", "job-r"}, {"tasks", 3}, {"skipped", 1}}));
  images_->waitForJobs();

  EXPECT_EQ(imageRequests(), 3) << "r2, r3 and r4 only";
  auto detail = job("job-r");
  EXPECT_EQ(detail.Job.Status, job_status::Completed);
  EXPECT_EQ(statuses("job-r"), std::vector<std::string>(5, "completed"));
  EXPECT_EQ(detail.Tasks[1].FilePath, out("r1.png"));
  EXPECT_EQ(detail.Tasks[2].FilePath, out("r2.png"));
  // The resumed request rewrote r2.png whole, so the half file no longer blocks it.
  EXPECT_EQ(findWholeResult(dir_.file("out"), "r2", ResultKind::Image, startedAt_), out("r2.png"));
  EXPECT_EQ(detail.Tasks[3].Attempts, 1);
  EXPECT_EQ(detail.Tasks[0].Attempts, 1) << "a completed task is left alone";

  events_.waitIdle();
  auto events = sink_.events();
  // The first task in the resumed job's event is job-r-2, because r0 was already completed and r1
  // was skipped before anything was sent.
  auto started = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "job_started"; });
  ASSERT_NE(started, events.end());
  const auto& data = started->payload();
  EXPECT_EQ(data.at("job_id"), "job-r") << "the resumed job sends its events under its own id";
  EXPECT_EQ(data.at("job").at("tasks").at(0).at("id"), "job-r-2");

  // With all five tasks completed, a second resume is refused as NothingToRun instead of starting
  // an empty job.
  auto again = history_->ResumeJob("job-r");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "nothing to resume: job job-r has no unfinished tasks");
  EXPECT_EQ(JobHistoryService::refusalOf(again.error()), JobHistoryService::Refusal::NothingToRun);
}

// All four unfinished tasks have whole files, so every one is skipped and the job completes
// without a run. That is why no job is left running.
TEST_F(ResumeTest, AJobWhoseUnfinishedTasksAreAllSavedCompletesWithoutARequest) {
  recordInterruptedJob();
  for (int i = 1; i <= 4; ++i) writeOut("r" + std::to_string(i) + ".png", wholePNG());
  auto resumed = history_->ResumeJob("job-r");
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(resumed->at("tasks"), 0);
  EXPECT_EQ(resumed->at("skipped"), 4);
  EXPECT_EQ(imageRequests(), 0);
  EXPECT_EQ(job("job-r").Job.Status, job_status::Completed);
  EXPECT_FALSE(jobs_->IsJobRunning());
}

TEST_F(ResumeTest, RetryRunsTheFailedTasksAndRunAgainMakesANewJob) {
  // The test expects the [status:400] prompt to make r3 fail, leaving one failed task after the
  // resume.
  recordInterruptedJob({{3, "p3 [size:64x36] [status:400]"}});
  ASSERT_TRUE(history_->ResumeJob("job-r"));
  images_->waitForJobs();
  EXPECT_EQ(job("job-r").Job.FailedTasks, 1);
  // Discard applies only to an interrupted job. This one ended Completed, even with a failed task,
  // so the request is refused.
  auto nothing = history_->DiscardJob("job-r");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text(), "nothing to discard: job job-r is completed, not interrupted");

  // Resetting clears the request counts, so imageRequests() below counts only what the retry
  // sends.
  standin_.reset();
  auto retried = history_->RetryFailed("job-r");
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(*retried, (nlohmann::json{{"success", true}, {"job_id", "job-r"}, {"tasks", 1}}));
  images_->waitForJobs();
  EXPECT_EQ(imageRequests(), 1);
  // Only r3 is sent again, so its attempts go from 1 to 2 while the other tasks keep their single
  // attempt.
  EXPECT_EQ(job("job-r").Tasks[3].Attempts, 2);
  EXPECT_EQ(job("job-r").Job.Status, job_status::Completed);

  standin_.reset();
  // Read before RunAgain so the test can show afterwards that the new run did not overwrite
  // r1.png.
  const std::string firstRun = readFile(out("r1.png")).value();
  // RunAgain copies all five tasks, as first submitted, into a new job with a new id. r3 keeps its
  // failing prompt, so four of the five succeed.
  auto again = history_->RunAgain("job-r");
  ASSERT_TRUE(again) << again.error().text();
  std::string newID = again->at("job_id");
  EXPECT_NE(newID, "job-r");
  EXPECT_EQ(again->at("tasks"), 5);
  images_->waitForJobs();
  EXPECT_EQ(imageRequests(), 5);
  auto copy = job(newID);
  EXPECT_EQ(copy.Job.SucceededTasks, 4);
  EXPECT_EQ(copy.Tasks[3].Prompt, "p3 [size:64x36] [status:400]") << "the tasks as first submitted";
  // The first run's results stay: the new run saves under names of its own.
  EXPECT_EQ(copy.Tasks[1].FilenamePrefix, "r1-run2");
  EXPECT_EQ(copy.Tasks[1].FilePath, out("r1-run2.png"));
  EXPECT_EQ(readFile(out("r1.png")).value(), firstRun);
  EXPECT_EQ(journal_->listJobs(1)->at(0).ID, newID) << "newest first";
  standin_.reset();
  auto third = history_->RunAgain("job-r");
  ASSERT_TRUE(third) << third.error().text();
  images_->waitForJobs();
  EXPECT_EQ(job(third->at("job_id")).Tasks[0].FilePath, out("r0-run3.png"));
}

// Discard gives up the four unfinished tasks as cancelled and leaves r0 completed. It removes the
// job from listInterrupted, yet a later resume still runs those four tasks.
TEST_F(ResumeTest, DiscardGivesUpAnInterruptedJobThatCanStillBeResumed) {
  recordInterruptedJob();
  ASSERT_EQ(journal_->listInterrupted()->size(), 1u);
  ASSERT_TRUE(history_->DiscardJob("job-r"));
  EXPECT_TRUE(journal_->listInterrupted()->empty());
  EXPECT_EQ(statuses("job-r"), (std::vector<std::string>{"completed", "cancelled", "cancelled", "cancelled", "cancelled"}));
  auto resumed = history_->ResumeJob("job-r");
  ASSERT_TRUE(resumed) << resumed.error().text();
  // No result files were planted, so all four are sent and none is skipped.
  EXPECT_EQ(resumed->at("tasks"), 4);
  images_->waitForJobs();
  EXPECT_EQ(statuses("job-r"), std::vector<std::string>(5, "completed"));
}

// A second journal on the file stands for a command-line batch running the job in another process.
TEST_F(ResumeTest, AJobRunningInAnotherProcessIsLeftToItUntilItsOwnerIsGone) {
  recordInterruptedJob({{3, "p3 [size:64x36] [status:400]"}});
  // A second journal on the same database file claims the job. While that claim holds, the history
  // service of this process must leave the job alone.
  auto batch = JobJournal::open(dbPath());
  ASSERT_TRUE(batch->claim("job-r"));
  // The other process fails r3, so r3 is no longer unfinished when this process resumes the job
  // later.
  batch->taskChanged({"job-r", 3, task_status::Failed, "refused", ""});
  batch->flush();

  // The server needs only the image service and the job history here. Each request must carry the
  // session token in X-Pictavo-Token.
  HTTPServer server(images_.get(), nullptr, nullptr, nullptr, nullptr, SessionGuard("secret-token"));
  server.setJobHistory(history_.get());
  ASSERT_TRUE(server.Start());
  auto post = [&](const std::string& path) {
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(server.GetPort()) + path;
    request.headers = {{"X-Pictavo-Token", "secret-token"}};
    request.timeout = 10s;
    // A transport failure records a test failure and returns a default HttpResponse, so the status
    // checks that follow fail too.
    auto response = HttpClient::shared().send(request);
    EXPECT_TRUE(response) << response.error().text();
    return response ? *response : HttpResponse{};
  };
  // Every action on a job claimed elsewhere answers 409 with the same body, whatever that action
  // would otherwise do.
  for (const char* action : {"resume", "retry-failed", "discard"}) {
    SCOPED_TRACE(action);
    auto response = post(std::string("/api/jobs/job-r/") + action);
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.body, "job is running in another process: job-r\n");
  }
  auto refused = history_->ResumeJob("job-r");
  ASSERT_FALSE(refused);
  EXPECT_EQ(JobHistoryService::refusalOf(refused.error()), JobHistoryService::Refusal::Busy);
  EXPECT_EQ(imageRequests(), 0) << "nothing is sent twice";
  // A job claimed by another journal is not listed as interrupted, and its status stays Running.
  EXPECT_TRUE(journal_->listInterrupted()->empty()) << "the page offers no resume of it";
  EXPECT_EQ(job("job-r").Job.Status, job_status::Running);

  // Its owner ends without finishing it: from then on it is interrupted, and ours to resume.
  batch.reset();
  // Once the claiming journal is gone, the job is read as Interrupted, and this process may resume
  // it.
  EXPECT_EQ(job("job-r").Job.Status, job_status::Interrupted);
  auto resumed = post("/api/jobs/job-r/resume");
  EXPECT_EQ(resumed.status, 200) << resumed.body;
  images_->waitForJobs();
  // r0 was completed and r3 was failed by the other process, so only r1, r2 and r4 are sent.
  EXPECT_EQ(imageRequests(), 3) << "r1, r2 and r4";
  EXPECT_EQ(job("job-r").Job.Status, job_status::Completed);
  EXPECT_TRUE(server.Stop());
}

// What a resume takes for a result already saved: a file that starts and ends as its format does.
TEST(ResultFiles, AResultCutShortIsNotTakenForWhole) {
  auto image = Image::fromPixels(64, 48, 3, std::string(64 * 48 * 3, '\x50'));
  ASSERT_TRUE(image);
  // A one-pixel GIF, as a service might send one.
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                        "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02" "D\x01\x00;",
                        43);
  struct Case {
    const char* extension;
    std::string whole;
  };
  const Case cases[] = {{"png", image->encodePNG().value()},
                        {"jpg", image->encodeJPEG(90).value()},
                        {"webp", image->encodeWebP(80).value()},
                        {"gif", gif}};
  // One minute back, so every file written inside the loop is recent enough to count.
  auto since = systemClock().now() - 1min;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    testing::TempDir dir;
    std::string name = std::string("a.") + c.extension;
    dir.write(name, c.whole);
    EXPECT_EQ(findWholeResult(dir.path(), "a", ResultKind::Image, since), dir.file(name));
    // For a 100-byte file the kept lengths would be 99, 50, 4 and 0.
    for (std::size_t keep : {c.whole.size() - 1, c.whole.size() / 2, std::size_t{4}, std::size_t{0}}) {
      dir.write(name, c.whole.substr(0, keep));
      EXPECT_EQ(findWholeResult(dir.path(), "a", ResultKind::Image, since), "") << keep << " bytes kept";
    }
    dir.write(name, c.whole + "trailing");
    EXPECT_EQ(findWholeResult(dir.path(), "a", ResultKind::Image, since), "") << "more written after its end";
  }
}

TEST_F(ResumeTest, TheApiStartsRefusesAndReportsAsTheHistoryDoes) {
  recordInterruptedJob();
  // The token here is the one the wrong-token case below must fail to match.
  HTTPServer server(images_.get(), nullptr, nullptr, nullptr, nullptr, SessionGuard("secret-token"));
  server.setJobHistory(history_.get());
  ASSERT_TRUE(server.Start());
  auto send = [&](const std::string& method, const std::string& path, const std::string& token = "secret-token") {
    HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server.GetPort()) + path;
    request.headers = {{"X-Pictavo-Token", token}};
    request.timeout = 10s;
    auto response = HttpClient::shared().send(request);
    EXPECT_TRUE(response) << response.error().text();
    return response ? *response : HttpResponse{};
  };

  // A slow job of its own keeps the image pipeline busy.
  ImageGenerationTask slow;
  slow.Provider = "google_fx";
  slow.GoogleParams = GoogleGenerateParams{"slow [delay:4s]", 0, ""};
  slow.ClientSettings.FilenamePrefix = "slow";
  ASSERT_TRUE(images_->ProcessImageGenerationTasks({slow}));
  struct Case {
    std::string method, path;
    long status;
    std::string body;  // the whole answer, or its start when it ends with "…"
    std::string token = "secret-token";
  };
  // retry-failed answers 400 even while the service is busy, because the job has no failed tasks
  // to retry. Resume and run-again reach the busy check and answer 409.
  const Case busy[] = {
      {"POST", "/api/jobs/job-r/resume", 409, "service busy: a image_generation job is already running\n"},
      {"POST", "/api/jobs/job-r/retry-failed", 400, "nothing to retry: job job-r has no failed tasks\n"},
      {"POST", "/api/jobs/job-r/run-again", 409, "service busy: a image_generation job is already running\n"},
      {"POST", "/api/jobs/no-such-job/resume", 404, "job not found: no-such-job\n"},
      {"POST", "/api/jobs/job-r/resume", 401, "Unauthorized\n", "wrong-token"},
      {"GET", "/api/jobs/job-r/resume", 405, "Method not allowed\n"},
      {"POST", "/api/jobs/job-r/pause", 404, ""},
  };
  for (const auto& c : busy) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto response = send(c.method, c.path, c.token);
    EXPECT_EQ(response.status, c.status) << response.body;
    // An empty expected body means that only the status is checked, as for the unknown "pause"
    // action.
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body);
    }
  }
  // A refused action gives its claim back: the job is still offered for resume.
  EXPECT_EQ(job("job-r").Job.Status, job_status::Interrupted);
  EXPECT_EQ(journal_->listInterrupted()->size(), 1u);
  // Cancels the slow job and waits for it, so the service is free for the resume.
  ASSERT_TRUE(images_->CancelImageGeneration());
  images_->waitForJobs();

  auto resumed = send("POST", "/api/jobs/job-r/resume");
  EXPECT_EQ(resumed.status, 200) << resumed.body;
  // No result files exist, so all four unfinished tasks are sent and none is skipped.
  EXPECT_EQ(nlohmann::json::parse(resumed.body),
            (nlohmann::json{{"success", true}, {"job_id", "job-r"}, {"tasks", 4}, {"skipped", 0}}));
  images_->waitForJobs();
  // After completing, the job can no longer be discarded: 400.
  auto discarded = send("POST", "/api/jobs/job-r/discard");
  EXPECT_EQ(discarded.status, 400) << discarded.body;
  auto detail = nlohmann::json::parse(send("GET", "/api/jobs/job-r").body);
  EXPECT_EQ(detail.at("succeeded_tasks"), 5);
  EXPECT_EQ(detail.at("first_prompt"), "p0 [size:64x36]");
  EXPECT_TRUE(server.Stop());
}

// ---- Runs told apart, and what a resume keeps of the first run -------------------------------

class RunsTest : public ResumeTest {
 protected:
  // Same as openJournal, plus a video service registered as launcher so that the history service
  // can restart video jobs.
  void openWithVideos() {
    openJournal();
    videos_ = std::make_unique<VideoGenerationService>(api_, *config_, *jobs_, &sink_, nullptr);
    history_->setLauncher(job_type::VideoGeneration, videos_.get());
  }
  std::int64_t requests(const std::string& route) { return standin_.stats()["requests"].value(route, 0); }
  // Polls every 10 ms, for up to 30 s, until the route has count requests in flight; the final
  // ASSERT fails the test on timeout.
  void waitInFlight(const std::string& route, int count) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (standin_.stats()["in_flight_by_route"].value(route, 0) < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(standin_.stats()["in_flight_by_route"].value(route, 0), count);
  }

  std::unique_ptr<VideoGenerationService> videos_;
};

// The first run's requests fail only after the job was cancelled and resumed at once: the resumed
// run, under the same task ids, must not take those failures for its own.
TEST_F(RunsTest, LateAnswersOfACancelledRunCountForNothingInItsResumption) {
  // Two concurrent requests, set before openJournal builds the image service, so that both tasks
  // are in flight together.
  auto settings = config_->GetImageGeneratorSettings();
  settings.Concurrent = 2;
  ASSERT_TRUE(config_->UpdateImageGeneratorSettings(settings));
  openJournal();
  // The next two image requests answer 500 after 1.5 s. Those belong to the first run; the resumed
  // run's requests come later and get the default answer.
  standin_.script("images", {{{"delay_ms", 1500}, {"status", 500}}, {{"delay_ms", 1500}, {"status", 500}}});
  std::vector<ImageGenerationTask> tasks;
  for (int i = 0; i < 2; ++i) {
    ImageGenerationTask task;
    task.Provider = "google_fx";
    task.GoogleParams = GoogleGenerateParams{"late " + std::to_string(i) + " [size:64x36]", 0, ""};
    task.ClientSettings.FilenamePrefix = "late" + std::to_string(i);
    task.ClientSettings.TaskIndex = i;
    tasks.push_back(task);
  }
  ASSERT_TRUE(images_->ProcessImageGenerationTasks(tasks));
  std::string id = (*images_->GetCurrentJob())->ID;
  waitInFlight("POST /api/v2/images", 2);
  // Cancelled while both requests are still waiting, then resumed at once under the same id. The
  // late 500s therefore arrive while the resumed run is going.
  ASSERT_TRUE(images_->CancelImageGeneration());
  auto resumed = history_->ResumeJob(id);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(resumed->at("tasks"), 2);
  images_->waitForJobs();

  // Four requests: two from the cancelled run and two from the resume.
  EXPECT_EQ(imageRequests(), 4) << "two for each run, and no more";
  auto current = *images_->GetCurrentJob();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Status, job_status::Completed);
  EXPECT_EQ(current->Statistics.CompletedTasks, 2);
  EXPECT_EQ(current->Statistics.SuccessTasks, 2);
  // The late failures were not counted: no failed tasks, no task_failed event, and nothing for
  // RetryFailed to run.
  EXPECT_EQ(current->Statistics.FailedTasks, 0);
  EXPECT_EQ(statuses(id), std::vector<std::string>(2, "completed"));
  EXPECT_EQ(job(id).Tasks[1].FilePath, out("late1.png"));
  events_.waitIdle();
  for (const auto& e : sink_.events()) EXPECT_NE(e.name, "task_failed") << e.payload().dump();
  auto retried = history_->RetryFailed(id);
  ASSERT_FALSE(retried);
  EXPECT_EQ(JobHistoryService::refusalOf(retried.error()), JobHistoryService::Refusal::NothingToRun);
}

// A video job recorded while its one task was being polled: a resume follows the operation the
// service still knows, and starts (pays for) a new one only when the service no longer knows it.
TEST_F(RunsTest, AResumedVideoFollowsItsRecordedOperation) {
  openWithVideos();
  struct Case {
    std::string name;
    bool known;
    std::int64_t starts;  // video starts the resume sends
  };
  // The known case starts an operation directly, so the resume can follow it. The gone case
  // records an id this case never started, so the resume has to pay for one new start.
  const Case cases[] = {{"known", true, 0}, {"gone", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.reset();
    std::string operation = "op-0000000000000000";
    if (c.known) {
      auto started = api_.GenerateVideo("google_fx", video_operation::FromPrompt, {{"prompt", "clip [polls:0]"}});
      ASSERT_TRUE(started) << started.error().text();
      operation = *started;
    }
    Job job;
    job.ID = "job-v-" + c.name;
    job.Type = job_type::VideoGeneration;
    job.Status = job_status::Running;
    job.Statistics.StartTime = systemClock().now();
    // The first element is the folder the job saves into. The resumed video is expected there as
    // clip-<name>.mp4.
    job.Choices = {dir_.file("out"), 1, false};
    auto record = std::make_shared<VideoGenerationTask>();
    record->Provider = "google_fx";
    record->OperationType = video_operation::FromPrompt;
    record->FromPrompt = GoogleVideoFromPromptParams{"clip [polls:0]", "", 0};
    record->ClientSettings.FilenamePrefix = "clip-" + c.name;
    job.Tasks.push_back(std::make_shared<Task>(Task{job.ID + "-0", task_status::Pending, record, "", "", 0}));
    ASSERT_TRUE(journal_->jobStarted(job));
    journal_->taskChanged({job.ID, 0, task_status::Processing, "", ""});
    // The recorded operation id is what the resume looks up before deciding whether to start a new
    // video.
    ASSERT_TRUE(journal_->taskOperationStarted({job.ID, 0, operation}));
    // Ending the job as Cancelled makes it resumable, with its one task unfinished.
    ASSERT_TRUE(journal_->endJobNow(job.ID, job_status::Cancelled));
    // Taken after any direct start above, so the difference counts only the starts the resume
    // sends.
    std::int64_t startsBefore = requests("POST /api/v2/videos");

    auto resumed = history_->ResumeJob(job.ID);
    ASSERT_TRUE(resumed) << resumed.error().text();
    videos_->waitForJobs();
    EXPECT_EQ(requests("POST /api/v2/videos") - startsBefore, c.starts);
    EXPECT_EQ(statuses(job.ID), std::vector<std::string>{"completed"});
    // this-> is needed because the local Job named job hides the member function job().
    EXPECT_EQ(this->job(job.ID).Tasks[0].FilePath, out("clip-" + c.name + ".mp4"));
  }
}

// The video pipeline records the operation as soon as the service accepts it: cancelled while it
// waits for the video, the job resumes by asking for that same operation.
TEST_F(RunsTest, AVideoCancelledWhilePolledIsNotStartedAgainOnResume) {
  openWithVideos();
  VideoGenerationTask task;
  task.Provider = "google_fx";
  task.OperationType = video_operation::FromPrompt;
  // The test expects the [polls:1] prompt to make the first status request answer pending, so that
  // the job is still being polled when it is cancelled.
  task.FromPrompt = GoogleVideoFromPromptParams{"slow clip [polls:1]", "", 0};
  task.ClientSettings.FilenamePrefix = "slow-clip";
  ASSERT_TRUE(videos_->ProcessVideoGenerationTasks({task}));
  std::string id = (*videos_->GetCurrentJob())->ID;
  // Its first status request answered "pending": the operation is known and being polled.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (requests("GET /api/v2/videos/status") < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(videos_->CancelVideoGeneration());
  videos_->waitForJobs();
  EXPECT_EQ(statuses(id), std::vector<std::string>{"cancelled"});

  auto resumed = history_->ResumeJob(id);
  ASSERT_TRUE(resumed) << resumed.error().text();
  videos_->waitForJobs();
  // The one POST is the first run's start: the resume polled the recorded operation instead of
  // starting a new one.
  EXPECT_EQ(requests("POST /api/v2/videos"), 1) << "the operation paid for once is followed, not started again";
  EXPECT_EQ(statuses(id), std::vector<std::string>{"completed"});
  EXPECT_EQ(job(id).Tasks[0].FilePath, out("slow-clip.mp4"));
}

// A resume runs as the first run did: into its folder, with its choice of details, whatever the
// settings say by then; a job whose folder is gone is refused rather than sent elsewhere.
TEST_F(RunsTest, AResumeKeepsTheChoicesOfTheFirstRun) {
  // Settings ask for embedded details, but the job's recorded choices do not; the resume must
  // follow the job, not the settings.
  ASSERT_TRUE(config_->UpdateEmbedGenerationDetails(true));
  fs::create_directories(dir_.file("elsewhere"));
  startedAt_ = systemClock().now() - 10s;
  openJournal();
  Job job;
  job.ID = "job-c";
  job.Type = job_type::ImageGeneration;
  job.Status = job_status::Running;
  job.Statistics.StartTime = startedAt_;
  // The job saves into "elsewhere", not into the settings' folder "out".
  job.Choices = {dir_.file("elsewhere"), 2, false};
  for (int i = 0; i < 2; ++i) {
    auto record = std::make_shared<ImageGenerationTask>();
    record->Provider = "google_fx";
    record->GoogleParams = GoogleGenerateParams{"c" + std::to_string(i) + " [size:64x36]", 0, ""};
    record->ClientSettings.FilenamePrefix = "c" + std::to_string(i);
    record->ClientSettings.TaskIndex = i;
    job.Tasks.push_back(std::make_shared<Task>(Task{"job-c-" + std::to_string(i), task_status::Pending, record, "", "", i}));
  }
  ASSERT_TRUE(journal_->jobStarted(job));
  // Ended at once as Cancelled, with both tasks still pending, so a resume runs both.
  ASSERT_TRUE(journal_->endJobNow("job-c", job_status::Cancelled));

  auto resumed = history_->ResumeJob("job-c");
  ASSERT_TRUE(resumed) << resumed.error().text();
  images_->waitForJobs();
  EXPECT_EQ(statuses("job-c"), std::vector<std::string>(2, "completed"));
  for (int i = 0; i < 2; ++i) {
    std::string path = dir_.file("elsewhere/c" + std::to_string(i) + ".png");
    EXPECT_EQ(this->job("job-c").Tasks[i].FilePath, path);
    auto details = readGenerationDetails(path);
    ASSERT_TRUE(details) << details.error().text();
    // Each result is read back for embedded details, and none are found even though the settings
    // now ask for them.
    EXPECT_FALSE(*details) << "the first run wrote no details";
  }
  EXPECT_FALSE(fs::exists(out("c0.png"))) << "nothing in the settings' folder";

  // The same job with its folder gone: refused with the reason, nothing sent.
  ASSERT_TRUE(journal_->recordNow("job-c", {{"job-c", 1, task_status::Failed, "boom", ""}}));
  fs::remove_all(dir_.file("elsewhere"));
  standin_.reset();
  auto refused = history_->RetryFailed("job-c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "output folder gone: job job-c saves its results in " + dir_.file("elsewhere") +
                                        ", which no longer exists");
  EXPECT_EQ(JobHistoryService::refusalOf(refused.error()), JobHistoryService::Refusal::FolderGone);
  EXPECT_EQ(imageRequests(), 0);
}

}  // namespace
}  // namespace pictavo
