#include "backend/api_service.h"

#include <gtest/gtest.h>

#include <functional>

#include "backend/media_utils.h"
#include "remote_fixture.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;
using testing::InstantClock;
using testing::LogCapture;
using testing::ScopedEnv;

class ApiServiceTest : public testing::RemoteTest {
 protected:
  ImageApiService service(ApiTimeouts timeouts = {}) { return ImageApiService(*config_, standin_.url(), clock_, timeouts); }
  nlohmann::json prompt(const std::string& text) {
    return {{"prompt", text}, {"aspect_ratio", "IMAGE_ASPECT_RATIO_PORTRAIT"}};
  }
  std::int64_t requests(const std::string& route) {
    auto r = standin_.stats()["requests"];
    return r.contains(route) ? r[route].get<std::int64_t>() : 0;
  }

  InstantClock clock_;
};

TEST_F(ApiServiceTest, ImageExchangeAnswersAndErrors) {
  struct Case {
    std::string prompt;
    std::string want;  // prefix of the result, or the whole error text
    bool ok;
  } cases[] = {
      {"a cat [size:64x32]", "data:image/png;base64,", true},
      {"a cat [size:64x32] [format:jpeg]", "data:image/jpeg;base64,", true},
      {"a cat [size:64x32] [format:webp]", "data:image/webp;base64,", true},
      {"[size:64x32] [bom]", "data:image/png;base64,", true},
      {"[status:400]", "standin error 400", false},
      {"[status:401]", "authentication failed: invalid API key", false},
      {"[status:403]", kAccessRefused, false},
      {"[status:500]", "standin error 500", false},
      {"[status:502]", "standin error 502", false},
      {"[status:418]", "standin error 418", false},
      {"[no-comma]", "malformed data URI: missing comma separator", false},
      {"[not-data-uri]", "invalid response format: expected data URI but got: https://example.invalid/" + std::string(76, 'x'), false},
      {"[no-result]", "empty result from API", false},
      {"[success:false]", "API error: model refused", false},
  };
  auto api = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    auto got = api.GenerateImage("google_fx", prompt(c.prompt));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_TRUE(got->starts_with(c.want)) << got->substr(0, 40);
      auto decoded = ParseDataURI(*got);
      ASSERT_TRUE(decoded) << "the stand-in answers a real, decodable image";
      EXPECT_GT(decoded->bytes.size(), 20u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  auto badJson = api.GenerateImage("google_fx", prompt("[bad-json]"));
  ASSERT_FALSE(badJson);
  EXPECT_TRUE(badJson.error().text().starts_with("failed to parse API response: ")) << badJson.error().text();
}

TEST_F(ApiServiceTest, ConnectionClosedWithoutAnAnswer) {
  // The stand-in's [drop] marker closes the connection once it has read the request. A generation
  // is paid work: each attempt goes out once, even with a kept-alive connection to the service
  // idle in the pool (libcurl takes such a connection closing for a stale one and sends again).
  auto api = service();
  nlohmann::json transform = {{"prompt", "[drop]"}, {"input_image", "data:image/png;base64,iVBORw0KGgo="}};
  struct Case {
    std::string route;
    std::function<Result<std::string>()> call;
  } cases[] = {
      {"POST /api/v2/images", [&] { return api.GenerateImage("google_fx", prompt("a cat [drop]")); }},
      {"POST /api/v2/images", [&] { return api.TransformImage("recraft", transform); }},
      {"POST /api/v2/videos", [&] { return api.GenerateVideo("google_fx", "generate_video_from_prompt", prompt("[drop]")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    standin_.reset();
    ASSERT_FALSE(api.GetVideoStatus("op-none")) << "a GET leaves its connection in the pool";
    auto got = c.call();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("request failed: connection: ")) << got.error().text();
    EXPECT_EQ(requests(c.route), 1);
  }
}

TEST_F(ApiServiceTest, RequestCarriesTheRecordAndTheKey) {
  auto api = service();
  nlohmann::json params = {{"prompt", "[size:16x16] x"}, {"seed", 42}, {"input_image", "data:image/png;base64,iVBORw0KGgo="}};
  auto transformed = api.TransformImage("recraft", params);
  ASSERT_TRUE(transformed) << transformed.error().text();
  auto stats = standin_.stats();
  EXPECT_EQ(stats["last_bodies"]["images"],
            (nlohmann::json{{"provider", "recraft"}, {"operation", "transform"}, {"parameters", params}}));
  EXPECT_EQ(stats["last_headers"]["images"]["X-API-Key"], testing::Standin::kApiKey);
  EXPECT_EQ(stats["last_headers"]["images"]["Content-Type"], "application/json");
}

TEST_F(ApiServiceTest, WrongOrMissingKey) {
  ASSERT_TRUE(config_->UpdateAPIKey("wrong"));
  auto wrong = service().GenerateImage("google_fx", prompt("x"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "authentication failed: invalid API key");

  standin_.reset();
  ASSERT_TRUE(config_->UpdateAPIKey(""));
  auto api = service();
  for (auto result : {api.GenerateImage("google_fx", prompt("x")), api.TransformImage("google_fx", prompt("x")),
                      api.GenerateVideo("google_fx", "generate_video_from_prompt", prompt("x")),
                      api.PollVideoUntilComplete("op-1")}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().ends_with("authentication required: no valid API key")) << result.error().text();
  }
  EXPECT_TRUE(standin_.totalRequests() == 0) << "nothing is sent without a key";
}

TEST_F(ApiServiceTest, SlowAnswerEndsAtTheDeadline) {
  ApiTimeouts timeouts;
  timeouts.image = 300ms;
  auto got = service(timeouts).GenerateImage("google_fx", prompt("[delay:3s]"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("request failed: timeout: ")) << got.error().text();
}

TEST_F(ApiServiceTest, ProxyFromTheEnvironment) {
  {
    ScopedEnv proxy("PICTAVO_PROXY", "http://user:secret@" + standin_.url().substr(7));
    LogCapture log;
    ASSERT_TRUE(service().GenerateImage("google_fx", prompt("[size:8x8]")));
    EXPECT_EQ(standin_.stats()["proxied"], 1);
    EXPECT_TRUE(log.contains("Using API proxy: http://xxxxx:xxxxx@" + standin_.url().substr(7) + "/"))
        << "credentials never reach the log";
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  {
    ScopedEnv proxy("PICTAVO_PROXY", "http://user:secret@[::1");
    LogCapture log;
    ASSERT_TRUE(service().GenerateImage("google_fx", prompt("[size:8x8]")));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_TRUE(log.contains("Warning: Invalid PICTAVO_PROXY URL 'http://xxxxx@[::1': parse proxy URL: "
                             "Bad IPv6 address. Using direct connection."));
  }
  {
    ScopedEnv proxy("PICTAVO_PROXY", "http://[::1");
    LogCapture log;
    ASSERT_TRUE(service().GenerateImage("google_fx", prompt("[size:8x8]")));
    EXPECT_EQ(standin_.stats()["proxied"], 1) << "an unparsable proxy is not used";
    bool warned = false;
    for (const auto& line : log.lines())
      warned = warned || line.starts_with("Warning: Invalid PICTAVO_PROXY URL 'http://[::1': ");
    EXPECT_TRUE(warned);
  }
}

TEST_F(ApiServiceTest, ProxyNamedByTheSystemEnvironment) {
  ScopedEnv https("HTTPS_PROXY", std::nullopt), httpsLower("https_proxy", std::nullopt), httpLower("http_proxy", std::nullopt),
      noProxy("NO_PROXY", std::nullopt), noProxyLower("no_proxy", std::nullopt);
  const std::string port = standin_.url().substr(standin_.url().rfind(':') + 1);
  // A loopback address never goes through a proxy from the environment, so the service is named
  // by a host under standin.test, which the stand-in's proxy takes for its own.
  ApiTimeouts timeouts;
  timeouts.image = 20s;
  ImageApiService api(*config_, "http://api.standin.test:" + port, clock_, timeouts);
  auto proxied = [&] { return standin_.stats()["proxied"].get<int>(); };

  ScopedEnv http("HTTP_PROXY", "http://user:secret@127.0.0.1:" + port);
  LogCapture log;
  auto through = api.GenerateImage("google_fx", prompt("[size:8x8]"));
  ASSERT_TRUE(through) << through.error().text();
  EXPECT_EQ(proxied(), 1);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  {
    ScopedEnv excluded("NO_PROXY", "localhost,.standin.test");
    auto direct = api.GenerateImage("google_fx", prompt("[size:8x8]"));
    ASSERT_FALSE(direct) << "the name resolves nowhere without the proxy";
    EXPECT_TRUE(direct.error().text().starts_with("request failed: ")) << direct.error().text();
    EXPECT_EQ(proxied(), 1);
  }
  {
    ScopedEnv unusable("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(testing::closedPort()));
    ScopedEnv own("PICTAVO_PROXY", "http://127.0.0.1:" + port);
    auto owned = api.GenerateImage("google_fx", prompt("[size:8x8]"));
    ASSERT_TRUE(owned) << "PICTAVO_PROXY wins over the environment's proxy: " << owned.error().text();
    EXPECT_EQ(proxied(), 2);
  }
}

TEST_F(ApiServiceTest, VideoStartRetriesTimeoutsAndServerErrors) {
  ApiTimeouts timeouts;
  timeouts.videoStart = 400ms;
  timeouts.videoStartStep = 0ms;
  LogCapture log;

  standin_.script("videos", {{{"delay_ms", 2000}}, nlohmann::json::object()});
  auto afterTimeout = service(timeouts).GenerateVideo("google_fx", "generate_video_from_prompt", prompt("x"));
  ASSERT_TRUE(afterTimeout) << afterTimeout.error().text();
  EXPECT_TRUE(afterTimeout->starts_with("op-"));
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{5s}));
  EXPECT_TRUE(log.contains("Retry attempt 1/3 after 5s backoff"));

  InstantClock fresh;
  nlohmann::json bad = {{"status", 502}, {"body", "bad gateway"}};
  standin_.script("videos", {bad, bad, bad, bad});
  ImageApiService api(*config_, standin_.url(), fresh, timeouts);
  auto fourErrors = api.GenerateVideo("google_fx", "generate_video_from_prompt", prompt("x"));
  ASSERT_FALSE(fourErrors);
  EXPECT_EQ(fourErrors.error().text(), "server error 502: bad gateway");
  EXPECT_EQ(fresh.sleeps(), (std::vector<std::chrono::nanoseconds>{5s, 10s, 20s}));
  EXPECT_TRUE(log.contains("Server error on attempt 4: server error 502: bad gateway"));
}

// A cancelled job ends the start's own retry wait at once: the request in flight finishes, and no
// further paid start is sent.
TEST_F(ApiServiceTest, VideoStartRetryWaitEndsOnCancel) {
  nlohmann::json bad = {{"status", 502}, {"body", "bad gateway"}};
  standin_.script("videos", {bad, bad, bad, bad});
  std::stop_source cancel;
  cancel.request_stop();
  auto got = service().attemptVideoStart("google_fx", "generate_video_from_prompt", prompt("x"), cancel.get_token());
  ASSERT_FALSE(got);
  EXPECT_TRUE(SendScheduler::cancelledWhileWaiting(got.error().error)) << got.error().error.text();
  EXPECT_FALSE(SendScheduler::retryable(got.error()));
  EXPECT_EQ(requests("POST /api/v2/videos"), 1);
}

TEST_F(ApiServiceTest, VideoStartFailuresThatAreNotRetried) {
  auto refused = ImageApiService(*config_, "http://127.0.0.1:" + std::to_string(testing::closedPort()), clock_)
                     .GenerateVideo("google_fx", "generate_video_from_prompt", prompt("x"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("request failed: connection: ")) << refused.error().text();

  auto emptyId = service().GenerateVideo("google_fx", "generate_video_from_prompt", prompt("[empty-op-id]"));
  ASSERT_FALSE(emptyId);
  EXPECT_EQ(emptyId.error().text(), "empty operation_id from API");
  standin_.script("videos", {{{"status", 400}, {"body", "bad prompt"}}});
  auto badRequest = service().GenerateVideo("google_fx", "generate_video_from_prompt", prompt("x"));
  ASSERT_FALSE(badRequest);
  EXPECT_EQ(badRequest.error().text(), "bad prompt");
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_EQ(requests("POST /api/v2/videos"), 2) << "the refused connection never arrived";
}

TEST_F(ApiServiceTest, PollingToTheEnd) {
  auto api = service();
  auto start = [&](const std::string& text) {
    auto id = api.GenerateVideo("google_fx", "generate_video_from_prompt", prompt(text));
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or("");
  };
  auto video = api.PollVideoUntilComplete(start("a river"));
  ASSERT_TRUE(video) << video.error().text();
  EXPECT_TRUE(video->starts_with("data:video/mp4;base64,"));
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{3s, 3s})) << "pending, processing, success";

  struct Case {
    std::string operation;
    std::string error;
  } cases[] = {
      {"op-unknown", "failed to get video status: operation not found or expired"},
      {start("[video-status:queued]"), "unknown status: queued"},
      {start("[video-error]"),
       R"({"error":"Generation blocked by safety filters","translations":{"en":"Generation blocked by safety filters","ru":"Генерация заблокирована фильтрами безопасности"}})"},
      {start("[video-error-plain]"), R"({"error":"Generation blocked by safety filters"})"},
  };
  for (const auto& c : cases) {
    auto got = api.PollVideoUntilComplete(c.operation);
    ASSERT_FALSE(got) << c.operation;
    EXPECT_EQ(got.error().text(), c.error);
  }

  std::string busy = start("x");
  standin_.script("status", {{{"status", 503}, {"body", "busy"}}});
  auto unavailable = api.PollVideoUntilComplete(busy);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().text(), "failed to get video status: API request failed with status 503 Service Unavailable: busy");
}

TEST_F(ApiServiceTest, PollingGivesUpAfterTenMinutes) {
  auto api = service();
  auto id = api.GenerateVideo("google_fx", "generate_video_from_prompt", prompt("[polls:100000]"));
  ASSERT_TRUE(id);
  auto got = api.PollVideoUntilComplete(*id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "video generation timeout after 10 minutes");
  // The limit is tested before each request: 200 pauses of 3 s reach exactly 10 minutes, one more passes it.
  EXPECT_EQ(clock_.sleeps().size(), 201u);
}

}  // namespace
}  // namespace pictavo
