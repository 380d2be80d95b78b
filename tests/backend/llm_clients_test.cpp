/*
 * Runs the OpenAI and Gemini completion clients against the fixture's Standin HTTP server, whose
 * replies are steered by markers in each prompt. The tests check returned text, error wording, and
 * the exact request bodies, paths and headers sent. They also check how the clients treat
 * environment and own proxies, dropped connections, cancellation and deadlines. stats() reads the
 * Standin's counters (requests per route, requests in flight, last path, body and headers per
 * endpoint), so each assertion on it must come after the call it observes. The table tests share
 * Case and check(), which compare either the answer or the error text, exactly or by prefix.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "backend/llm_provider_clients/gemini_client.h"
#include "backend/llm_provider_clients/openai_client.h"
#include "support/standin.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;
using testing::Standin;

// A case of a client table: the prompt (markers steer the stand-in) and either the text returned
// or the error, whole or as a prefix when the rest is the JSON parser's own wording.
struct Case {
  std::string prompt;
  std::string want;
  bool ok = false;
  bool prefix = false;
};

// A success row needs a value equal to want. A failure row needs an error whose text equals want,
// or only starts with it when prefix is set, so wording after the prefix may change. An ASSERT
// failure returns from check alone, so the calling loop still runs the remaining rows.
void check(const Case& c, const Result<std::string>& got) {
  // The prompt is the only field that tells rows apart, so it tags every failure.
  SCOPED_TRACE(c.prompt);
  if (c.ok) {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    return;
  }
  ASSERT_FALSE(got) << *got;
  if (c.prefix) {
    EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
  } else {
    EXPECT_EQ(got.error().text(), c.want);
  }
}

class LLMClientTest : public ::testing::Test {
 protected:
  // Each call builds a new client on the fixture's Standin. The default key is the one the Standin
  // accepts, and any other key draws its wrong-key errors.
  std::shared_ptr<OpenAIClient> openai(const std::string& key = Standin::kApiKey) {
    return NewOpenAIClient(key, standin_.url() + "/");  // a trailing "/" on the base is dropped
  }
  // Unlike openai(), the base is passed without a trailing slash.
  std::shared_ptr<GeminiClient> gemini(const std::string& key = Standin::kApiKey) {
    return NewGeminiClient(key, standin_.url());
  }
  nlohmann::json stats() { return standin_.stats(); }
  // Polls every 10 ms until the Standin holds at least n requests open. There is no time limit, so
  // a request that never arrives hangs the test.
  void waitForInFlight(int n) {
    while (stats()["in_flight"].get<int>() < n) std::this_thread::sleep_for(10ms);
  }

  Standin standin_;
};

// The three scripted replies match the first three rows in order, so those rows must stay first
// and in this order. Later rows get the Standin's marker-driven answers.
TEST_F(LLMClientTest, OpenAIAnswersAndErrors) {
  // The code 1.5 is fractional, so the error text must show it as 1.5, not a truncated 1.
  const std::string errorBody = R"({"error":{"message":"boom","code":1.5}})";
  standin_.script("openai", {{{"status", 500}, {"body", nlohmann::json{{"choices", nlohmann::json::array()}}}},
                             {{"status", 200}, {"body", nlohmann::json::parse(errorBody)}},
                             {{"status", 404}, {"body", {{"error", "model gpt-x does not exist"}}}}});
  // A status 500 body without an error member is shown raw after the status. An error member wins
  // even under status 200. The code, when present, is printed in brackets whether it is a number
  // or a string.
  Case cases[] = {
      {"status 500 with JSON and no error member", R"(API returned status 500: {"choices":[]})"},
      {"status 200 with an error member and a fractional code", "API error [1.5]: boom"},
      {"status 404 with the error as a bare text", "API error: model gpt-x does not exist"},
      {"Story paragraph: a cat on a roof", "Prompt: a cat on a roof", true},
      {"[two-parts] only the first choice", "Prompt: only the first choice", true},
      {"[blank-answer]", "  \n\t  \n", true},  // trimmed by the caller, not here
      {"[rate-limit]", "API error [429]: Rate limit"},
      {"[rate-limit:string]", "API error [rate_limit_exceeded]: Rate limit"},
      {"[rate-limit:none]", "API error: Rate limit"},
      {"[html:502]", "failed to parse response: ", false, true},
      {"[status:503]", "failed to parse response: ", false, true},
      {"[bad-json]", "failed to parse response: ", false, true},
      {"[empty-content]", "empty response content"},
      {"[no-candidates]", "no choices in response"},
  };
  auto client = openai();
  // One client serves every row, which also shows that it stays usable after each kind of failure.
  for (const auto& c : cases) check(c, client->GenerateCompletion({}, c.prompt, "gpt-test", 600, 0.7));

  check({"wrong key", "API error [invalid_api_key]: Incorrect API key provided"},
        openai("wrong")->GenerateCompletion({}, "x", "gpt-test", 600, 0.7));
}

TEST_F(LLMClientTest, OpenAIRequestMemberForMember) {
  // The body is compared as parsed JSON, so member order is not checked here, only the escaped
  // quotes and the values.
  ASSERT_TRUE(openai()->GenerateCompletion({}, "a \"quoted\" line", "", 600, 0.7));
  auto s = stats();
  EXPECT_EQ(s["last_paths"]["openai"], "/chat/completions");
  EXPECT_EQ(s["last_bodies"]["openai"], nlohmann::json::parse(R"({"model":"","messages":[{"role":"user",
      "content":"a \"quoted\" line"}],"max_completion_tokens":600,"temperature":1,"stream":false})"))
      << "the empty model is sent as it is, and the temperature is always 1";
  EXPECT_EQ(s["last_headers"]["openai"]["Authorization"], "Bearer test-key");
  EXPECT_EQ(s["last_headers"]["openai"]["Content-Type"], "application/json");

  // The fields are model, messages, token limit, temperature, top_p and stream. With zeros for the
  // three numbers, those members are omitted while stream false is still written. The ordered dump
  // also pins the member order.
  OpenAIRequest zero{"m", {{"user", "p"}}, 0, 0, 0, false};
  EXPECT_EQ(nlohmann::ordered_json(zero).dump(), R"({"model":"m","messages":[{"role":"user","content":"p"}],"stream":false})");
  // Temperature 1 dumps as 1.0, so it is held as a floating value, unlike the integer token limit.
  OpenAIRequest full{"m", {{"user", "p"}}, 600, 1, 0.5, true};
  EXPECT_EQ(nlohmann::ordered_json(full).dump(),
            R"({"model":"m","messages":[{"role":"user","content":"p"}],"max_completion_tokens":600,"temperature":1.0,"top_p":0.5,"stream":true})");
}

// Any JSON value reads as text. Numbers come out in their shortest form (1e3 becomes 1000, -7
// stays -7). Strings lose their quotes, and booleans and objects come out as their JSON dump.
TEST_F(LLMClientTest, FlexibleErrorCodeNeverFailsToRead) {
  struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"(429)", "429"},   {R"("rate_limit")", "rate_limit"}, {R"(1.5)", "1.5"},
      {R"(1e3)", "1000"},  {R"(-7)", "-7"},                   {R"(true)", "true"},
      {R"({"a":1})", R"({"a":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(nlohmann::json::parse(c.json).get<FlexibleErrorCode>().String(), c.want) << c.json;

  // A null code still yields an Error, with an empty code, instead of a read failure.
  OpenAIResponse noCode = nlohmann::json::parse(R"({"error":{"message":"m","code":null}})").get<OpenAIResponse>();
  ASSERT_TRUE(noCode.Error);
  EXPECT_EQ(noCode.Error->GetCode(), "");
}

// Unlike the OpenAI client, any non-200 status here gives the raw body after the status, even when
// it holds a JSON error member. The rate-limit and wrong-key rows therefore compare only a prefix
// of that body.
TEST_F(LLMClientTest, GeminiAnswersAndErrors) {
  Case cases[] = {
      {"Story paragraph: a lighthouse", "Prompt: a lighthouse", true},
      {"[two-parts] a storm", "Prompt: a storm\nContext: a stand-in scene", true},
      {"[blank-answer]", "  \n\t  \n", true},
      {"[status:400]", "API returned status 400: standin error 400"},
      {"[rate-limit]", R"(API returned status 429: {"error":{"code":429,)", false, true},
      {"[html:502]", "API returned status 502: <html>", false, true},
      {"[bad-json]", "failed to parse response: ", false, true},
      {"[no-candidates]", "no candidates in response"},
      {"[empty-content]", "empty response content"},
  };
  auto client = gemini();
  for (const auto& c : cases) check(c, client->GenerateCompletion({}, c.prompt, "gemini-test", 600, 0.7));

  check({"wrong key", R"(API returned status 400: {"error":{"code":400,)", false, true},
        gemini("wrong")->GenerateCompletion({}, "x", "gemini-test", 600, 0.7));
}

TEST_F(LLMClientTest, GeminiRequestAndModelPath) {
  // An empty model puts the default model name into the path.
  ASSERT_TRUE(gemini()->GenerateCompletion({}, "p", "", 600, 0.7));
  auto s = stats();
  EXPECT_EQ(s["last_paths"]["gemini"], "/models/gemini-1.5-flash:generateContent") << "the default model";
  EXPECT_EQ(s["last_headers"]["gemini"]["x-goog-api-key"], "test-key");
  EXPECT_EQ(s["last_headers"]["gemini"]["Content-Type"], "application/json");
  const std::string want =
      R"({"contents":[{"parts":[{"text":"p"}],"role":"user"}],"generationConfig":{"maxOutputTokens":600,"temperature":0.7},)"
      R"("safetySettings":[{"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_MEDIUM_AND_ABOVE"},)"
      R"({"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"BLOCK_MEDIUM_AND_ABOVE"},)"
      R"({"category":"HARM_CATEGORY_SEXUALLY_EXPLICIT","threshold":"BLOCK_MEDIUM_AND_ABOVE"},)"
      R"({"category":"HARM_CATEGORY_DANGEROUS_CONTENT","threshold":"BLOCK_MEDIUM_AND_ABOVE"}]})";
  EXPECT_EQ(s["last_bodies"]["gemini"], nlohmann::json::parse(want));
  // Building the same request by hand and dumping it in order pins the member order spelled out in
  // want, which the parsed comparison above cannot see.
  GeminiRequest record;
  record.Contents = {GeminiContent{{GeminiPart{"p"}}, "user"}};
  // The two trailing zeros of the config are left out of the dump, as want shows.
  record.GenerationConfig = GeminiGenerationConfig{600, 0.7, 0, 0};
  for (const char* category : {"HARM_CATEGORY_HARASSMENT", "HARM_CATEGORY_HATE_SPEECH", "HARM_CATEGORY_SEXUALLY_EXPLICIT",
                               "HARM_CATEGORY_DANGEROUS_CONTENT"})
    record.SafetySettings.push_back({category, "BLOCK_MEDIUM_AND_ABOVE"});
  EXPECT_EQ(nlohmann::ordered_json(record).dump(), want) << "members in their documented order";

  // Zero tokens and zero temperature leave generationConfig as an empty object rather than
  // removing it.
  ASSERT_TRUE(gemini()->GenerateCompletion({}, "p", "gemini-2.5-pro", 0, 0));
  s = stats();
  EXPECT_EQ(s["last_paths"]["gemini"], "/models/gemini-2.5-pro:generateContent");
  EXPECT_EQ(s["last_bodies"]["gemini"]["generationConfig"], nlohmann::json::object()) << "zero values are left out";

  // A model name is one path segment: it cannot climb to another model or route.
  auto escaped = gemini()->GenerateCompletion({}, "p", "../models/other", 600, 0.7);
  // The route count of 2 below shows the escaped name matched no generateContent route, so only
  // the two well-formed calls reached it.
  ASSERT_FALSE(escaped);
  EXPECT_TRUE(escaped.error().text().starts_with("API returned status 404: ")) << escaped.error().text();
  EXPECT_EQ(stats()["requests"]["POST /models/{model}:generateContent"], 2);
}

TEST_F(LLMClientTest, AConnectionClosedWithoutAnAnswerIsNotSentAgain) {
  stats();  // leaves a kept-alive connection to the stand-in in the pool
  auto got = openai()->GenerateCompletion({}, "[drop]", "gpt-test", 600, 0.7);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("HTTP request failed: connection: ")) << got.error().text();
  // A count of 1 shows the POST went out once, with no second send on a new connection after the
  // pooled one closed unanswered.
  EXPECT_EQ(stats()["requests"]["POST /chat/completions"], 1);
}

TEST_F(LLMClientTest, TheirOwnProxyWinsOverTheEnvironments) {
  // The port is the text after the last colon of the Standin URL.
  const std::string port = standin_.url().substr(standin_.url().rfind(':') + 1);
  // Not a loopback address, which would never go through the environment's proxy; the stand-in's
  // proxy takes names under standin.test for its own host.
  const std::string remote = "http://api.standin.test:" + port;
  // Both spellings of the no-proxy variable are cleared, so no exclusion inherited from the
  // environment can route around the proxy.
  testing::ScopedEnv noProxy("NO_PROXY", std::nullopt), noProxyLower("no_proxy", std::nullopt);
  testing::ScopedEnv environment("HTTP_PROXY", "http://127.0.0.1:" + port);
  auto viaEnvironment = NewOpenAIClient(Standin::kApiKey, remote)->GenerateCompletion({}, "x", "m", 600, 0.7);
  ASSERT_TRUE(viaEnvironment) << viaEnvironment.error().text();
  // proxied counts requests that reached the Standin in proxy form.
  EXPECT_EQ(stats()["proxied"], 1);

  // The environment proxy now points at a port with nothing listening, so the call only succeeds
  // if the client's own proxy replaces the environment's.
  testing::ScopedEnv unusable("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(testing::closedPort()));
  LLMHttpClient own;
  own.proxy = "http://127.0.0.1:" + port;
  auto viaOwn = NewGeminiClient(Standin::kApiKey, remote, own)->GenerateCompletion({}, "x", "m", 600, 0.7);
  ASSERT_TRUE(viaOwn) << viaOwn.error().text();
  EXPECT_EQ(stats()["proxied"], 2);
}

// The call runs on its own thread. The test waits until the Standin holds the [hang] request open
// before stopping, so the cancel hits a request in flight, not one still unsent.
TEST_F(LLMClientTest, CancellingAbortsTheRequestInFlight) {
  std::stop_source cancel;
  auto pending = std::async(std::launch::async, [&] {
    return openai()->GenerateCompletion({cancel.get_token()}, "[hang]", "gpt-test", 600, 0.7);
  });
  waitForInFlight(1);
  cancel.request_stop();
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "HTTP request failed: cancelled: request cancelled");
}

TEST_F(LLMClientTest, DeadlineEndsASlowAnswer) {
  // CallContext holds a stop token and a deadline. soon() runs at each call, giving each client a
  // fresh 300 ms before the Standin's 5 s delay ends.
  auto soon = [] { return CallContext{{}, std::chrono::steady_clock::now() + 300ms}; };
  for (auto got : {openai()->GenerateCompletion(soon(), "[delay:5s]", "m", 600, 0.7),
                   gemini()->GenerateCompletion(soon(), "[delay:5s]", "m", 600, 0.7)}) {
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("HTTP request failed: timeout: ")) << got.error().text();
  }
  // The deadline is already 1 ms past. The single counted request below is the delayed OpenAI call
  // above, so this one never left the client.
  auto passed = openai()->GenerateCompletion({{}, std::chrono::steady_clock::now() - 1ms}, "x", "m", 600, 0.7);
  ASSERT_FALSE(passed);
  EXPECT_TRUE(passed.error().text().starts_with("HTTP request failed: timeout: ")) << passed.error().text();
  EXPECT_EQ(stats()["requests"]["POST /chat/completions"], 1) << "nothing is sent once the deadline has passed";
}

}  // namespace
}  // namespace pictavo
