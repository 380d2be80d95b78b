/*
 * Tests the prompt-generation service end to end. Text lines become tasks of a JobManager job, and
 * each task asks the selected provider for a prompt through the Standin server. Results show up in
 * task fields, the journal, and events recorded by sink_. The fixture points each provider's base
 * URL at the Standin through environment variables, stores an OpenAI key, model and base prompt,
 * and gives the service its own EventService beside the job engine's. Workers and both event
 * queues finish on their own time, so tests call finish() before reading tasks, stats or events.
 */
#include "backend/llm_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <thread>

#include "backend/job_journal.h"
#include "remote_fixture.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::RecordingSink;
using testing::ScopedEnv;
using testing::Standin;

// The route key under which the Standin counts OpenAI and OpenAI-style requests.
constexpr const char* kChatRoute = "POST /chat/completions";

// The prompt service wired as the application wires it (an engine and an emitter of its own),
// with every provider pointed at the stand-in and an OpenAI key stored.
class LLMServiceTest : public testing::RemoteTest {
 protected:
  // Members are built in declaration order, so the three URL variables are already set when
  // service_, declared last, is constructed. OpenAI sits at the root, Gemini under /v1beta and
  // OpenRouter under /openrouter, which EachProviderReachesItsOwnAddress checks path by path.
  LLMServiceTest()
      : openaiURL_("PICTAVO_OPENAI_URL", standin_.url()),
        geminiURL_("PICTAVO_GEMINI_URL", standin_.url() + "/v1beta"),
        openrouterURL_("PICTAVO_OPENROUTER_URL", standin_.url() + "/openrouter"),
        engineEvents_(&sink_),
        ownEvents_(&sink_),
        jobs_(&engineEvents_, nullptr) {
    // These three settings are the baseline that StartRefusalsInTheirOrder restores before each
    // row.
    EXPECT_TRUE(config_->UpdateLLMProviderConfig("openai", {Standin::kApiKey, "gpt-test"}));
    EXPECT_TRUE(config_->UpdateLLMBasePrompt("Story paragraph: {TEXT}"));
    EXPECT_TRUE(config_->UpdateSelectedLLMProvider("openai"));
  }

  // Runs to the end of the job and of its events.
  void finish(LLMService& service) {
    // Jobs are awaited before the event queues, because ending a job emits events such as
    // job_completed that an earlier drain would miss.
    service.waitForJobs();
    engineEvents_.waitIdle();
    ownEvents_.waitIdle();
  }
  void finish() { finish(service_); }
  // Needs a current job, and at() throws on an index past its tasks.
  const Task& task(std::size_t i) { return *jobs_.GetCurrentJob()->Tasks.at(i); }
  std::vector<std::string> inputs() {
    std::vector<std::string> out;
    auto job = jobs_.GetCurrentJob();
    // Reads each task's input line back from its data JSON, in task order.
    for (const auto& t : job->Tasks) out.push_back(t->Data->toJson()["input_text"]);
    return out;
  }
  std::vector<std::int64_t> indexes() {
    std::vector<std::int64_t> out;
    auto job = jobs_.GetCurrentJob();
    for (const auto& t : job->Tasks) out.push_back(t->TaskIndex);
    return out;
  }
  std::vector<testing::RecordedEvent> events(const std::string& name) {
    std::vector<testing::RecordedEvent> out;
    for (auto& e : sink_.events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::int64_t requests(const std::string& route) { return standin_.stats()["requests"][route].get<std::int64_t>(); }
  void waitForInFlight(int n) {
    while (standin_.stats()["in_flight"].get<int>() < n) std::this_thread::sleep_for(10ms);
  }
  // Builds n lines, "text 0" to "text n-1", so a marker at the start of text applies to each of
  // them.
  std::vector<std::string> lines(int n, const std::string& text) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(text + " " + std::to_string(i));
    return out;
  }

  ScopedEnv openaiURL_, geminiURL_, openrouterURL_;
  RecordingSink sink_;
  EventService engineEvents_;
  EventService ownEvents_;
  JobManager jobs_;
  // The last argument is the per-task time limit. TaskFailuresAreReportedAndOthersGoOn builds a
  // 300 ms service to hit it.
  LLMService service_{*config_, &sink_, jobs_, &ownEvents_, 2s};
};

// restore() resets all four settings, then each row breaks some of them. The expected text is the
// first check the service fails: the placeholder row breaks both prompt and key but gets the
// placeholder error, and Anthropic fails on its key before being refused as unsupported. All three
// entry points must refuse with the same text.
TEST_F(LLMServiceTest, StartRefusalsInTheirOrder) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
    bool prefix = false;
  } cases[] = {
      {"placeholder before key",
       [&] {
         ASSERT_TRUE(config_->UpdateLLMBasePrompt("Describe the scene"));
         ASSERT_TRUE(config_->UpdateLLMProviderConfig("openai", {"", "gpt-test"}));
       },
       "base prompt must contain {TEXT} placeholder for text substitution"},
      {"no key", [&] { ASSERT_TRUE(config_->UpdateLLMProviderConfig("openai", {"", "gpt-test"})); },
       "API key not configured for provider: openai"},
      {"anthropic without a key", [&] { ASSERT_TRUE(config_->UpdateSelectedLLMProvider("anthropic")); },
       "API key not configured for provider: anthropic"},
      {"anthropic with a key",
       [&] {
         ASSERT_TRUE(config_->UpdateSelectedLLMProvider("anthropic"));
         ASSERT_TRUE(config_->UpdateLLMProviderConfig("anthropic", {"k", "claude"}));
       },
       "unsupported provider: anthropic"},
      {"proxy that does not parse", [&] { ASSERT_TRUE(service_.UpdateProxyURL("http://[::1")); },
       "failed to create proxy transport: invalid proxy URL: parse proxy URL: ", true},
  };
  auto restore = [&] {
    ASSERT_TRUE(config_->UpdateLLMBasePrompt("Story paragraph: {TEXT}"));
    ASSERT_TRUE(config_->UpdateSelectedLLMProvider("openai"));
    ASSERT_TRUE(config_->UpdateLLMProviderConfig("openai", {Standin::kApiKey, "gpt-test"}));
    ASSERT_TRUE(service_.UpdateProxyURL(""));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    c.arrange();
    for (auto got : {service_.ProcessTextInput("a line"), service_.StartPromptGeneration({"a line"}),
                     service_.ProcessPromptGenerationTasks({PromptGenerationData("a line", "", 0)})}) {
      ASSERT_FALSE(got);
      if (c.prefix) {
        EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
      } else {
        EXPECT_EQ(got.error().text(), c.want);
      }
    }
  }
  restore();
  // Input of only spaces and line breaks counts as having no lines at all.
  EXPECT_EQ(service_.ProcessTextInput(" \n\t\n  \r\n").error().text(), "no non-empty lines found in input text");
  EXPECT_EQ(service_.StartPromptGeneration({}).error().text(), "no text lines provided");
  EXPECT_EQ(service_.ProcessPromptGenerationTasks({}).error().text(), "no prompt generation tasks provided");
  EXPECT_FALSE(jobs_.GetCurrentJob()) << "no refusal starts a job";
  EXPECT_EQ(standin_.totalRequests(), 0);

  // [delay:500ms] keeps the first job running, so IsProcessing is true while the next two starts
  // are refused.
  ASSERT_TRUE(service_.ProcessTextInput("[delay:500ms] slow"));
  EXPECT_TRUE(service_.IsProcessing());
  EXPECT_EQ(service_.ProcessTextInput("another").error().text(), "prompt generation already in progress");
  // Even an empty task list gets the in-progress error, so that check comes before the empty-list
  // check.
  EXPECT_EQ(service_.ProcessPromptGenerationTasks({}).error().text(), "prompt generation already in progress");
  finish();
  // The single request is the slow line's; the refused starts sent nothing.
  EXPECT_EQ(requests(kChatRoute), 1);
}

// Blank lines are dropped and each kept line is trimmed. TaskIndex counts kept lines from 0, so
// "first\n\nsecond" gives two tasks with indexes 0 and 1, and the blank line takes none.
TEST_F(LLMServiceTest, LinesBecomeTasks) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"first\n\nsecond", {"first", "second"}},
      {"  one  \r\n\t\n\xC2\xA0two\xE3\x80\x80\n\n", {"one", "two"}},  // Unicode spaces are trimmed too
      {"solo", {"solo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(service_.ProcessTextInput(c.text));
    finish();
    EXPECT_EQ(inputs(), c.lines);
    std::vector<std::int64_t> want(c.lines.size());
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(indexes(), want);
    EXPECT_EQ(jobs_.GetCurrentJob()->Statistics.SuccessTasks, static_cast<std::int64_t>(c.lines.size()));
  }
}

// Both {TEXT} places are filled. The line's quotes, $1, backslash-n and its own {TEXT} arrive
// unchanged, so the fill does no escaping, no pattern replacement and no second pass over inserted
// text.
TEST_F(LLMServiceTest, PlaceholderFilledEverywhereUnchanged) {
  ASSERT_TRUE(service_.UpdateBasePrompt("Story paragraph: {TEXT}\nAgain: {TEXT}"));
  const std::string line = R"(a "quoted" $1 \n {TEXT}-like line)";
  ASSERT_TRUE(service_.StartPromptGeneration({line}));
  finish();
  auto body = standin_.stats()["last_bodies"]["openai"];
  EXPECT_EQ(body["messages"][0]["content"], "Story paragraph: " + line + "\nAgain: " + line);
  EXPECT_EQ(body["model"], "gpt-test") << "the configured model";
  EXPECT_EQ(body["max_completion_tokens"], 600);
}

TEST_F(LLMServiceTest, SuccessSendsTwoIdenticalPromptEvents) {
  // The index 7 given in the data is kept rather than renumbered from 0.
  ASSERT_TRUE(service_.ProcessPromptGenerationTasks({PromptGenerationData("a red kite", "", 7)}));
  finish();
  const Task& done = task(0);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.FilePath, "Prompt: a red kite") << "the task's file path holds the prompt";
  EXPECT_EQ(done.Data->toJson()["generated_text"], "Prompt: a red kite");
  EXPECT_EQ(done.TaskIndex, 7);

  // Both EventServices write to sink_, and the two recorded prompt_generated events carry
  // identical data.
  auto prompts = events("prompt_generated");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0].data, prompts[1].data);
  EXPECT_EQ(prompts[0].payload(), (nlohmann::json{{"job_id", jobs_.GetCurrentJob()->ID},
                                                  {"task_id", done.ID},
                                                  {"input_text", "a red kite"},
                                                  {"generated_text", "Prompt: a red kite"},
                                                  {"task_index", 7}}));
  EXPECT_EQ(events("job_completed").size(), 1u);
}

TEST_F(LLMServiceTest, TaskFailuresAreReportedAndOthersGoOn) {
  LLMService quick(*config_, &sink_, jobs_, &ownEvents_, 300ms);
  // The client accepts a whitespace-only answer (see the client tests), but the service fails that
  // task itself. So its error lacks the "API request failed" part that wraps the client errors of
  // the next two lines.
  ASSERT_TRUE(quick.StartPromptGeneration({"fine", "[blank-answer]", "[rate-limit]", "[delay:5s] slow"}));
  finish(quick);
  EXPECT_EQ(task(0).Status, "completed");
  EXPECT_EQ(task(1).Error, "failed to generate prompt: empty response content");
  EXPECT_EQ(task(2).Error, "failed to generate prompt: API request failed: API error [429]: Rate limit");
  EXPECT_TRUE(task(3).Error.starts_with("failed to generate prompt: API request failed: HTTP request failed: timeout: "))
      << "the task's time limit: " << task(3).Error;
  auto job = jobs_.GetCurrentJob();
  // The job still ends completed with three failed tasks; task failures don't fail the job.
  EXPECT_EQ(job->Status, "completed");
  EXPECT_EQ(job->Statistics.FailedTasks, 3);
  EXPECT_EQ(events("task_failed").size(), 3u);
}

// A worker taking a line up is one attempt in the journal.
TEST_F(LLMServiceTest, TasksAreRecordedInTheJournal) {
  auto journal = JobJournal::open(dir_.file("pictavo.db"));
  ASSERT_TRUE(journal->enabled());
  // This JobManager takes a clock and the journal, unlike the fixture's.
  JobManager jobs(&engineEvents_, nullptr, systemClock(), journal.get());
  LLMService service(*config_, &sink_, jobs, &ownEvents_, 2s);
  ASSERT_TRUE(service.StartPromptGeneration({"a red kite", "[blank-answer]"}));
  finish(service);
  // Flushed before reading, so the lookup sees the job's final writes.
  journal->flush();
  auto job = journal->getJob(jobs.GetCurrentJob()->ID);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Job.Type, "prompt_generation");
  EXPECT_EQ(job->Job.Status, "completed");
  ASSERT_EQ(job->Tasks.size(), 2u);
  EXPECT_EQ(job->Tasks[0].Status, "completed");
  EXPECT_EQ(job->Tasks[0].Attempts, 1);
  EXPECT_EQ(job->Tasks[0].FilePath, "Prompt: a red kite");
  EXPECT_EQ(job->Tasks[1].Status, "failed");
  EXPECT_EQ(job->Tasks[1].Attempts, 1);
  EXPECT_EQ(job->Tasks[1].Error, "failed to generate prompt: empty response content");
}

TEST_F(LLMServiceTest, ConcurrencyOneSendsInTaskOrder) {
  ASSERT_TRUE(service_.UpdateConcurrentReqs(1));
  LogCapture log;
  ASSERT_TRUE(service_.StartPromptGeneration(lines(5, "[delay:30ms] line")));
  finish();
  EXPECT_EQ(standin_.stats()["max_in_flight_by_route"][kChatRoute], 1);
  std::vector<std::string> calls;
  // Each logged task ID ends in "-" and its index, so the text after the last "-" gives the order
  // in which requests were sent.
  for (const auto& l : log.lines())
    if (l.starts_with("Calling LLM API for task: ")) calls.push_back(l.substr(l.rfind('-') + 1));
  EXPECT_EQ(calls, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST_F(LLMServiceTest, ConcurrencyFiveNeverExceedsFive) {
  ASSERT_TRUE(service_.UpdateConcurrentReqs(5));
  // Twelve 300 ms requests at five at a time keep the Standin busy long enough to reach exactly
  // five in flight.
  ASSERT_TRUE(service_.StartPromptGeneration(lines(12, "[delay:300ms] line")));
  finish();
  auto stats = standin_.stats();
  EXPECT_EQ(stats["max_in_flight_by_route"][kChatRoute], 5);
  EXPECT_EQ(stats["requests"][kChatRoute], 12);
  EXPECT_EQ(jobs_.GetCurrentJob()->Statistics.SuccessTasks, 12);
}

TEST_F(LLMServiceTest, CancellingLeavesUnstartedTasksUnsentAndUnreported) {
  ASSERT_TRUE(service_.UpdateConcurrentReqs(2));
  ASSERT_TRUE(service_.StartPromptGeneration(lines(6, "[delay:700ms] line")));
  // Waits until both workers have requests open before cancelling.
  waitForInFlight(2);
  ASSERT_TRUE(service_.CancelGeneration());
  finish();
  EXPECT_EQ(requests(kChatRoute), 2) << "tasks not started send nothing";
  auto job = jobs_.GetCurrentJob();
  EXPECT_EQ(job->Status, "cancelled");
  // Even the two tasks whose requests were already sent stay pending and raise no event.
  // job_cancelled is the only event.
  for (const auto& t : job->Tasks) EXPECT_EQ(t->Status, "pending") << t->ID;
  EXPECT_EQ(events("prompt_generated").size(), 0u);
  EXPECT_EQ(events("task_failed").size(), 0u);
  EXPECT_EQ(events("job_cancelled").size(), 1u);
  EXPECT_FALSE(service_.CancelGeneration()) << "nothing left to cancel";
}

TEST_F(LLMServiceTest, ProviderChangeDuringAJobFailsTheRemainingTasks) {
  ASSERT_TRUE(service_.UpdateConcurrentReqs(1));
  ASSERT_TRUE(service_.StartPromptGeneration({"[delay:500ms] first", "second", "third"}));
  waitForInFlight(1);
  // Only OpenAI has a key in this fixture, so the switch leaves no Gemini client. Tasks taken up
  // after it fail without sending anything.
  ASSERT_TRUE(service_.UpdateSelectedProvider("gemini"));
  finish();
  EXPECT_EQ(task(0).Status, "completed") << "the request in flight keeps its client";
  for (std::size_t i : {1u, 2u}) EXPECT_EQ(task(i).Error, "failed to generate prompt: client not initialized for provider: gemini");
  EXPECT_EQ(requests("POST /models/{model}:generateContent"), 0);
}

TEST_F(LLMServiceTest, EachProviderReachesItsOwnAddress) {
  // Keys for the two other providers, so each can build a client. The OpenRouter model contains a
  // slash and a colon.
  ASSERT_TRUE(config_->UpdateLLMProviderConfig("gemini", {Standin::kApiKey, "gemini-test"}));
  ASSERT_TRUE(config_->UpdateLLMProviderConfig("openrouter", {Standin::kApiKey, "vendor/model:free"}));
  struct {
    const char* provider;  // also the stand-in's endpoint name
    const char* route;
    const char* path;
  } cases[] = {{"gemini", "POST /models/{model}:generateContent", "/v1beta/models/gemini-test:generateContent"},
               {"openai", kChatRoute, "/chat/completions"},
               {"openrouter", "POST /openrouter/chat/completions", "/openrouter/chat/completions"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // Clears the counters so each row's request count starts at zero.
    standin_.reset();
    ASSERT_TRUE(service_.UpdateSelectedProvider(c.provider));
    EXPECT_TRUE(service_.HasCurrentProviderKey());
    ASSERT_TRUE(service_.ProcessTextInput("a harbour at dawn"));
    finish();
    EXPECT_EQ(requests(c.route), 1);
    EXPECT_EQ(standin_.stats()["last_paths"][c.provider], c.path);
    EXPECT_EQ(task(0).FilePath, "Prompt: a harbour at dawn");
  }
  // The OpenRouter model is sent verbatim, slash and colon included.
  EXPECT_EQ(standin_.stats()["last_bodies"]["openrouter"]["model"], "vendor/model:free");
}

TEST_F(LLMServiceTest, ProxyCredentialsNeverReachTheLog) {
  // host:port of the Standin, which serves here as the proxy too.
  const std::string hostPort = standin_.url().substr(std::string("http://").size());
  ASSERT_TRUE(service_.UpdateProxyURL("http://user:secret@" + hostPort));
  LogCapture log;
  ASSERT_TRUE(service_.ProcessTextInput("through the proxy"));
  finish();
  EXPECT_EQ(task(0).Status, "completed") << task(0).Error;
  EXPECT_EQ(standin_.stats()["proxied"], 1);
  // Both user and password are masked as xxxxx in the logged URL, which also gains a trailing "/".
  EXPECT_TRUE(log.contains("Using proxy: http://xxxxx:xxxxx@" + hostPort + "/"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

}  // namespace
}  // namespace pictavo
