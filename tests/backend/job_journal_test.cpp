/*
 * Tests JobJournal, the SQLite record of jobs and their tasks, through a fixture that opens
 * journals on one temporary file with a manual clock. A job's start is written before jobStarted
 * returns, and a failed start leaves nothing. Task changes and job ends are queued and written on
 * flush or when the journal is destroyed. Each journal holds an owner lock file beside the
 * database, and a running job whose owner's lock is gone reads as interrupted; two journals on one
 * file stand for two processes. Other tests cover damage and version handling, retention, paging,
 * deletion, JobManager writing through the journal, and the write-ahead log's size.
 */
#include "backend/job_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>

#include "backend/event_service.h"
#include "backend/job_manager.h"
#include "platform/sqlite.h"
#include "support/journal_jobs.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ManualClock;
using testing::RecordingSink;
using testing::TempDir;

using testing::ImageTask;

// A record that cannot be turned into JSON: the write of its job's start fails half-way.
class BrokenTask final : public TaskItem {
 public:
  std::optional<std::int64_t> taskIndex() const override { return std::nullopt; }
  nlohmann::json reducedData() const override { return nullptr; }
  // Throws while the start's records are being built, so the write stops partway through the job's
  // tasks.
  nlohmann::json toJson() const override { throw std::runtime_error("record unavailable"); }
};

Job makeJob(const std::string& id, std::size_t tasks, Clock::TimePoint startedAt) {
  // The last argument is the first task index, so task 0 has index 10 and filename prefix img10.
  return testing::journalJob(id, tasks, startedAt, 10);
}

class JournalTest : public ::testing::Test {
 protected:
  std::unique_ptr<JobJournal> open(JobJournal::Options options = {}) {
    // Forces the manual clock whatever options a test passes, so times read back equal
    // clock_.now().
    options.clock = &clock_;
    return JobJournal::open(path(), options);
  }
  std::string path() const { return dir_.file("pictavo.db"); }
  // Job ids in the order the journal returned them, for comparing listing order.
  std::vector<std::string> ids(const std::vector<JournalJob>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.ID);
    return out;
  }
  // Task statuses in the order getJob returns them; a missing job fails the expectation and yields
  // an empty list.
  std::vector<std::string> statuses(JobJournal& journal, const std::string& id) {
    auto job = journal.getJob(id);
    EXPECT_TRUE(job) << (job ? "" : job.error().text());
    std::vector<std::string> out;
    if (job)
      for (const auto& t : job->Tasks) out.push_back(t.Status);
    return out;
  }

  TempDir dir_;
  ManualClock clock_;
};

TEST_F(JournalTest, StartWritesTheJobAndEveryTaskAsSubmitted) {
  auto journal = open();
  ASSERT_TRUE(journal->enabled());
  Job job = makeJob("job-a", 3, clock_.now());
  // A prompt-generation record has no output settings, so it checks what is stored when there is
  // no filename prefix.
  job.Tasks[2]->Data = std::make_shared<PromptGenerationData>("a story", "", 12);
  ASSERT_TRUE(journal->jobStarted(job));

  // Readable at once, without a flush: the start is written before jobStarted returns.
  auto got = journal->getJob("job-a");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Job.Type, "image_generation");
  EXPECT_EQ(got->Job.Status, "running");
  EXPECT_EQ(got->Job.StartedAt, clock_.now());
  EXPECT_EQ(got->Job.TotalTasks, 3);
  // All three tasks are unfinished because none has changed yet.
  EXPECT_EQ(got->Job.UnfinishedTasks, 3);
  ASSERT_EQ(got->Tasks.size(), 3u);
  const auto& first = got->Tasks[0];
  EXPECT_EQ(first.Position, 0);
  EXPECT_EQ(first.TaskIndex, 10);
  EXPECT_EQ(first.FilenamePrefix, "img10");
  // RecordJSON holds the task data's JSON form, client settings included.
  EXPECT_EQ(nlohmann::json::parse(first.RecordJSON),
            (nlohmann::json{{"prompt", "prompt 0"}, {"client_settings", {{"filename_prefix", "img10"}, {"task_index", 10}}}}));
  EXPECT_EQ(first.Prompt, "prompt 0");
  EXPECT_EQ(first.Status, "pending");
  // Attempts start at zero; only a move to Processing counts one.
  EXPECT_EQ(first.Attempts, 0);
  // A record without output settings keeps its whole record and no prefix.
  EXPECT_EQ(got->Tasks[2].Prompt, "a story");
  EXPECT_EQ(got->Tasks[2].FilenamePrefix, "");
  EXPECT_EQ(nlohmann::json::parse(got->Tasks[2].RecordJSON)["input_text"], "a story");
}

TEST_F(JournalTest, AStartThatFailsHalfWayLeavesNothing) {
  LogCapture log;
  auto journal = open();
  Job job = makeJob("job-b", 5, clock_.now());
  // Task 3 of 5 throws when turned into JSON, so the start fails after it has begun; the checks
  // below show neither the job nor a listing of it remains.
  job.Tasks[3]->Data = std::make_shared<BrokenTask>();
  auto started = journal->jobStarted(job);
  ASSERT_FALSE(started);
  // The thrown message is carried inside the start's own error text.
  EXPECT_EQ(started.error().text(), "failed to record job start: record unavailable");
  EXPECT_FALSE(journal->getJob("job-b"));
  EXPECT_TRUE(journal->listJobs()->empty());

  // Later changes of the same job are dropped without a second line in the log.
  journal->taskChanged({"job-b", 0, task_status::Completed, "", "/out/a.png"});
  journal->jobEnded("job-b", job_status::Completed, clock_.now());
  journal->flush();
  // Matching the exact text proves one line for the job in total, however many of its writes were
  // dropped.
  EXPECT_EQ(log.count("job journal: failed to record job job-b: failed to record job start: record unavailable"), 1u);

  // A prompt that is not valid UTF-8 is no reason to leave a job out.
  Job odd = makeJob("job-c", 1, clock_.now());
  // The task is still stored: getJob finds the job with its one task.
  odd.Tasks[0]->Data = std::make_shared<ImageTask>(0, "caf\xe9");
  ASSERT_TRUE(journal->jobStarted(odd));
  EXPECT_EQ(journal->getJob("job-c")->Tasks.size(), 1u);
}

TEST_F(JournalTest, StatusChangesAreVisibleAfterAFlushAndWrittenByTheDestructor) {
  {
    auto journal = open();
    ASSERT_TRUE(journal->jobStarted(makeJob("job-a", 4, clock_.now())));
    // Task 0 goes Processing then Completed, one attempt; task 1 fails after one Processing; task
    // 2 stays processing; task 3 stays pending.
    journal->taskChanged({"job-a", 0, task_status::Processing, "", ""});
    journal->taskChanged({"job-a", 0, task_status::Completed, "", "/out/img10.png"});
    journal->taskChanged({"job-a", 1, task_status::Processing, "", ""});
    journal->taskChanged({"job-a", 1, task_status::Failed, "prompt is required", ""});
    journal->taskChanged({"job-a", 2, task_status::Processing, "", ""});
    journal->flush();
    EXPECT_EQ(statuses(*journal, "job-a"), (std::vector<std::string>{"completed", "failed", "processing", "pending"}));
    auto job = journal->getJob("job-a");
    EXPECT_EQ(job->Tasks[0].FilePath, "/out/img10.png");
    EXPECT_EQ(job->Tasks[0].Attempts, 1);
    EXPECT_EQ(job->Tasks[1].Error, "prompt is required");
    EXPECT_EQ(job->Job.SucceededTasks, 1);
    EXPECT_EQ(job->Job.FailedTasks, 1);
    // Unfinished counts the processing and the pending task: 2.
    EXPECT_EQ(job->Job.UnfinishedTasks, 2);

    // Queued and never flushed: closing writes them.
    journal->taskChanged({"job-a", 2, task_status::Completed, "", "/out/img12.png"});
    journal->taskChanged({"job-a", 3, task_status::Processing, "", ""});
    // Two moves to Processing give task 3 two attempts.
    journal->taskChanged({"job-a", 3, task_status::Processing, "", ""});
    journal->taskChanged({"job-a", 3, task_status::Completed, "", "/out/img13.png"});
    clock_.advance(90s);
    // Queued with the changes above and written only when the journal is destroyed at the end of
    // the block.
    journal->jobEnded("job-a", job_status::Completed, clock_.now());
  }
  // A fresh journal on the same file reads what the destructor wrote.
  auto journal = open();
  auto job = journal->getJob("job-a");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Job.Status, "completed");
  EXPECT_EQ(job->Job.EndedAt, clock_.now());
  EXPECT_EQ(job->Tasks[3].Attempts, 2);
  EXPECT_EQ(statuses(*journal, "job-a"), (std::vector<std::string>{"completed", "failed", "completed", "completed"}));
  // A job that ended before close is not reported as interrupted at the next open.
  EXPECT_TRUE(journal->interruptedAtOpen().empty());
}

TEST_F(JournalTest, AJobStillRunningAtCloseIsInterruptedAtTheNextOpen) {
  {
    auto journal = open();
    ASSERT_TRUE(journal->jobStarted(makeJob("done", 1, clock_.now())));
    journal->taskChanged({"done", 0, task_status::Completed, "", "/out/a.png"});
    journal->jobEnded("done", job_status::Completed, clock_.now());
    // cut is left running, with one task completed and one processing, when this journal is
    // destroyed.
    ASSERT_TRUE(journal->jobStarted(makeJob("cut", 3, clock_.now())));
    journal->taskChanged({"cut", 0, task_status::Completed, "", "/out/b.png"});
    journal->taskChanged({"cut", 1, task_status::Processing, "", ""});
  }
  {
    auto journal = open();
    // The journal that ran cut is gone with its owner lock, so this open finds cut interrupted;
    // done had ended and is not counted.
    ASSERT_EQ(journal->interruptedAtOpen().size(), 1u);
    const auto& cut = journal->interruptedAtOpen()[0];
    EXPECT_EQ(cut.ID, "cut");
    EXPECT_EQ(cut.Status, "interrupted");
    EXPECT_EQ(cut.SucceededTasks, 1);
    // The counts stay as they were: one succeeded and two unfinished, the processing and the
    // pending task.
    EXPECT_EQ(cut.UnfinishedTasks, 2);
    EXPECT_EQ(journal->getJob("cut")->Job.Status, "interrupted");
    // Marking the job interrupted leaves its task statuses untouched.
    EXPECT_EQ(statuses(*journal, "cut"), (std::vector<std::string>{"completed", "processing", "pending"}));
    EXPECT_EQ(journal->getJob("done")->Job.Status, "completed");
  }
  // Found once: the next open has nothing new to tell.
  EXPECT_TRUE(open()->interruptedAtOpen().empty());
}

// Two journals on one file stand for two processes: each holds an owner lock of its own.
TEST_F(JournalTest, AJobReadsRunningWhileItsOwnerLivesAndInterruptedOnceItIsGone) {
  auto batch = open();
  ASSERT_TRUE(batch->jobStarted(makeJob("batch", 3, clock_.now())));
  batch->taskChanged({"batch", 0, task_status::Processing, "", ""});
  // Flushed so the second journal, reading the file, sees the processing change.
  batch->flush();

  auto window = open();
  // batch's owner lock is still held, so the open does not take the job as interrupted.
  EXPECT_TRUE(window->interruptedAtOpen().empty()) << "its owner still runs it";
  EXPECT_NE(window->ownerID(), batch->ownerID());
  auto seen = window->getJob("batch");
  ASSERT_TRUE(seen) << seen.error().text();
  EXPECT_EQ(seen->Job.Status, "running");
  // Set because the job's owner is a live owner other than the reader.
  EXPECT_TRUE(seen->Job.RunningElsewhere);
  EXPECT_EQ(window->listJobs()->at(0).Status, "running");
  // A job that is running elsewhere is not listed as interrupted.
  EXPECT_TRUE(window->listInterrupted()->empty());
  auto own = batch->getJob("batch");
  EXPECT_EQ(own->Job.Status, "running");
  EXPECT_FALSE(own->Job.RunningElsewhere) << "a process's own jobs are not elsewhere";

  // Found when read, not only at open.
  batch.reset();
  // The reset released batch's owner lock; window sees it on this read, without reopening.
  seen = window->getJob("batch");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Job.Status, "interrupted");
  EXPECT_FALSE(seen->Job.RunningElsewhere);
  EXPECT_EQ(ids(*window->listInterrupted()), (std::vector<std::string>{"batch"}));
  // Task 0 stays processing and the others pending: only the job's status changes.
  EXPECT_EQ(statuses(*window, "batch"), (std::vector<std::string>{"processing", "pending", "pending"}));
}

TEST_F(JournalTest, AJobOfAKilledOwnerIsInterrupted) {
  // A killed process leaves its owner file behind, unlocked: the file is put back as it was.
  std::string owners = path() + ".owners";
  std::string left;
  {
    auto killed = open();
    ASSERT_TRUE(killed->jobStarted(makeJob("killed", 2, clock_.now())));
    // Each owner's lock file is named by its owner id.
    left = owners + "/" + killed->ownerID() + ".lock";
    // Copied while the owner still lives, so it can be put back after its destructor has run.
    std::filesystem::copy_file(left, dir_.file("left"));
  }
  // The file now exists again with no process holding its lock, as a killed owner would leave it.
  std::filesystem::rename(dir_.file("left"), left);

  auto journal = open();
  ASSERT_EQ(ids(journal->interruptedAtOpen()), (std::vector<std::string>{"killed"}));
  EXPECT_EQ(journal->getJob("killed")->Job.Status, "interrupted");
  // Only the live owner's file remains.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(owners)) files.push_back(entry.path().filename());
  // Opening cleared the dead owner's file, so only the new journal's own lock remains.
  EXPECT_EQ(files, (std::vector<std::string>{journal->ownerID() + ".lock"}));
}

// A start cut off between its parts (a crash, a kill) sent nothing: it is never listed while its
// owner runs, and it goes, tasks and all, once that owner is gone.
TEST_F(JournalTest, AStartCutOffIsNeverListedAndGoesWithItsOwner) {
  // Sets the job's status to starting with raw SQL, the state a start cut off between its parts is
  // left in.
  auto cutOff = [&](const std::string& id) {
    auto db = sqlite::Database::open(path());
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec(("UPDATE jobs SET status = 'starting' WHERE id = '" + id + "'").c_str()));
  };
  std::string owners = path() + ".owners";
  std::string left;
  {
    auto killed = open();
    ASSERT_TRUE(killed->jobStarted(makeJob("done", 2, clock_.now())));
    ASSERT_TRUE(killed->jobStarted(makeJob("half", 3, clock_.now())));
    cutOff("half");
    // Even its own owner does not list a job that is still starting.
    EXPECT_EQ(ids(*killed->listJobs()), (std::vector<std::string>{"done"}));
    left = owners + "/" + killed->ownerID() + ".lock";
    std::filesystem::copy_file(left, dir_.file("left"));
  }
  std::filesystem::rename(dir_.file("left"), left);

  auto journal = open();
  // Only done is reported interrupted; half, still starting, is removed instead.
  EXPECT_EQ(ids(journal->interruptedAtOpen()), (std::vector<std::string>{"done"}));
  EXPECT_EQ(ids(*journal->listJobs()), (std::vector<std::string>{"done"}));
  EXPECT_FALSE(journal->getJob("half"));
  auto db = sqlite::Database::open(path());
  ASSERT_TRUE(db);
  auto rows = db->prepare("SELECT count(*) FROM tasks");
  ASSERT_TRUE(rows && *rows->step());
  // Only done's two tasks remain; half's three went with it.
  EXPECT_EQ(rows->columnInt(0), 2);
}

TEST_F(JournalTest, OneProcessAtATimeClaimsAJob) {
  {
    auto gone = open();
    // The journal is destroyed with cut still running, so cut has no live owner.
    ASSERT_TRUE(gone->jobStarted(makeJob("cut", 2, clock_.now())));
  }
  auto first = open();
  auto second = open();
  // The first claimer takes the job and becomes its owner.
  auto claimed = first->claim("cut");
  ASSERT_TRUE(claimed) << claimed.error().text();
  EXPECT_TRUE(claimed->Taken);
  // The returned job is the state read before the claim, hence interrupted.
  EXPECT_EQ(claimed->Job.Status, "interrupted") << "as it read before the claim";
  EXPECT_EQ(first->getJob("cut")->Job.Status, "running");

  // The second process is refused while the first holds the claim.
  auto refused = second->claim("cut");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "job is running in another process: cut");
  EXPECT_TRUE(second->getJob("cut")->Job.RunningElsewhere);

  // A repeated claim by the owner succeeds but takes nothing.
  auto again = first->claim("cut");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Taken) << "a job this process runs is left to its pipelines";

  // Release gives the job up, so other processes read it as interrupted again and may claim it.
  ASSERT_TRUE(first->release(*claimed));
  EXPECT_EQ(second->getJob("cut")->Job.Status, "interrupted");
  auto taken = second->claim("cut");
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_TRUE(taken->Taken);
  // Claiming an unknown job fails.
  EXPECT_FALSE(second->claim("no-such-job"));

  // A claimer that dies leaves the job interrupted for the next one.
  second.reset();
  // Destroying second frees its lock, so first reads the job as interrupted.
  EXPECT_EQ(first->getJob("cut")->Job.Status, "interrupted");
}

// Damaged pages of the tasks table are not read at open: the first read finds them.
TEST_F(JournalTest, DamageFoundAfterOpenMovesTheDatabaseAsideOnceAndStartsAfresh) {
  // Each case is one kind of first access after open that should find the damage.
  struct Case {
    const char* name;
    std::function<Status(JobJournal&)> read;
  };
  const Case cases[] = {
      {"list", [](JobJournal& j) -> Status {
         auto jobs = j.listJobs();
         if (!jobs) return std::unexpected(jobs.error());
         return ok();
       }},
      {"detail", [](JobJournal& j) -> Status {
         auto job = j.getJob("job-a");
         // Any error other than not-found fails the case, because after the reset the fresh
         // database has no job-a.
         if (!job && job.error().text() != "job not found: job-a") return std::unexpected(job.error());
         return ok();  // found, or not in the fresh database
       }},
      {"start", [](JobJournal& j) -> Status { return j.jobStarted(makeJob("job-b", 3, Clock::TimePoint{})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a database of its own.
    TempDir dir;
    std::string file = dir.file("pictavo.db");
    std::vector<std::int64_t> pages;
    {
      auto journal = JobJournal::open(file, {.clock = &clock_});
      // Two hundred tasks give the tasks table and its indexes content to damage.
      ASSERT_TRUE(journal->jobStarted(makeJob("job-a", 200, clock_.now())));
      journal->jobEnded("job-a", job_status::Completed, clock_.now());
    }
    {
      auto db = sqlite::Database::open(file);
      ASSERT_TRUE(db);
      // Root pages of the tasks table and each of its indexes; at least two are expected.
      auto roots = db->prepare("SELECT rootpage FROM sqlite_master WHERE tbl_name = 'tasks' AND rootpage > 0");
      ASSERT_TRUE(roots);
      while (*roots->step()) pages.push_back(roots->columnInt(0));
    }
    ASSERT_GE(pages.size(), 2u);
    {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      for (std::int64_t page : pages) {
        // Page numbers start at 1, so page n begins at (n-1) times 32,768, the page size this
        // offset assumes; each root page is overwritten whole.
        f.seekp((page - 1) * 32768);
        f.write(std::string(32768, '\xee').data(), 32768);
      }
    }
    std::vector<std::string> resets;
    LogCapture log;
    // onReset receives the path the damaged file was moved to.
    auto journal = JobJournal::open(file, {.clock = &clock_, .onReset = [&](const std::string& to) { resets.push_back(to); }});
    ASSERT_TRUE(journal->enabled());
    // The damaged pages are not read at open, so nothing is moved yet.
    EXPECT_EQ(journal->movedAsideTo(), "") << "nothing found at open";
    auto read = c.read(*journal);
    EXPECT_TRUE(read) << read.error().text();
    // Exactly one reset, to the file's name with a .corrupt suffix stamped from the manual clock.
    ASSERT_EQ(resets, (std::vector<std::string>{file + ".corrupt-20270115T080000Z"}));
    EXPECT_TRUE(std::filesystem::exists(resets[0]));
    EXPECT_TRUE(log.contains("job journal: the damaged database was moved aside as " + resets[0] + "; a new one is made"));
    // Afresh, and told once.
    ASSERT_TRUE(journal->jobStarted(makeJob("job-c", 1, clock_.now())));
    auto listed = journal->listJobs();
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(ids(*listed).front(), "job-c");
    // The fresh database's own reads do not report the reset again.
    EXPECT_EQ(resets.size(), 1u);
  }
}

TEST_F(JournalTest, ACancelledJobsUnfinishedTasksReadAsCancelled) {
  auto journal = open();
  ASSERT_TRUE(journal->jobStarted(makeJob("job-a", 3, clock_.now())));
  journal->taskChanged({"job-a", 0, task_status::Completed, "", "/out/a.png"});
  journal->taskChanged({"job-a", 1, task_status::Processing, "", ""});
  // Cancelled with task 1 processing and task 2 pending.
  journal->jobEnded("job-a", job_status::Cancelled, clock_.now());
  // A request in flight at the cancel may still finish.
  journal->taskChanged({"job-a", 1, task_status::Completed, "", "/out/b.png"});
  journal->flush();
  // Task 1's completion after the cancel is kept; only task 2, still unfinished, reads cancelled,
  // so CancelledTasks is 1.
  EXPECT_EQ(statuses(*journal, "job-a"), (std::vector<std::string>{"completed", "completed", "cancelled"}));
  auto job = journal->getJob("job-a");
  EXPECT_EQ(job->Job.Status, "cancelled");
  EXPECT_EQ(job->Job.CancelledTasks, 1);
}

TEST_F(JournalTest, ListsNewestFirstInPages) {
  auto journal = open();
  // 55 jobs one second apart, so job-54 is the newest and lists first.
  for (int i = 0; i < 55; ++i) {
    ASSERT_TRUE(journal->jobStarted(makeJob("job-" + std::to_string(i), 0, clock_.now())));
    clock_.advance(1s);
  }
  struct Case {
    int limit;
    std::string before;
    std::vector<std::string> first;  // the first ids listed
    std::size_t size;
  };
  // A limit of zero or less gives the default page of 50. Before job-3 only three older jobs
  // remain, and before job-0 none.
  const Case cases[] = {
      {3, "", {"job-54", "job-53", "job-52"}, 3},
      {3, "job-52", {"job-51", "job-50", "job-49"}, 3},
      {0, "", {"job-54"}, 50},   // the default page
      {-5, "", {"job-54"}, 50},  // the default page
      {10, "job-3", {"job-2", "job-1", "job-0"}, 3},
      {10, "job-0", {}, 0},
  };
  for (const auto& c : cases) {
    auto page = journal->listJobs(c.limit, c.before);
    ASSERT_TRUE(page) << c.before;
    EXPECT_EQ(page->size(), c.size) << c.limit << " " << c.before;
    auto got = ids(*page);
    got.resize(std::min(got.size(), c.first.size()));
    EXPECT_EQ(got, c.first) << c.limit << " " << c.before;
  }
  // An unknown before id is an error, not an empty page.
  auto unknown = journal->listJobs(10, "no-such-job");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "job not found: no-such-job");
}

TEST_F(JournalTest, APageHoldsAtMostFiveHundredJobs) {
  open().reset();  // the schema
  {
    auto db = sqlite::Database::open(path());
    ASSERT_TRUE(db);
    auto tx = db->begin();
    ASSERT_TRUE(tx);
    // All 501 rows get one instant, so the page cap is tested without relying on time order.
    auto insert = db->prepare("INSERT INTO jobs (id, type, status, started_at, total_tasks) VALUES (?1, 'image_generation', 'completed', ?2, 0)");
    ASSERT_TRUE(insert);
    for (int i = 0; i < 501; ++i) {
      ASSERT_TRUE(insert->bindAll("job-" + std::to_string(i), std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count()));
      ASSERT_TRUE(insert->run());
    }
    ASSERT_TRUE(tx->commit());
  }
  auto journal = open();
  // A limit of 100,000 is capped at 500.
  auto page = journal->listJobs(100000);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 500u);
  EXPECT_EQ(page->front().ID, "job-500");
  // Before job-1, even with limit 500, only job-0 remains.
  EXPECT_EQ(journal->listJobs(500, "job-1")->size(), 1u);
}

TEST_F(JournalTest, DeleteRemovesTheJobAndLeavesItsFiles) {
  auto journal = open();
  dir_.write("img10.png", "picture");
  ASSERT_TRUE(journal->jobStarted(makeJob("job-a", 2, clock_.now())));
  ASSERT_TRUE(journal->jobStarted(makeJob("job-b", 1, clock_.now())));
  // The output file's path is recorded, but the delete below leaves the file itself on disk.
  journal->taskChanged({"job-a", 0, task_status::Completed, "", dir_.file("img10.png")});
  journal->flush();

  ASSERT_TRUE(journal->deleteJob("job-a"));
  EXPECT_EQ(ids(*journal->listJobs()), (std::vector<std::string>{"job-b"}));
  auto gone = journal->getJob("job-a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "job not found: job-a");
  EXPECT_EQ(dir_.read("img10.png"), "picture");
  auto again = journal->deleteJob("job-a");
  ASSERT_FALSE(again);
  // A second delete of the same job reports not found.
  EXPECT_EQ(again.error().text(), "job not found: job-a");

  // Its tasks went with it.
  journal.reset();
  // Read with raw SQL after the journal is closed: only job-b's one task remains.
  auto db = sqlite::Database::open(path());
  ASSERT_TRUE(db);
  auto count = db->prepare("SELECT count(*) FROM tasks");
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(count->columnInt(0), 1);
}

TEST_F(JournalTest, RetentionPrunesOldJobsAndAllButTheNewestAtOpen) {
  {
    auto journal = open();
    // old starts at the clock's start; two days later four recent jobs start.
    ASSERT_TRUE(journal->jobStarted(makeJob("old", 2, clock_.now())));
    clock_.advance(std::chrono::days(2));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(journal->jobStarted(makeJob("recent-" + std::to_string(i), 1, clock_.now())));
  }
  // 89 days after the first job: nothing is old enough yet.
  clock_.advance(std::chrono::days(87));
  // At 89 days after old's start nothing is pruned; at 91 days old goes while the recent jobs, 89
  // days old, stay, so the cutoff lies between those ages.
  EXPECT_EQ(open()->listJobs()->size(), 5u);
  clock_.advance(std::chrono::days(2));
  EXPECT_EQ(ids(*open()->listJobs()), (std::vector<std::string>{"recent-3", "recent-2", "recent-1", "recent-0"}));

  JobJournal::Options fewer;
  // keepJobs 2 keeps only the two newest at open.
  fewer.keepJobs = 2;
  EXPECT_EQ(ids(*open(fewer)->listJobs()), (std::vector<std::string>{"recent-3", "recent-2"}));
}

TEST_F(JournalTest, MigratesAnEmptyOrOlderDatabaseAndLeavesANewerOneAlone) {
  {
    auto db = sqlite::Database::open(path());
    ASSERT_TRUE(db);
    // A database holding only an unrelated table is still made into a journal, and the table is
    // kept.
    ASSERT_TRUE(db->exec("CREATE TABLE notes (text TEXT)"));
  }
  auto journal = open();
  ASSERT_TRUE(journal->enabled());
  ASSERT_TRUE(journal->jobStarted(makeJob("job-a", 1, clock_.now())));
  journal.reset();
  {
    // Back to the first version's tables: the next open adds the prompts and keeps the job.
    auto db = sqlite::Database::open(path());
    ASSERT_TRUE(db);
    // These steps put back the first version's tables and version number, so the next open has to
    // migrate them.
    ASSERT_TRUE(db->exec("ALTER TABLE tasks DROP COLUMN prompt"));
    ASSERT_TRUE(db->exec("ALTER TABLE tasks DROP COLUMN operation_id"));
    ASSERT_TRUE(db->exec("ALTER TABLE jobs DROP COLUMN choices"));
    ASSERT_TRUE(db->exec("ALTER TABLE tasks ADD COLUMN settings TEXT NOT NULL DEFAULT 'null'"));
    ASSERT_TRUE(db->exec("DROP INDEX jobs_by_status"));
    ASSERT_TRUE(db->exec("ALTER TABLE jobs DROP COLUMN owner"));
    ASSERT_TRUE(db->setUserVersion(1));
  }
  journal = open();
  ASSERT_TRUE(journal->enabled());
  auto kept = journal->getJob("job-a");
  ASSERT_TRUE(kept) << kept.error().text();
  // A task migrated from the first version has an empty prompt.
  EXPECT_EQ(kept->Tasks.at(0).Prompt, "");
  journal.reset();
  {
    auto db = sqlite::Database::open(path());
    ASSERT_TRUE(db);
    // Migration brings the database to version 5.
    EXPECT_EQ(*db->userVersion(), 5);
    ASSERT_TRUE(db->exec("INSERT INTO notes VALUES ('kept')"));
    // A version newer than the program knows turns the journal off instead of migrating.
    ASSERT_TRUE(db->setUserVersion(99));
  }
  LogCapture log;
  journal = open();
  EXPECT_FALSE(journal->enabled());
  EXPECT_TRUE(log.contains("job journal off: failed to open job journal " + path() +
                           ": database version 99 is newer than this program knows (5)"));
  // The newer database is neither moved aside nor changed: its version stays 99.
  EXPECT_EQ(journal->movedAsideTo(), "");
  auto db = sqlite::Database::open(path());
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->userVersion(), 99);
}

TEST_F(JournalTest, ADamagedDatabaseIsMovedAsideAndAFreshOneMade) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"not a database", std::string(4096, 'x')},
      {"a header over garbage", std::string("SQLite format 3") + '\0' + std::string(8192, '\x7f')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string file = dir.file("pictavo.db");
    dir.write("pictavo.db", c.content);
    // A log left beside the damaged file must not be read into the fresh one.
    dir.write("pictavo.db-wal", "stale log");
    LogCapture log;
    JobJournal::Options options;
    options.clock = &clock_;
    // Opening finds the damage at once and moves the file aside.
    auto journal = JobJournal::open(file, options);
    ASSERT_TRUE(journal->enabled());
    EXPECT_EQ(journal->movedAsideTo(), file + ".corrupt-20270115T080000Z");
    // The moved file holds exactly the bytes that were there.
    EXPECT_EQ(dir.read("pictavo.db.corrupt-20270115T080000Z"), c.content);
    EXPECT_TRUE(log.contains("job journal: the damaged database was moved aside as " + file +
                             ".corrupt-20270115T080000Z; a new one is made"));
    ASSERT_TRUE(journal->jobStarted(makeJob("job-a", 1, clock_.now())));
    EXPECT_EQ(ids(*journal->listJobs()), (std::vector<std::string>{"job-a"}));
  }
}

TEST_F(JournalTest, AFailedWriteDuringAJobIsLoggedOnceAndFailsNothing) {
  LogCapture log;
  JobJournal::Options options;
  // A 10 ms busy timeout makes writes fail quickly while another connection holds the database.
  options.busyTimeout = 10ms;
  auto journal = open(options);
  // JobManager writes job and task changes through the journal.
  JobManager jobs(nullptr, nullptr, clock_, journal.get());
  auto job = jobs.StartJob(job_type::ImageGeneration, {std::make_shared<ImageTask>(0, "a"), std::make_shared<ImageTask>(1, "b"),
                                                       std::make_shared<ImageTask>(2, "c")});
  ASSERT_TRUE(job);
  const std::string id = (*job)->ID;
  const auto& tasks = (*job)->Tasks;
  {
    // Another writer holds the database: every write of the journal fails meanwhile.
    auto other = sqlite::Database::open(path());
    ASSERT_TRUE(other);
    auto lock = other->begin();
    ASSERT_TRUE(lock);
    jobs.TaskStarted(tasks[0]->ID);
    // This change and the start before it are both written while the lock is held, and fail.
    jobs.UpdateTaskProgress(tasks[0]->ID, task_status::Completed, "", "/out/img0.png", 0);
    journal->flush();
    jobs.TaskStarted(tasks[1]->ID);
    journal->flush();
  }
  // Written after the lock was released, so these succeed.
  jobs.UpdateTaskProgress(tasks[1]->ID, task_status::Failed, "boom", "", 1);
  jobs.UpdateTaskProgress(tasks[2]->ID, task_status::Completed, "", "/out/img2.png", 2);
  journal->flush();

  // Failed journal writes do not fail the job.
  EXPECT_EQ(jobs.GetCurrentJob()->Status, "completed");
  std::size_t lines = 0;
  // Counts log lines about this job's failed writes; only one is expected.
  for (const auto& line : log.lines()) lines += line.starts_with("job journal: failed to record job " + id + ": ");
  EXPECT_EQ(lines, 1u);
  // What was lost is lost; what came after the lock was released is written.
  EXPECT_EQ(statuses(*journal, id), (std::vector<std::string>{"pending", "failed", "completed"}));
  EXPECT_EQ(journal->getJob(id)->Job.Status, "completed");
}

// Root writes through permission bits, so it is given a folder nothing can be created in.
std::string unwritableFolder(const TempDir& dir) {
  // The folder is owned by the kernel, so not even root can create a file in it.
  if (::geteuid() == 0) return "/proc/self";
  std::string locked = dir.file("locked");
  std::filesystem::create_directory(locked);
  // Read and execute only: no file can be created inside.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  return locked;
}

TEST_F(JournalTest, AnUnwritableFolderTurnsTheJournalOffAndJobsStillRun) {
  LogCapture log;
  std::string file = unwritableFolder(dir_) + "/pictavo.db";
  JobJournal::Options options;
  options.clock = &clock_;
  auto journal = JobJournal::open(file, options);
  EXPECT_FALSE(journal->enabled());
  EXPECT_EQ(journal->movedAsideTo(), "");
  std::size_t warnings = 0;
  // The one warning names the file that failed to open.
  for (const auto& line : log.lines()) warnings += line.starts_with("job journal off: failed to open database " + file);
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(log.lines().size(), 1u) << "one warning and nothing else";
  auto listed = journal->listJobs();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "job journal is off");

  RecordingSink sink;
  EventService events(&sink);
  // JobManager runs with the off journal.
  JobManager jobs(&events, nullptr, clock_, journal.get());
  auto job = jobs.StartJob(job_type::ImageGeneration, {std::make_shared<ImageTask>(0, "a cat")});
  ASSERT_TRUE(job);
  jobs.TaskStarted((*job)->Tasks[0]->ID);
  jobs.UpdateTaskProgress((*job)->Tasks[0]->ID, task_status::Completed, "", "/out/img0.png", 0);
  EXPECT_EQ(jobs.GetCurrentJob()->Status, "completed");
  events.waitIdle();
  // Events still flow in order even though nothing is journaled.
  EXPECT_EQ(sink.names(), (std::vector<std::string>{"job_started", "image_generated", "job_progress", "job_completed"}));
}

TEST_F(JournalTest, TheEngineRecordsThroughTheJournal) {
  auto journal = open();
  JobManager jobs(nullptr, nullptr, clock_, journal.get());
  auto job = jobs.StartJob(job_type::ImageGeneration,
                           {std::make_shared<ImageTask>(4, "a cat"), std::make_shared<ImageTask>(5, "a dog")});
  ASSERT_TRUE(job);
  const std::string id = (*job)->ID;
  // On disk before StartJob returned.
  EXPECT_EQ(statuses(*journal, id), (std::vector<std::string>{"pending", "pending"}));
  // Task 0 completes and task 1 starts, then the job is cancelled.
  jobs.TaskStarted((*job)->Tasks[0]->ID);
  jobs.UpdateTaskProgress((*job)->Tasks[0]->ID, task_status::Completed, "", "/out/img4.png", 0);
  jobs.TaskStarted((*job)->Tasks[1]->ID);
  // Cancelled while task 1 was processing, so it reads cancelled with one attempt.
  ASSERT_TRUE(jobs.CancelCurrentJob());
  journal->flush();
  auto got = journal->getJob(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Job.Status, "cancelled");
  EXPECT_EQ(statuses(*journal, id), (std::vector<std::string>{"completed", "cancelled"}));
  EXPECT_EQ(got->Tasks[0].FilePath, "/out/img4.png");
  EXPECT_EQ(got->Tasks[1].Attempts, 1);
}

// Through a long job the write-ahead log stays near its limit, also while another connection (the
// library index's, another process's) holds a read snapshot now and then: such a reader keeps the
// log from being reset, and a log never emptied grows with every commit. Each of the two ways
// bounds it on its own: the regular copy into the database, after which the next commit resets
// the log, and emptying it once it is past its limit.
TEST_F(JournalTest, TheWriteAheadLogStaysNearItsLimitWhileReadersComeAndGo) {
  // 1 MiB log limit.
  constexpr std::int64_t kLimit = 1 << 20;
  // So large that it is never reached, which turns that bound off in a case.
  constexpr std::int64_t kNever = std::int64_t{1} << 40;
  struct Case {
    const char* name;
    std::int64_t checkpointEvery;
    std::int64_t logLimit;
  };
  const Case cases[] = {
      {"copied every 1,000 changes", 1000, kNever},
      {"emptied past 1 MiB", kNever, kLimit},
      {"both", 1000, kLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.file(std::string(c.name) + ".db");
    auto journal = JobJournal::open(
        file, {.clock = &clock_, .checkpointEvery = c.checkpointEvery, .logLimit = c.logLimit, .truncateWait = 1ms});
    ASSERT_TRUE(journal->enabled());
    // The same 1,000 tasks taken up again and again: the start's own commit stays small.
    constexpr int kTasks = 1000;
    constexpr int kRounds = 200;
    // 200 rounds of 100 tasks is 20,000 task runs over 1,000 positions: each position runs 20
    // times.
    constexpr int kTasksPerRound = 100;
    ASSERT_TRUE(journal->jobStarted(makeJob("job-a", kTasks, clock_.now())));
    auto reader = sqlite::Database::open(file);
    ASSERT_TRUE(reader) << reader.error().text();
    auto logSize = [&] {
      std::error_code error;
      auto size = std::filesystem::file_size(file + "-wal", error);
      return error ? std::uintmax_t{0} : size;
    };

    std::uintmax_t largest = 0;
    for (int round = 0; round < kRounds; ++round) {
      // The reader holds a snapshot through three rounds of every twenty.
      if (round % 20 == 15) {
        // A SELECT inside BEGIN opens a read snapshot, held until the COMMIT three rounds later.
        ASSERT_TRUE(reader->exec("BEGIN"));
        ASSERT_TRUE(reader->exec("SELECT count(*) FROM tasks"));
      }
      if (round % 20 == 18) ASSERT_TRUE(reader->exec("COMMIT"));
      for (int i = 0; i < kTasksPerRound; ++i) {
        // Cycles through positions 0 to 999 so the same tasks are taken up again.
        std::int64_t position = (round * kTasksPerRound + i) % kTasks;
        journal->taskChanged({"job-a", position, task_status::Processing, "", ""});
        journal->taskChanged({"job-a", position, task_status::Completed, "", "/out/" + std::to_string(position) + ".png"});
      }
      journal->flush();
      // Measured after each flush, when the round's writes have reached the log.
      largest = std::max(largest, logSize());
    }
    // A round writes some 150 KB to the log: the limit, plus what the rounds of a held snapshot and
    // those before the next try added.
    EXPECT_LT(largest, static_cast<std::uintmax_t>(3 * kLimit));
    // And every change is there.
    auto job = journal->getJob("job-a");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Job.SucceededTasks, kTasks);
    // 20,000 runs over 1,000 tasks give 20 attempts each.
    EXPECT_EQ(job->Tasks[0].Attempts, kRounds * kTasksPerRound / kTasks);
  }
}

// A large job's start is written in parts with the log copied between them: written at once, its
// task records would all stand in the log together. The log is never cut back here, so its file's
// size is the most it ever held.
TEST_F(JournalTest, ALargeStartKeepsTheWriteAheadLogSmall) {
  constexpr std::int64_t kNever = std::int64_t{1} << 40;
  // Log copies every 1,000 changes; emptying is turned off, so the log file never shrinks.
  auto journal = open({.checkpointEvery = 1000, .logLimit = kNever});
  ASSERT_TRUE(journal->enabled());
  constexpr std::size_t kTasks = 12000;
  // With 12,000 tasks of 1,000-byte prompts, each stored twice, the records exceed 20 MB.
  const std::string longPrompt(1000, 'p');
  Job job = makeJob("large", kTasks, clock_.now());
  for (std::size_t i = 0; i < kTasks; ++i)
    job.Tasks[i]->Data = std::make_shared<testing::ImageTask>(job.Tasks[i]->TaskIndex, longPrompt + std::to_string(i));
  ASSERT_TRUE(journal->jobStarted(job));

  std::error_code error;
  // The log file's size now is the most it ever held.
  auto logSize = std::filesystem::file_size(path() + "-wal", error);
  ASSERT_FALSE(error) << error.message();
  // The records alone are over 20 MB (prompt and record each hold the prompt); a part is some 5 MB.
  EXPECT_LT(logSize, static_cast<std::uintmax_t>(10 << 20));
  auto got = journal->getJob("large");
  ASSERT_TRUE(got) << got.error().text();
  // A start written in parts still reads as one running job with every task.
  EXPECT_EQ(got->Job.Status, "running");
  ASSERT_EQ(got->Tasks.size(), kTasks);
  EXPECT_EQ(got->Tasks[kTasks - 1].Prompt, longPrompt + std::to_string(kTasks - 1));
  EXPECT_EQ(ids(*journal->listJobs()), (std::vector<std::string>{"large"}));
}

}  // namespace
}  // namespace pictavo
