/*
 * Tests the HTTP API end to end. The fixture builds the real image, transform, video and prompt
 * services, each with its own JobManager, and wires them into an HTTPServer guarded by a session
 * token. It starts the server on a port and sends real requests through the shared HttpClient. The
 * tests check routing, status codes, plain-text error bodies and CORS headers, refusal of a busy
 * job kind, and saving and serving of preview images with range and conditional requests. They
 * also check the token, cookie, Origin and Sec-Fetch-Site rules that decide which requests may
 * start work, using the remote fixture's request counts to show that refused requests sent
 * nothing.
 */
#include "backend/http_server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/file_service.h"
#include "backend/image_generation_service.h"
#include "backend/image_transform_service.h"
#include "backend/llm_service.h"
#include "backend/video_generation_service.h"
#include "platform/base64.h"
#include "remote_fixture.h"
#include "support/listen_backlog.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;

// The API over real pipelines (each with its own job engine), against the stand-in.
class HttpApiTest : public testing::RemoteTest {
 protected:
  // Members are built in declaration order, not initializer order. The services hold references to
  // api_, resizer_, the job managers and upload_, so those members must stay declared above the
  // services that use them.
  HttpApiTest()
      : api_(*config_, standin_.url(), clock_),
        upload_(standin_.url(), *config_, &sink_),
        imageJobs_(nullptr, nullptr),
        transformJobs_(nullptr, nullptr),
        videoJobs_(nullptr, nullptr),
        promptJobs_(nullptr, nullptr),
        files_(NewFileService(*config_)),
        images_(api_, *config_, imageJobs_, &sink_, resizer_),
        transforms_(api_, *config_, *files_, transformJobs_, &sink_, resizer_, &upload_),
        videos_(api_, *config_, videoJobs_, &sink_, &upload_),
        llm_(*config_, &sink_, promptJobs_, nullptr),
        server_(&images_, &transforms_, &videos_, &llm_, files_.get(), SessionGuard("secret-token")) {
    // The output directory is set before the server starts, so no request can be handled before
    // saved files have a place to go.
    EXPECT_TRUE(config_->SetOutputDirectory(dir_.file("out")));
    EXPECT_TRUE(server_.Start());
    // Every case below expects this exact origin echoed in access-control-allow-origin, and only a
    // page from this origin may use the session cookie.
    server_.setAllowedOrigins({"http://127.0.0.1:5555"});
  }
  // Jobs started by a test keep running in the background. Waiting here, before the members and
  // the base fixture are torn down, keeps an image, transform or video job from using a service,
  // sink or remote server that is already gone.
  ~HttpApiTest() override {
    images_.waitForJobs();
    transforms_.waitForJobs();
    videos_.waitForJobs();
  }

  // The default header list carries the correct token. A test that passes its own list replaces it
  // entirely, so an empty list sends no token at all.
  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {{"X-Pictavo-Token", "secret-token"}}) {
    HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server_.GetPort()) + path;
    request.body = body;
    request.headers = std::move(headers);
    request.timeout = 10s;
    auto response = HttpClient::shared().send(request);
    // A transport failure is recorded and an empty HttpResponse is returned, so the status checks
    // that follow fail instead of crashing on a missing value.
    EXPECT_TRUE(response) << response.error().text();
    return response.value_or(HttpResponse{});
  }

  testing::InstantClock clock_;
  testing::RecordingSink sink_;
  ImageApiService api_;
  UploadService upload_;
  ImageResizer resizer_{90};
  JobManager imageJobs_, transformJobs_, videoJobs_, promptJobs_;
  std::unique_ptr<FileService> files_;
  ImageGenerationService images_;
  ImageTransformService transforms_;
  VideoGenerationService videos_;
  LLMService llm_;
  HTTPServer server_;
};

// A burst of connections (a page opening many pictures at once) must not wait for the kernel to
// resend handshakes that a short accept queue dropped.
TEST_F(HttpApiTest, ListensWithAnAcceptQueueForABurst) {
  // The backlog is read back from the listening socket on the server's port and compared with the
  // width the support helper considers enough for a burst.
  EXPECT_GE(testing::listenBacklog(server_.GetPort()), testing::wideBacklog());
}

// Each case fixes the whole response body, including the trailing newline. An empty or null task
// list is a 500 with a "Generation failed" prefix on generate-images but a 400 on the other task
// routes.
TEST_F(HttpApiTest, RoutesAnswersAndFailures) {
  const std::string imageTask = R"({"provider":"google_fx","google_params":{"prompt":"[size:8x8]"},"client_settings":{"filename_prefix":"a","task_index":0}})";
  const std::string recraftTask = R"({"provider":"recraft","recraft_params":{"prompt":"[size:8x8]"},"client_settings":{"filename_prefix":"b","task_index":1}})";
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;  // whole body
  } cases[] = {
      {"OPTIONS", "/no/such/route", "", 200, ""},
      {"POST", "/api/generate-images", "[]", 500, "Generation failed: no image generation tasks provided\n"},
      {"POST", "/api/generate-images", "null", 500, "Generation failed: no image generation tasks provided\n"},
      {"POST", "/api/generate-videos", "[]", 400, "No tasks provided\n"},
      {"POST", "/api/process-image-tasks", "null", 400, "No tasks provided\n"},
      {"POST", "/api/process-prompt-tasks", "[]", 400, "No tasks provided\n"},
      {"POST", "/api/process-prompt-tasks", R"([{"input_text":"x","task_index":0}])", 400,
       "LLM provider not configured or API key missing\n"},
      {"GET", "/api/save-preview-image", "", 405, "Method not allowed\n"},
      {"POST", "/temp/x.png", "", 405, "Method not allowed\n"},
      {"GET", "/temp/..secret", "", 403, "Access denied\n"},
      {"GET", "/temp/missing.png", "", 404, "File not found\n"},
      {"GET", "/nothing-here", "", 404, "404 page not found\n"},
      {"POST", "/api/save-preview-image", "not a data uri", 500,
       "Failed to save image: failed to parse data URI: invalid data URI format: expected 'data:type;base64,data'\n"},
      {"PUT", "/api/generate-images", "[" + imageTask + "," + recraftTask + "," + imageTask + "]", 200,
       R"({"message":"Started generation of 3 images","providers":{"google_fx":2,"recraft":1},"status":"success","tasks":3})"
       "\n"},
  };
  // Every answer, including OPTIONS on an unknown route and every error, must carry the same CORS
  // headers; only error answers are also checked for a plain-text content type.
  for (const auto& c : cases) {
    // The body is cut to 40 characters in the trace, so the long three-task array does not flood
    // failure output.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 40));
    auto res = call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
    // Header lookups use lower-case names, which is how the client's response map keys them.
    EXPECT_EQ(res.headers["access-control-allow-origin"], "http://127.0.0.1:5555");
    EXPECT_EQ(res.headers["access-control-allow-methods"], "POST, GET, OPTIONS");
    if (c.status >= 400) {
      EXPECT_EQ(res.headers["content-type"], "text/plain; charset=utf-8");
    }
  }
  // Both a body that is not JSON and a well-formed body whose seed of 1e300 cannot be read into
  // the task fields are reported with the same "Invalid JSON: " prefix.
  for (const std::string body : {"{not json", R"([{"provider":"google_fx","video_from_prompt_params":{"prompt":"x","seed":1e300}}])"}) {
    auto bad = call("POST", "/api/generate-videos", body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(bad.body.starts_with("Invalid JSON: ")) << bad.body;
  }
}

// The transform route refuses a second batch while its first is still running, yet
// generate-images, served by another service with its own JobManager, starts at once. The 409
// depends on the first job still being busy when the second request arrives.
TEST_F(HttpApiTest, BusyKindsAreRefusedOthersStart) {
  const std::string slow =
      R"([{"provider":"google_fx","operation":"transform","google_transform_params":{"input_image":"data:image/png;base64,iVBORw0KGgo=","prompt":"[delay:700ms] [size:8x8]"},"client_settings":{"filename_prefix":"t","task_index":0}}])";
  auto first = call("POST", "/api/process-image-tasks", slow);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body,
            R"({"message":"Started processing of 1 tasks","operations":{"transform":1},"providers":{"google_fx":1},"status":"success","tasks":1})"
            "\n");
  auto busy = call("POST", "/api/process-image-tasks", slow);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "Image processing already in progress\n");
  auto other = call("POST", "/api/generate-images",
                    R"([{"provider":"google_fx","google_params":{"prompt":"[size:8x8]"},"client_settings":{"filename_prefix":"g","task_index":0}}])");
  EXPECT_EQ(other.status, 200) << other.body;
}

TEST_F(HttpApiTest, PreviewImageRoundTripAndHealth) {
  std::string bytes = "\x89PNG fake picture bytes";
  auto saved = call("POST", "/api/save-preview-image", "data:image/png;base64," + base64Encode(bytes),
                    {{"X-Pictavo-Token", "secret-token"}, {"Content-Type", "text/plain"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto answer = nlohmann::json::parse(saved.body);
  EXPECT_EQ(answer["status"], "success");
  std::string url = answer["http_url"];
  std::string prefix = "http://localhost:" + std::to_string(server_.GetPort()) + "/temp/";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  auto fetched = call("GET", "/temp/" + url.substr(prefix.size()));
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, bytes);
  EXPECT_FALSE(fetched.headers["last-modified"].empty());
  auto part = call("GET", "/temp/" + url.substr(prefix.size()), "",
                   {{"X-Pictavo-Token", "secret-token"}, {"Range", "bytes=1-3"}});
  // The range is inclusive, so "bytes=1-3" returns three bytes, the same as substr(1, 3).
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(1, 3));
  // Any other answer goes out whole, not cut to the asked range.
  auto stale = call("GET", "/temp/" + url.substr(prefix.size()), "",
                    {{"X-Pictavo-Token", "secret-token"}, {"Range", "bytes=1-3"}, {"If-Range", "\"other\""}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, bytes);
  auto beyond = call("GET", "/temp/" + url.substr(prefix.size()), "",
                     {{"X-Pictavo-Token", "secret-token"}, {"Range", "bytes=900-999"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers["content-range"], "bytes */" + std::to_string(bytes.size()));
  auto unchanged = call("GET", "/temp/" + url.substr(prefix.size()), "",
                        {{"X-Pictavo-Token", "secret-token"}, {"If-Modified-Since", fetched.headers["last-modified"]}});
  // Sending back the exact last-modified value as If-Modified-Since yields 304.
  EXPECT_EQ(unchanged.status, 304);

  // Health is asked with no headers at all, so it must answer without the token.
  auto health = call("GET", "/api/health", "", {});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(nlohmann::json::parse(health.body),
            (nlohmann::json{{"port", server_.GetPort()}, {"service", "pictavo-http-server"}, {"status", "healthy"}}));
  EXPECT_EQ(HTTPService(server_).GetServerPort(), server_.GetPort());
}

// With the right token, a request still fails with 403 when its Host names a foreign host. The
// token is also accepted from a pictavo_token cookie among other cookies.
TEST_F(HttpApiTest, RequestsWithoutTheTokenOrFromAForeignHostAreRefused) {
  const std::string task = R"([{"provider":"google_fx","google_params":{"prompt":"[size:8x8]"},"client_settings":{"filename_prefix":"n","task_index":0}}])";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{{"X-Pictavo-Token", "wrong"}}, 401},
      {{{"Cookie", "other=1; pictavo_token=secret-token"}}, 200},
      {{{"X-Pictavo-Token", "secret-token"}, {"Host", "evil.example:" + std::to_string(server_.GetPort())}}, 403},
  };
  for (const auto& c : cases) {
    auto res = call("POST", "/api/generate-images", task, c.headers);
    EXPECT_EQ(res.status, c.status);
    // Waiting after each request makes the remote request count settled before it is read.
    images_.waitForJobs();
  }
  // Exactly one of the four cases is authorised, so exactly one image request must have reached
  // the remote API.
  EXPECT_EQ(standin_.stats()["requests"]["POST /api/v2/images"], 1) << "only the authorised request started work";
  // The preflight stays open so the page can ask before sending its token.
  EXPECT_EQ(call("OPTIONS", "/api/generate-images", "", {}).status, 200);
}

// The session cookie reaches the API from any local page of the same site; only the application's
// own page (and clients that send the token header without being a page) may start work with it.
TEST_F(HttpApiTest, OnlyTheApplicationsOwnPageMayUseTheCookie) {
  const std::string task = R"([{"provider":"google_fx","google_params":{"prompt":"[size:8x8]"},"client_settings":{"filename_prefix":"o","task_index":0}}])";
  const std::pair<std::string, std::string> cookie{"Cookie", "pictavo_token=secret-token"};
  const std::pair<std::string, std::string> token{"X-Pictavo-Token", "secret-token"};
  auto origin = [](std::string value) { return std::pair<std::string, std::string>{"Origin", std::move(value)}; };
  auto site = [](std::string value) { return std::pair<std::string, std::string>{"Sec-Fetch-Site", std::move(value)}; };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"cookie from another local page", {cookie, origin("http://127.0.0.1:8000")}, 403},
      {"cookie from localhost elsewhere", {cookie, origin("http://localhost:3000"), site("same-site")}, 403},
      {"cookie from an opaque origin", {cookie, origin("null")}, 403},
      {"cookie, no Origin, another site", {cookie, site("cross-site")}, 403},
      {"cookie, no Origin, same site", {cookie, site("same-site")}, 403},
      {"header from another local page", {token, origin("http://127.0.0.1:8000")}, 403},
      {"cookie from the page's own origin", {cookie, origin("http://127.0.0.1:5555"), site("same-site")}, 200},
      {"header from the page's own origin", {token, origin("http://127.0.0.1:5555"), site("cross-site")}, 200},
      {"header without an Origin (a script)", {token}, 200},
      {"header, no Origin, same site", {token, site("same-site")}, 200},
      {"cookie typed in the address bar", {cookie, site("none")}, 200},
      {"cookie from the API's own origin", {cookie, site("same-origin")}, 200},
  };
  // Counts the cases expected to start work, so the final check can compare it with the requests
  // the remote API received.
  int started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call("POST", "/api/generate-images", task, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    // Every refusal in this table comes from the origin check, not the token check, so all of them
    // carry the same body.
    if (c.status == 403) EXPECT_EQ(res.body, "Forbidden origin\n");
    images_.waitForJobs();
    if (c.status == 200) ++started;
  }
  // Even with a valid token or cookie, a refused case must not start a job, so the remote count
  // equals the number of 200 cases (six here).
  EXPECT_EQ(standin_.stats()["requests"]["POST /api/v2/images"], started) << "a refused request sent nothing";
}

}  // namespace
}  // namespace pictavo
