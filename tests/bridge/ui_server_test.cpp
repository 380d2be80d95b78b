/*
 * Starts a UIServer on loopback over a registry with two demo methods, an EventHub and an assets
 * handler, and talks to it over real HTTP. The fixture writes a ten-byte file and binds the
 * methods before Start. send builds each request against server_.origin() through the shared
 * HttpClient, with a ten-second timeout. The cases check who may call and fetch (token header,
 * cookie, query token, Host and Origin), that each answer closes its connection and is not
 * compressed, that files honour byte ranges, and that emitted events reach the /bridge/events
 * stream in order.
 */
#include "bridge/ui_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "backend/event_service.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "support/listen_backlog.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The page's server over a small registry and a stand-in for the page and "/images/" handler that
// serves one real file (so ranges go through the server's file answers).
class UIServerTest : public ::testing::Test {
 protected:
  // server_ is declared after dir_, registry_ and hub_, so they already exist when it takes them.
  // The methods and the file are in place before Start, so each test meets a running server with
  // both methods bound.
  UIServerTest() : server_(registry_, hub_, assets(), SessionGuard("secret")) {
    // Ten digits make range answers easy to read: bytes=2-5 must yield 2345.
    EXPECT_TRUE(writeFileAtomically(dir_.file("clip.bin"), "0123456789", 0644, Durability::Replaced));
    registry_.bind("Demo", "Twice", std::function<int(int)>([](int v) { return 2 * v; }));
    registry_.bind("Demo", "Refuse", std::function<Status()>([] { return fail("no job is running"); }));
    EXPECT_TRUE(server_.Start());
  }

  // Every path but the clip gets a plain echo of the path, which lets the cases see that a request
  // reached the handler. The clip goes through serveFileContent, so Range and If-Range are handled
  // by the server's own file answers.
  RequestHandler assets() {
    return [this](const ServerRequest& request) {
      if (request.path == "/images/clip.bin") {
        auto file = OpenFile::open(dir_.file("clip.bin"));
        HttpHeaders headers;
        headers.set("Content-Type", "video/mp4");
        return serveFileContent(request, *file, std::move(headers));
      }
      return ServerResponse::text(200, "asset " + request.path);
    };
  }

  // A transport failure records a test failure and returns a default HttpResponse, so callers can
  // compare status and body without checking first.
  HttpResponse send(const std::string& method, const std::string& target, const std::string& body, Headers headers) {
    HttpRequest request;
    request.method = method;
    request.url = server_.origin() + target;
    request.body = body;
    request.headers = std::move(headers);
    request.timeout = 10s;
    auto response = HttpClient::shared().send(request);
    EXPECT_TRUE(response) << response.error().text();
    return response.value_or(HttpResponse{});
  }

  testing::TempDir dir_;
  BridgeRegistry registry_;
  EventHub hub_;
  UIServer server_;
};

TEST_F(UIServerTest, CallsAndWhoMayMakeThem) {
  const Headers token = {{"X-Pictavo-Token", "secret"}};
  // The token cookie is the second pair in the header, so the server has to find its own name
  // among other cookies.
  const Headers cookie = {{"Cookie", "theme=dark; pictavo_token=secret"}};
  // The port is kept in the foreign Host values so that only the host name differs from a genuine
  // request.
  const std::string port = std::to_string(server_.port());
  const std::string twice = R"({"service":"Demo","method":"Twice","args":[21]})";
  // Calls that reach the registry answer 200 even for errors, carrying an error member; only the
  // guard answers 401 or 403. A query token is not accepted on a call. An Origin must equal the
  // server's own origin, even for another loopback port. A cookie without Origin passes only with
  // Sec-Fetch-Site same-origin. The page and /assets/ need no token, /images/ and /bridge/events
  // do, and the Host check applies to all of them.
  struct Case {
    std::string name, method, target, body;
    Headers headers;
    int status;
    std::string answer;  // the body, or its start when it ends with "*"
  } cases[] = {
      {"call with the header", "POST", "/bridge/call", twice, token, 200, R"({"result":42})"},
      {"call with the cookie", "POST", "/bridge/call", twice, cookie, 200, R"({"result":42})"},
      {"error value", "POST", "/bridge/call", R"({"service":"Demo","method":"Refuse","args":[]})", token, 200,
       R"({"error":"no job is running"})"},
      {"unknown method", "POST", "/bridge/call", R"({"service":"Demo","method":"Nope"})", token, 200,
       R"({"error":"unknown method: Demo.Nope"})"},
      {"wrong arguments", "POST", "/bridge/call", R"({"service":"Demo","method":"Twice","args":["x"]})", token, 200,
       R"({"error":"invalid arguments for Demo.Twice: *)"},
      {"not JSON", "POST", "/bridge/call", "{", token, 200, R"({"error":"invalid bridge call: *)"},
      {"not UTF-8", "POST", "/bridge/call", "\xcd\xcd{", token, 200, R"({"error":"invalid bridge call: *)"},
      {"no method", "POST", "/bridge/call", R"({"service":"Demo"})", token, 200,
       R"({"error":"invalid bridge call: service and method must be texts"})"},
      {"no token", "POST", "/bridge/call", twice, {}, 401, "Unauthorized\n"},
      {"wrong token", "POST", "/bridge/call", twice, {{"X-Pictavo-Token", "secreT"}}, 401, "Unauthorized\n"},
      {"token in the query of a call", "POST", "/bridge/call?token=secret", twice, {}, 401, "Unauthorized\n"},
      {"foreign host", "POST", "/bridge/call", twice, {{"X-Pictavo-Token", "secret"}, {"Host", "evil.example:" + port}},
       403, "Forbidden host\n"},
      {"other local origin", "POST", "/bridge/call", twice,
       {{"X-Pictavo-Token", "secret"}, {"Origin", "http://127.0.0.1:1"}}, 403, "Forbidden origin\n"},
      {"own origin", "POST", "/bridge/call", twice, {{"X-Pictavo-Token", "secret"}, {"Origin", server_.origin()}},
       200, R"({"result":42})"},
      {"cookie from another local page", "POST", "/bridge/call", twice,
       {{"Cookie", "pictavo_token=secret"}, {"Origin", "http://localhost:8000"}}, 403, "Forbidden origin\n"},
      {"cookie, no Origin, same site", "POST", "/bridge/call", twice,
       {{"Cookie", "pictavo_token=secret"}, {"Sec-Fetch-Site", "same-site"}}, 403, "Forbidden origin\n"},
      {"cookie from the page itself", "POST", "/bridge/call", twice,
       {{"Cookie", "pictavo_token=secret"}, {"Sec-Fetch-Site", "same-origin"}}, 200, R"({"result":42})"},
      {"page needs no token", "GET", "/", "", {}, 200, "asset /\n"},
      {"page assets neither", "GET", "/assets/app.js", "", {}, 200, "asset /assets/app.js\n"},
      {"page from a foreign host", "GET", "/", "", {{"Host", "evil.example:" + port}}, 403, "Forbidden host\n"},
      {"images need the token", "GET", "/images/a.png", "", {}, 401, "Unauthorized\n"},
      {"images with the cookie", "GET", "/images/a.png", "", cookie, 200, "asset /images/a.png\n"},
      {"events need the token", "GET", "/bridge/events", "", {}, 401, "Unauthorized\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = send(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(res.status, c.status);
    // A trailing * marks a prefix: the star is cut off and only the start of the body is compared.
    if (c.answer.ends_with("*")) {
      EXPECT_TRUE(res.body.starts_with(c.answer.substr(0, c.answer.size() - 1))) << res.body;
    } else {
      EXPECT_EQ(res.body, c.answer);
    }
  }
}

// A page opening many pictures at once must not wait for the kernel to resend handshakes that a
// short accept queue dropped.
TEST_F(UIServerTest, ListensWithAnAcceptQueueForABurst) {
  // The server's listen backlog, as testing::listenBacklog reads it for this port, must reach at
  // least testing::wideBacklog.
  EXPECT_GE(testing::listenBacklog(server_.port()), testing::wideBacklog());
}

// A connection the server closes when idle can be reused by the page at that moment, and the web
// view refuses the resend ("Failed to fetch"): no connection is kept for a second request.
TEST_F(UIServerTest, EveryAnswerClosesItsConnection) {
  // One answer comes from the handler's text and one from a file answer, since both kinds must
  // carry Connection: close.
  for (const char* target : {"/", "/images/clip.bin"}) {
    auto res = send("GET", target, "", {{"Cookie", "pictavo_token=secret"}});
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.headers["connection"], "close") << target;
  }
}

TEST_F(UIServerTest, OpeningThePageWithTheTokenSetsAStrictCookie) {
  struct Case {
    std::string target, cookie;
  } cases[] = {
      {"/?token=secret", "pictavo_token=secret; Path=/; HttpOnly; SameSite=Strict"},
      {"/?token=wrong", ""},
      {"/", ""},
  };
  // A wrong token still gets the page with 200 but no Set-Cookie; the empty expectation means no
  // cookie was sent.
  for (const auto& c : cases) {
    auto res = send("GET", c.target, "", {});
    EXPECT_EQ(res.status, 200) << c.target;
    EXPECT_EQ(res.headers["set-cookie"], c.cookie) << c.target;
  }
}

TEST_F(UIServerTest, AnswersAreNotCompressed) {
  // Over loopback compression only costs time; Brotli took seconds on a large listing.
  auto res = send("POST", "/bridge/call", R"({"service":"Demo","method":"Twice","args":[1]})",
                  {{"X-Pictavo-Token", "secret"}, {"Accept-Encoding", "gzip, deflate, br"}});
  // The client offers three encodings, yet the answer carries no Content-Encoding and the body is
  // the plain JSON.
  EXPECT_EQ(res.headers.count("content-encoding"), 0u);
  EXPECT_EQ(res.body, R"({"result":2})");
}

// Only a 206 answer is cut to the asked range: a stale If-Range, several ranges or an unsatisfiable
// one must not leave the client with a piece taken for the whole file.
TEST_F(UIServerTest, FilesAreServedWithRanges) {
  struct Case {
    std::string name;
    Headers extra;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"whole file", {}, 200, "0123456789", ""},
      {"one range", {{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/10"},
      {"stale If-Range", {{"Range", "bytes=2-5"}, {"If-Range", "\"other\""}}, 200, "0123456789", ""},
      {"several ranges", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {"past the end", {{"Range", "bytes=70-80"}}, 416, "", "bytes */10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = c.extra;
    headers.emplace_back("X-Pictavo-Token", "secret");
    auto res = send("GET", "/images/clip.bin", "", headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers["content-range"], c.contentRange);
    // A 416 carries no body to compare, so only its status and Content-Range are checked.
    if (c.status != 416) {
      EXPECT_EQ(res.body, c.body);
      EXPECT_EQ(res.headers["content-type"], "video/mp4");
    }
  }
}

TEST_F(UIServerTest, EventsArriveOverTheStreamInOrder) {
  // A raw httplib client is used because its content callback sees each chunk of the stream as it
  // arrives.
  httplib::Client client("127.0.0.1", server_.port());
  client.set_read_timeout(10, 0);
  std::string received;
  std::mutex mutex;
  std::condition_variable changed;
  // Waits up to ten seconds under the mutex. The predicate is rechecked after every notify, so a
  // text split across chunks is found once the rest arrives.
  auto contains = [&](const std::string& text) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return received.find(text) != std::string::npos; });
  };
  std::thread reader([&] {
    // The query token authenticates the stream. Get blocks this thread until the callback returns
    // false or the ten-second read timeout ends it.
    client.Get("/bridge/events?token=secret", [&](const char* data, std::size_t length) {
      std::lock_guard lock(mutex);
      received.append(data, length);
      changed.notify_all();
      return received.find("job_completed") == std::string::npos;  // stop reading after the last one
    });
  });
  ASSERT_TRUE(contains(": connected")) << "the stream says it is open before anything is sent";
  // The events are emitted only after the opening comment arrived, so all three go to a stream
  // that is already open.
  EventService events(&hub_);
  events.EmitJobEvent("job_started", JobSnapshot{.ID = "j1"}, "", "", "", 0);
  events.EmitImageGeneratedEvent("j1", "t1", "/out/a.png", 0);
  events.EmitJobEvent("job_completed", JobSnapshot{.ID = "j1"}, "", "", "", 0);
  ASSERT_TRUE(contains("job_completed"));
  reader.join();
  // Each event is a block made of an event line, a data line holding a JSON array with one object,
  // and a blank line. The image event is matched whole to pin its field names and their order.
  auto started = received.find("event: job_started\ndata: [{");
  auto image = received.find(
      "event: image_generated\ndata: [{\"job_id\":\"j1\",\"task_id\":\"t1\",\"file_path\":\"/out/a.png\",\"task_index\":0}]\n\n");
  auto completed = received.find("event: job_completed\ndata: [{");
  ASSERT_NE(started, std::string::npos) << received;
  ASSERT_NE(image, std::string::npos) << received;
  EXPECT_LT(started, image);
  EXPECT_LT(image, completed);
}

}  // namespace
}  // namespace pictavo
