#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/standin.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::Standin;

constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy",  "NO_PROXY",    "no_proxy"};

// Clears every proxy variable for the test's lifetime, then sets the given ones.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::vector<std::pair<std::string, std::string>>& set) {
    for (const char* name : kProxyVariables) scoped_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    for (const auto& [name, value] : set) scoped_.emplace_back(std::make_unique<ScopedEnv>(name, value));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> scoped_;
};

TEST(HttpClient, EnvironmentProxyByScheme) {
  struct Case {
    std::string url;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  } cases[] = {
      {"https://api.example.com/x", {{"HTTPS_PROXY", "http://corp:8080"}}, "http://corp:8080"},
      {"https://api.example.com/x", {{"https_proxy", "http://lower:8080"}}, "http://lower:8080"},
      {"https://api.example.com/x", {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}}, "http://upper:1"},
      {"https://api.example.com/x", {{"HTTP_PROXY", "http://plain:8080"}}, ""},
      {"http://api.example.com/x", {{"HTTP_PROXY", "http://plain:8080"}}, "http://plain:8080"},
      {"http://api.example.com/x", {{"http_proxy", "plain:3128"}}, "plain:3128"},
      {"http://api.example.com/x", {{"HTTPS_PROXY", "http://corp:8080"}}, ""},
      // A proxy elsewhere cannot reach this machine's loopback services.
      {"http://127.0.0.1:8080/x", {{"HTTP_PROXY", "http://corp:8080"}}, ""},
      {"http://127.3.2.1/x", {{"HTTP_PROXY", "http://corp:8080"}}, ""},
      {"http://localhost:8080/x", {{"HTTP_PROXY", "http://corp:8080"}}, ""},
      {"http://[::1]:8080/x", {{"HTTP_PROXY", "http://corp:8080"}}, ""},
      {"https://128.0.0.1/x", {{"HTTPS_PROXY", "http://corp:8080"}}, "http://corp:8080"},
  };
  for (const auto& c : cases) {
    ProxyEnvironment env(c.env);
    EXPECT_EQ(environmentProxy(c.url), c.want) << c.url << " with " << c.env.front().first;
  }
}

TEST(HttpClient, WhatARedirectLeadsTo) {
  HttpRequest post;
  post.method = "POST";
  post.url = "https://api.example.com/api/v2/images";
  post.body = "{}";
  post.headers = {{"Content-Type", "application/json"}, {"X-API-Key", "k"}, {"Authorization", "Bearer k"},
                  {"x-goog-api-key", "k"}, {"X-Trace", "1"}};
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers all = post.headers;
  const Headers withoutCredentials = {{"Content-Type", "application/json"}, {"X-Trace", "1"}};
  const Headers withoutBody = {{"X-API-Key", "k"}, {"Authorization", "Bearer k"}, {"x-goog-api-key", "k"}, {"X-Trace", "1"}};
  struct Case {
    long status;
    std::string location;
    std::string method;  // of the next request; empty: the redirect is refused
    bool body = false;
    Headers headers;
    std::string error;
  } cases[] = {
      {307, "https://api.example.com/v3/images", "POST", true, all},
      {308, "https://API.example.com:443/v3/images", "POST", true, all},
      {307, "https://files.example.net/images", "POST", true, withoutCredentials},
      {307, "https://evil.api.example.com/images", "POST", true, withoutCredentials},
      {303, "https://api.example.com/result", "GET", false, withoutBody},
      {302, "https://api.example.com/result", "GET", false, withoutBody},
      {301, "https://api.example.com/result", "GET", false, withoutBody},
      {307, "http://api.example.com/v3/images", "", false, {}, "refused a redirect from https to http"},
      {302, "ftp://api.example.com/file", "", false, {},
       "refused a redirect to an address that is not http or https: ftp://api.example.com/file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location);
    auto next = redirectedRequest(post, c.status, c.location);
    if (c.method.empty()) {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->method, c.method);
    EXPECT_EQ(next->url, c.location);
    EXPECT_EQ(next->body, c.body ? post.body : "");
    EXPECT_EQ(next->headers, c.headers);
  }

  HttpRequest head;
  head.method = "HEAD";
  head.url = "http://storage.example.com/exists/abc";
  auto upgraded = redirectedRequest(head, 302, "https://storage.example.com/exists/abc");
  ASSERT_TRUE(upgraded) << "from http to https is allowed";
  EXPECT_EQ(upgraded->method, "HEAD");
}

class HttpClientTest : public ::testing::Test {
 protected:
  std::expected<HttpResponse, HttpError> send(const std::string& method, const std::string& url, std::string body,
                                              std::vector<std::pair<std::string, std::string>> headers) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.body = std::move(body);
    request.headers = std::move(headers);
    request.timeout = 20s;
    return HttpClient::shared().send(request);
  }
  std::int64_t requests(const std::string& route) {
    auto r = standin_.stats()["requests"];
    return r.contains(route) ? r[route].get<std::int64_t>() : 0;
  }

  ProxyEnvironment noProxies_{{}};
  Standin standin_;
};

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTen) {
  const std::string prompt = nlohmann::json{{"provider", "google_fx"}, {"operation", "generate"},
                                            {"parameters", {{"prompt", "[size:8x8] x"}}}}
                                 .dump();
  const std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"},
                                                                    {"X-API-Key", Standin::kApiKey}};
  struct Case {
    std::string prefix;
    long status;         // of the answer at the end; 0: the exchange fails
    std::int64_t hops;   // redirects the stand-in answered
    std::string error;
  } cases[] = {
      {"/redirect/1", 200, 1},
      {"/redirect/10", 200, 10},
      {"/redirect/11", 0, 11, "stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    standin_.reset();
    auto got = send("POST", standin_.url() + c.prefix + "/api/v2/images", prompt, headers);
    if (c.status != 0) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->status, c.status) << got->body;
      EXPECT_EQ(requests("POST /api/v2/images"), 1) << "307 keeps the method and the body";
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      EXPECT_EQ(requests("POST /api/v2/images"), 0);
    }
    EXPECT_EQ(requests("POST /redirect"), c.hops);
  }

  // A GET, as the update check sends, to a host that redirects to its file store.
  standin_.publishRelease({{"version", "9.9.9"}, {"executable", ""}});
  auto version = send("GET", standin_.url() + "/redirect/2/share/pictavo/version.json", "", {});
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(nlohmann::json::parse(version->body)["version"], "9.9.9");
}

TEST_F(HttpClientTest, CredentialsStayWithTheirHost) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"}, {"Authorization", "Bearer test-key"}, {"x-goog-api-key", "test-key"},
      {"X-API-Key", "test-key"},            {"X-Trace", "kept"}};
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"x"}]})";

  auto same = send("POST", standin_.url() + "/redirect/1/chat/completions", body, headers);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->status, 200) << same->body;
  EXPECT_EQ(standin_.stats()["last_headers"]["openai"]["Authorization"], "Bearer test-key") << "the same host keeps them";

  // The stand-in sends the client to its other loopback name: another host as far as the client knows.
  auto elsewhere = send("POST", standin_.url() + "/elsewhere/chat/completions", body, headers);
  ASSERT_TRUE(elsewhere) << elsewhere.error().text();
  EXPECT_EQ(elsewhere->status, 401) << "the provider saw no key";
  auto seen = standin_.stats()["last_headers"]["openai"];
  EXPECT_EQ(seen.value("Host", ""), "localhost:" + standin_.url().substr(standin_.url().rfind(':') + 1));
  for (const char* name : {"Authorization", "x-goog-api-key", "X-API-Key"})
    EXPECT_FALSE(seen.contains(name)) << name << " went to another host";
  EXPECT_EQ(seen.value("X-Trace", ""), "kept");
}

TEST_F(HttpClientTest, ProxyCredentialsStayOutOfErrors) {
  HttpRequest request;
  request.url = standin_.url() + "/share/pictavo/version.json";
  request.timeout = 10s;
  const std::string unreachable = "http://user:secret@127.0.0.1:" + std::to_string(testing::closedPort());
  for (const std::string& proxy : {std::string("sox://user:secret@127.0.0.1:9"), unreachable}) {
    request.proxy = proxy;
    auto got = HttpClient::shared().send(request);
    ASSERT_FALSE(got) << proxy;
    EXPECT_EQ(got.error().text().find("secret"), std::string::npos) << got.error().text();
  }
}


TEST(HttpClient, RetryAfterValues) {
  const auto now = std::chrono::system_clock::from_time_t(1445412480);  // Wed, 21 Oct 2015 07:28:00 GMT
  struct Case {
    std::string value;
    std::optional<std::chrono::seconds> wait;
  } cases[] = {
      {"120", 120s},
      {" 7 ", 7s},
      {"0", 0s},
      {"99999999999999999999", 999'999'999s},
      {"Wed, 21 Oct 2015 07:30:00 GMT", 120s},
      {"Wednesday, 21-Oct-15 07:28:30 GMT", 30s},
      {"Wed Oct 21 07:29:00 2015", 60s},
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0s},
      // Beyond the system clock's range (2262): as long a wait as the longest number.
      {"Mon, 01 Jan 2300 00:00:00 GMT", 999'999'999s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 999'999'999s},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfterDelay(c.value, now), c.wait) << c.value;
}

// A connection lost before any answer may not have delivered the request; a refused one surely did not.
TEST_F(HttpClientTest, ADroppedConnectionIsToldFromARefusedOne) {
  const std::string prompt = nlohmann::json{{"provider", "google_fx"}, {"operation", "generate"},
                                            {"parameters", {{"prompt", "[drop] x"}}}}
                                 .dump();
  auto dropped = send("POST", standin_.url() + "/api/v2/images", prompt, {{"X-API-Key", testing::Standin::kApiKey}});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, TransportFailure::Connection) << dropped.error().text();
  EXPECT_TRUE(dropped.error().droppedBeforeAnswer) << dropped.error().text();

  auto refused = send("POST", "http://127.0.0.1:" + std::to_string(testing::closedPort()) + "/api/v2/images", prompt, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TransportFailure::Connection);
  EXPECT_FALSE(refused.error().droppedBeforeAnswer);
}

}  // namespace
}  // namespace pictavo
