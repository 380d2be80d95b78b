/*
 * Exercises JobHistoryService over a journal seeded with 501 bulk-inserted old jobs and two
 * journaled ones, both through the localhost HTTP API and by direct calls. The fixture first lets
 * a JobJournal make the tables, then inserts the old rows with raw SQL in one transaction. It then
 * reopens the journal and replays job-a's and job-b's task changes, flushing before any test
 * reads. The HTTP tests send each request with the session token and compare status and body, and
 * for list answers also the count and the leading ids. A bridge test reaches the same methods by
 * name, and the last test checks that every entry point reports an off journal.
 */
#include "backend/job_history_service.h"

#include <gtest/gtest.h>

#include <memory>

#include "backend/http_server.h"
#include "backend/job_journal.h"
#include "bridge/bound_services.h"
#include "platform/http_client.h"
#include "platform/sqlite.h"
#include "support/journal_jobs.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::TempDir;

// The shared helper's last argument is the first task index, so job-a's tasks carry index 1 and 2,
// as kJobA expects.
Job makeJob(const std::string& id, std::size_t tasks, Clock::TimePoint startedAt) {
  return testing::journalJob(id, tasks, startedAt, 1);
}

// 501 old jobs, then "job-a" (one task done, one failed, ended) and "job-b" (no tasks, running).
// The localhost API serving only the history, started; null when it could not start.
std::unique_ptr<HTTPServer> serveHistory(JobHistoryService* history) {
  // Every other service slot is null, so only the job history routes have anything behind them;
  // the SessionGuard's token is what each request must send in X-Pictavo-Token, and any other
  // token answers 401.
  auto server = std::make_unique<HTTPServer>(nullptr, nullptr, nullptr, nullptr, nullptr, SessionGuard("secret-token"));
  server->setJobHistory(history);
  // A server that cannot bind comes back null, and each caller's ASSERT stops the test there.
  if (!server->Start()) return nullptr;
  return server;
}

// Each test gets its own temporary database and manual clock, so the seeded rows and times are the
// same in every test.
class JobHistoryTest : public ::testing::Test {
 protected:
  JobHistoryTest() {
    // Opening and at once dropping a journal leaves its tables made, which the raw INSERT below
    // depends on.
    JobJournal::open(path(), {.clock = &clock_}).reset();  // the schema
    {
      auto db = sqlite::Database::open(path());
      EXPECT_TRUE(db);
      // One transaction around all the inserts keeps 501 rows to a single commit.
      auto tx = db->begin();
      auto insert = db->prepare("INSERT INTO jobs (id, type, status, started_at, total_tasks) "
                                "VALUES (?1, 'image_generation', 'completed', ?2, 0)");
      EXPECT_TRUE(tx && insert);
      // started_at is stored as milliseconds since the epoch; every old job gets the clock's
      // current instant, one second before job-a starts, so job-a and job-b list ahead of all of
      // them.
      auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
      // i runs from 0 through 500 inclusive: 501 rows, one more than the 500 a page may hold, so
      // the limit cases can tell a capped page from the whole table.
      for (int i = 0; i <= 500; ++i) {
        EXPECT_TRUE(insert->bindAll("old-" + std::to_string(i), at));
        EXPECT_TRUE(insert->run());
      }
      EXPECT_TRUE(tx->commit());
    }
    // Reopened with the manual clock so the jobs journaled below take their times from it.
    journal_ = JobJournal::open(path(), {.clock = &clock_});
    // job-a starts one second past the clock's start, which is the started_at in kJobA.
    clock_.advance(1s);
    EXPECT_TRUE(journal_->jobStarted(makeJob("job-a", 2, clock_.now())));
    journal_->taskChanged({"job-a", 0, task_status::Processing, "", ""});
    journal_->taskChanged({"job-a", 0, task_status::Completed, "", "/out/img1.png"});
    // Task 1 enters Processing twice before it fails, so kJobA counts two attempts for it and one
    // for task 0.
    journal_->taskChanged({"job-a", 1, task_status::Processing, "", ""});
    journal_->taskChanged({"job-a", 1, task_status::Processing, "", ""});
    journal_->taskChanged({"job-a", 1, task_status::Failed, "content policy violation", ""});
    // Thirty seconds separate job-a's start from its end, the gap between started_at and ended_at
    // in kJobA.
    clock_.advance(30s);
    journal_->jobEnded("job-a", job_status::Completed, clock_.now());
    clock_.advance(1s);
    // job-b has no tasks and never ends, so it stays running and, as the newest start, lists
    // first.
    EXPECT_TRUE(journal_->jobStarted(makeJob("job-b", 0, clock_.now())));
    // Task changes and ends are queued; the flush writes them before any test reads the database.
    journal_->flush();
  }
  std::string path() const { return dir_.file("pictavo.db"); }

  TempDir dir_;
  ManualClock clock_;
  std::unique_ptr<JobJournal> journal_;
};

// The whole detail answer for job-a with default paging: the counts follow from the replayed
// changes, next_offset is null because both tasks fit on the one page, and first_prompt repeats
// task 0's prompt.
const nlohmann::json kJobA = nlohmann::json::parse(R"({
  "id": "job-a", "type": "image_generation", "status": "completed",
  "started_at": "2027-01-15T08:00:01Z", "ended_at": "2027-01-15T08:00:31Z",
  "total_tasks": 2, "succeeded_tasks": 1, "failed_tasks": 1, "cancelled_tasks": 0, "unfinished_tasks": 0,
  "first_prompt": "prompt 0",
  "tasks": [
    {"position": 0, "index": 1, "status": "completed", "error": "", "file_path": "/out/img1.png", "attempts": 1,
     "prompt": "prompt 0"},
    {"position": 1, "index": 2, "status": "failed", "error": "content policy violation", "file_path": "",
     "attempts": 2, "prompt": "prompt 1"}
  ],
  "task_total": 2, "next_offset": null})");

TEST_F(JobHistoryTest, TheRoutesAnswerFromTheJournal) {
  // The history reads straight from the fixture's journal; the HTTP server only routes to it.
  JobHistoryService history(journal_.get());
  auto server = serveHistory(&history);
  ASSERT_TRUE(server);

  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string body;                // the whole answer, when not empty
    std::vector<std::string> first;  // the first ids listed
    // Left at -1, the body is not parsed as a job list.
    int count = -1;                  // how many jobs are listed
    std::string token = "secret-token";
  };
  // Cases run in order against one server and journal, so the deletes near the end change what
  // later cases see: once job-b is gone the list starts at job-a. before=old-1 with limit 3 yields
  // only old-0 because nothing older remains. Limits above 500, even one too large for 64 bits,
  // are capped at 500 rather than refused. Zero, negatives, text and an empty value answer 400,
  // and so does an unknown before id, rather than 404.
  const Case cases[] = {
      {"GET", "/api/jobs", 200, "", {"job-b", "job-a", "old-500"}, 50},
      {"GET", "/api/jobs?limit=2", 200, "", {"job-b", "job-a"}, 2},
      {"GET", "/api/jobs?limit=2&before=job-a", 200, "", {"old-500", "old-499"}, 2},
      {"GET", "/api/jobs?limit=3&before=old-1", 200, "", {"old-0"}, 1},
      {"GET", "/api/jobs?limit=500", 200, "", {"job-b"}, 500},
      {"GET", "/api/jobs?limit=501", 200, "", {"job-b"}, 500},
      {"GET", "/api/jobs?limit=99999999999999999999", 200, "", {"job-b"}, 500},
      {"GET", "/api/jobs?limit=0", 400, "invalid limit \"0\": less than 1\n"},
      {"GET", "/api/jobs?limit=-3", 400, "invalid limit \"-3\": less than 1\n"},
      {"GET", "/api/jobs?limit=-99999999999999999999", 400, "invalid limit \"-99999999999999999999\": not a whole number\n"},
      {"GET", "/api/jobs?limit=ten", 400, "invalid limit \"ten\": not a whole number\n"},
      {"GET", "/api/jobs?limit=5x", 400, "invalid limit \"5x\": not a whole number\n"},
      {"GET", "/api/jobs?limit=", 400, "invalid limit \"\": not a whole number\n"},
      {"GET", "/api/jobs?before=no-such-job", 400, "invalid before: job not found: no-such-job\n"},
      {"GET", "/api/jobs", 401, "Unauthorized\n", {}, -1, "wrong-token"},
      {"GET", "/api/jobs/job-a", 200, kJobA.dump() + "\n"},
      {"GET", "/api/jobs/job-a", 401, "Unauthorized\n", {}, -1, "wrong-token"},
      {"GET", "/api/jobs/no-such-job", 404, "job not found: no-such-job\n"},
      {"DELETE", "/api/jobs/no-such-job", 404, "job not found: no-such-job\n"},
      {"POST", "/api/jobs/job-a", 405, "Method not allowed\n"},
      {"POST", "/api/jobs", 405, "Method not allowed\n"},
      {"DELETE", "/api/jobs/job-b", 401, "Unauthorized\n", {}, -1, "wrong-token"},
      {"DELETE", "/api/jobs/job-b", 200, "{\"job_id\":\"job-b\",\"success\":true}\n"},
      {"GET", "/api/jobs/job-b", 404, "job not found: job-b\n"},
      {"DELETE", "/api/jobs/job-b", 404, "job not found: job-b\n"},
      {"GET", "/api/jobs?limit=2", 200, "", {"job-a", "old-500"}, 2},
  };
  for (const auto& c : cases) {
    // Names the method and path in any failure message, since the cases share one loop.
    SCOPED_TRACE(c.method + " " + c.path);
    HttpRequest request;
    request.method = c.method;
    request.url = "http://127.0.0.1:" + std::to_string(server->GetPort()) + c.path;
    request.headers = {{"X-Pictavo-Token", c.token}};
    request.timeout = 10s;
    auto response = HttpClient::shared().send(request);
    // A transport failure stops the whole test, because later cases rely on the deletes made by
    // earlier ones.
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, c.status) << response->body;
    // An empty expected body means only the status and, for lists, the ids are checked.
    if (!c.body.empty()) {
      EXPECT_EQ(response->body, c.body);
    }
    // Only list cases go on to parse the body as JSON with a jobs array.
    if (c.count < 0) continue;
    auto jobs = nlohmann::json::parse(response->body).at("jobs");
    EXPECT_EQ(static_cast<int>(jobs.size()), c.count);
    std::vector<std::string> first;
    // Takes no more ids than the case names and stops early on a short page, so a shortfall shows
    // as a mismatch instead of an out-of-range read.
    for (std::size_t i = 0; i < c.first.size() && i < jobs.size(); ++i) first.push_back(jobs[i].at("id"));
    EXPECT_EQ(first, c.first);
  }
  // Stop reports whether the server shut down; a failure there fails the test.
  EXPECT_TRUE(server->Stop());
}

// A job's tasks come a page at a time, of one status if asked, with how many there are and where the
// next page starts; a page that cannot be read is refused.
TEST_F(JobHistoryTest, TheDetailOfAJobComesInPages) {
  // 2,500 tasks: up to 1,999 completed, every tenth from 3 failed and 5 completed with an error,
  // 2,000 processing, the rest pending.
  ASSERT_TRUE(journal_->jobStarted(makeJob("big", 2500, clock_.now())));
  // Below position 2,000, those ending in 3 fail (3, 13, … 1993: 200 tasks) and the other 1,800
  // complete, position 5 with an error text. Position 2000 is set processing and 2001 to 2499 are
  // never touched, which leaves 499 pending.
  for (std::int64_t p = 0; p < 2000; ++p) {
    if (p % 10 == 3)
      journal_->taskChanged({"big", p, task_status::Failed, "content policy violation", ""});
    else
      journal_->taskChanged({"big", p, task_status::Completed, p == 5 ? "details not written" : "", "/out/" + std::to_string(p)});
  }
  journal_->taskChanged({"big", 2000, task_status::Processing, "", ""});
  // Flushed so the server's reads see every queued change.
  journal_->flush();

  JobHistoryService history(journal_.get());
  auto server = serveHistory(&history);
  ASSERT_TRUE(server);
  // Each case is one query on job big's detail route, with the expected total under its filter,
  // the page's size, its leading positions and the next offset.
  struct Case {
    std::string query;
    long status;
    std::string error;                 // the answer's text when refused
    std::int64_t total = 0;            // task_total
    std::size_t count = 0;             // tasks on the page
    std::vector<std::int64_t> first;  // their first positions
    // Empty when no page follows, which the answer shows as null.
    std::optional<std::int64_t> next;  // next_offset
  };
  // Pages default to and are capped at 1,000 tasks, and next_offset is offset plus page size while
  // tasks remain. The failed filter counts 201: the 200 failures plus position 5, completed with
  // an error, which also stays among the 1,800 completed. So completed from offset 1000 begins at
  // 1111, since every ten positions give nine completed. Pending from 400 begins at 2401 with 99
  // of 499 left. An offset past the end gives an empty page, but one too large for 64 bits is
  // refused while such a limit is capped. Status matching is case-sensitive.
  const Case cases[] = {
      {"", 200, "", 2500, 1000, {0, 1}, 1000},
      {"?offset=1000", 200, "", 2500, 1000, {1000, 1001}, 2000},
      {"?offset=2000", 200, "", 2500, 500, {2000, 2001}, std::nullopt},
      {"?offset=2500", 200, "", 2500, 0, {}, std::nullopt},
      {"?offset=99999999", 200, "", 2500, 0, {}, std::nullopt},
      {"?limit=3", 200, "", 2500, 3, {0, 1, 2}, 3},
      {"?limit=5000", 200, "", 2500, 1000, {0}, 1000},
      {"?limit=99999999999999999999", 200, "", 2500, 1000, {0}, 1000},
      {"?status=", 200, "", 2500, 1000, {0}, 1000},
      {"?status=failed", 200, "", 201, 201, {3, 5, 13}, std::nullopt},
      {"?status=failed&offset=1&limit=2", 200, "", 201, 2, {5, 13}, 3},
      {"?status=completed&offset=1000", 200, "", 1800, 800, {1111}, std::nullopt},
      {"?status=processing", 200, "", 1, 1, {2000}, std::nullopt},
      {"?status=pending&offset=400&limit=100", 200, "", 499, 99, {2401}, std::nullopt},
      {"?status=cancelled", 200, "", 0, 0, {}, std::nullopt},
      {"?offset=-1", 400, "invalid page: offset -1 is negative"},
      {"?offset=ten", 400, "invalid page: offset \"ten\" is not a whole number"},
      {"?offset=", 400, "invalid page: offset \"\" is not a whole number"},
      {"?offset=99999999999999999999", 400, "invalid page: offset \"99999999999999999999\" is not a whole number"},
      {"?limit=0", 400, "invalid page: limit 0 is less than 1"},
      {"?limit=-5", 400, "invalid page: limit -5 is less than 1"},
      {"?limit=2x", 400, "invalid page: limit \"2x\" is not a whole number"},
      {"?status=done", 400, "invalid page: unknown status \"done\" (pending, processing, completed, failed or cancelled)"},
      {"?status=unfinished", 400, "invalid page: unknown status \"unfinished\" (pending, processing, completed, failed or cancelled)"},
      {"?status=FAILED", 400, "invalid page: unknown status \"FAILED\" (pending, processing, completed, failed or cancelled)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpRequest request;
    // Every query goes to the detail route of job big.
    request.url = "http://127.0.0.1:" + std::to_string(server->GetPort()) + "/api/jobs/big" + c.query;
    request.headers = {{"X-Pictavo-Token", "secret-token"}};
    request.timeout = 10s;
    auto response = HttpClient::shared().send(request);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, c.status) << response->body;
    // A refused page answers in plain text ending in a newline; there is no JSON to check.
    if (c.status != 200) {
      EXPECT_EQ(response->body, c.error + "\n");
      continue;
    }
    auto job = nlohmann::json::parse(response->body);
    EXPECT_EQ(job.at("id"), "big");
    // total_tasks counts the whole job whatever the filter, while task_total counts only the tasks
    // matching it.
    EXPECT_EQ(job.at("total_tasks"), 2500);
    EXPECT_EQ(job.at("task_total"), c.total);
    // A case without a next offset expects JSON null, not a missing key.
    EXPECT_EQ(job.at("next_offset"), c.next ? nlohmann::json(*c.next) : nlohmann::json(nullptr));
    const auto& tasks = job.at("tasks");
    EXPECT_EQ(tasks.size(), c.count);
    std::vector<std::int64_t> first;
    // Compares no more leading positions than the case names.
    for (std::size_t i = 0; i < c.first.size() && i < tasks.size(); ++i) first.push_back(tasks[i].at("position"));
    EXPECT_EQ(first, c.first);
  }

  // Each task on a page reads as it does on the whole list.
  auto failed = history.GetJob("big", 1, 1, "failed");
  ASSERT_TRUE(failed) << failed.error().text();
  // Offset 1 and limit 1 under the failed filter pick position 5, stored as completed with an
  // error; its attempts read 0 because it never went through Processing.
  EXPECT_EQ(failed->at("tasks").at(0), nlohmann::json::parse(R"({"position": 5, "index": 6, "status": "completed",
      "error": "details not written", "file_path": "/out/5", "attempts": 0, "prompt": "prompt 5"})"));
  // Bounds are checked before the job is looked for.
  auto refused = history.GetJob("no-such-job", -1);
  ASSERT_FALSE(refused);
  // The refusal is classified as a bad page even for a job that does not exist.
  EXPECT_EQ(JobHistoryService::refusalOf(refused.error()), JobHistoryService::Refusal::InvalidPage);
  EXPECT_TRUE(server->Stop());
}

// The page reaches the same answers by name.
TEST_F(JobHistoryTest, TheBoundServiceAnswersThePage) {
  JobHistoryService history(journal_.get());
  BridgeRegistry registry;
  // Registers the service's methods under the name JobHistoryService, so they can be called with a
  // method name and an argument list.
  bindJobHistoryService(registry, history);

  // With only the id given, the default paging applies, so the parsed answer equals kJobA.
  auto job = registry.call("JobHistoryService", "GetJob", {"job-a"});
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(nlohmann::json::parse(*job), kJobA);
  // The journal view reads a large job's later pages by the same name.
  auto second = registry.call("JobHistoryService", "GetJob", {"job-a", 1, 1});
  // Offset 1, limit 1: only job-a's second task comes back, while task_total still counts both.
  ASSERT_TRUE(second) << second.error().text();
  auto secondPage = nlohmann::json::parse(*second);
  ASSERT_EQ(secondPage.at("tasks").size(), 1u);
  EXPECT_EQ(secondPage.at("tasks").at(0), kJobA.at("tasks").at(1));
  EXPECT_EQ(secondPage.at("task_total"), kJobA.at("tasks").size());

  // Limit 1 before job-a: the next older job is old-500, the newest of the bulk rows.
  auto page = registry.call("JobHistoryService", "ListJobs", {1, "job-a"});
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(nlohmann::json::parse(*page).at("jobs").at(0).at("id"), "old-500");

  // After the delete, reading the job by name fails with the same not-found text the HTTP route
  // sends.
  ASSERT_TRUE(registry.call("JobHistoryService", "DeleteJob", {"job-a"}));
  auto gone = registry.call("JobHistoryService", "GetJob", {"job-a"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "job not found: job-a");
}

TEST(JobHistoryOff, EachCallAnswersThatTheJournalIsOff) {
  TempDir dir;
  // A plain file stands where the database's folder should be.
  dir.write("not-a-folder", "x");
  // A database that cannot be made at all: its folder is a file.
  auto off = JobJournal::open(dir.file("not-a-folder/pictavo.db"));
  // The journal object still exists but is off, so the history over it can be tested.
  ASSERT_FALSE(off->enabled());
  // A null journal and one that failed to open must give the same refusal from each of the three
  // methods.
  for (JobJournal* journal : {static_cast<JobJournal*>(nullptr), off.get()}) {
    JobHistoryService history(journal);
    auto list = history.ListJobs(10, "");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(), "job journal is off");
    auto job = history.GetJob("job-a");
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().text(), "job journal is off");
    auto deleted = history.DeleteJob("job-a");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text(), "job journal is off");
  }

  // The API says so too, whether it has a history over an off journal or none at all.
  JobHistoryService history(off.get());
  // Each pass builds its own server and stops it before the next starts, so both the list route
  // and the detail route answer 503 with the same text in either setup.
  for (JobHistoryService* served : {&history, static_cast<JobHistoryService*>(nullptr)}) {
    auto server = serveHistory(served);
    ASSERT_TRUE(server);
    for (std::string path : {"/api/jobs", "/api/jobs/job-a"}) {
      HttpRequest request;
      request.url = "http://127.0.0.1:" + std::to_string(server->GetPort()) + path;
      request.headers = {{"X-Pictavo-Token", "secret-token"}};
      request.timeout = 10s;
      auto response = HttpClient::shared().send(request);
      ASSERT_TRUE(response) << response.error().text();
      EXPECT_EQ(response->status, 503) << path;
      EXPECT_EQ(response->body, "job journal is off\n") << path;
    }
    EXPECT_TRUE(server->Stop());
  }
}

}  // namespace
}  // namespace pictavo
