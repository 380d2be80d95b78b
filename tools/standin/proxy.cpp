// A plain HTTP proxy for requests in absolute form ("GET http://host:port/path HTTP/1.1"), as a
// client configured with a proxy sends them for http:// addresses. Lets tests exercise the client's
// proxy setting against the stand-in itself. Only loopback targets are forwarded, and names under
// "standin.test", which stand for the stand-in's own host.
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <future>
#include <string_view>

#include "platform/random.h"
#include "tools/standin/connection.h"
#include "tools/standin/standin.h"

namespace pictavo::standin {
namespace {

constexpr auto kUpstreamTimeout = std::chrono::minutes(10);
constexpr auto kWatchInterval = std::chrono::milliseconds(100);
constexpr std::string_view kOwnHostDomain = ".standin.test";

struct Target {
  std::string host;
  int port = 80;
  std::string pathAndQuery;
};

Result<Target> parseTarget(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return fail("only http:// targets can be proxied");
  url.remove_prefix(kScheme.size());
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  Target target;
  target.pathAndQuery = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (authority.find('@') != std::string_view::npos) return fail("credentials in the target are not supported");

  std::string_view portText;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("malformed target host");
    target.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') portText = authority.substr(close + 2);
  } else {
    const auto colon = authority.rfind(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (!portText.empty()) {
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), target.port);
    if (ec != std::errc() || end != portText.data() + portText.size() || target.port < 1 || target.port > 65535) {
      return fail("malformed target port");
    }
  }
  // Names under the reserved test domain stand for the stand-in's own host: a client must not send
  // a loopback address through a proxy it found in the environment, so such a test names another.
  if (target.host.ends_with(kOwnHostDomain)) target.host = "127.0.0.1";
  if (target.host != "localhost" && target.host != "::1" && !target.host.starts_with("127.")) {
    return fail("the standin proxy forwards to loopback addresses only");
  }
  return target;
}

bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Headers that describe this hop, not the request; the forwarding client sets its own framing.
// Accept-Encoding is dropped so the answer is never compressed twice on its way back.
bool isHopHeader(const std::string& name) {
  static const char* const kHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authorization",
                                     "Transfer-Encoding", "Content-Length", "Expect", "TE", "Upgrade",
                                     "Accept-Encoding", "REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};
  for (const char* hop : kHop) {
    if (sameName(name, hop)) return true;
  }
  return false;
}

// The library parses multipart bodies and does not keep them whole, so an upload is rebuilt from
// its parts with a fresh boundary.
void rebuildMultipart(const httplib::Request& req, httplib::Request& out) {
  const std::string boundary = "standin-proxy-" + randomHex(12);
  std::string body;
  for (const auto& [name, part] : req.files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!part.filename.empty()) body += "; filename=\"" + part.filename + "\"";
    body += "\r\n";
    if (!part.content_type.empty()) body += "Content-Type: " + part.content_type + "\r\n";
    body += "\r\n" + part.content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  out.body = std::move(body);
  for (auto it = out.headers.begin(); it != out.headers.end();) {
    it = sameName(it->first, "Content-Type") ? out.headers.erase(it) : std::next(it);
  }
  out.headers.emplace("Content-Type", "multipart/form-data; boundary=" + boundary);
}

void forward(StandIn& standin, const httplib::Request& req, httplib::Response& res) {
  auto target = parseTarget(req.target);
  if (!target) return answerText(res, 502, target.error().text());
  standin.stats.countProxied();

  httplib::Request upstream;
  upstream.method = req.method;
  upstream.path = target->pathAndQuery;
  for (const auto& [name, value] : req.headers) {
    if (!isHopHeader(name)) upstream.headers.emplace(name, value);
  }
  if (req.is_multipart_form_data()) {
    rebuildMultipart(req, upstream);
  } else {
    upstream.body = req.body;
  }

  httplib::Client client(target->host, target->port);
  client.set_keep_alive(false);
  client.set_decompress(false);
  client.set_connection_timeout(std::chrono::seconds(10));
  client.set_read_timeout(kUpstreamTimeout);
  client.set_write_timeout(kUpstreamTimeout);

  httplib::Response answer;
  httplib::Error error = httplib::Error::Success;
  auto sent = std::async(std::launch::async, [&] { return client.send(upstream, answer, error); });

  // While the target takes its time (a delay, a hang), watch the client: if it gives up, or the
  // stand-in stops, the forwarded request is cut too instead of holding a worker.
  int fd = -2;
  while (sent.wait_for(kWatchInterval) != std::future_status::ready) {
    if (fd == -2) fd = connectionSocket(req);
    if (standin.lifecycle.stopping() || peerHasHungUp(fd)) client.stop();
  }
  if (!sent.get()) {
    // A target that dropped the connection gets a dropped connection here too, so a fault looks
    // the same to the client with and without the proxy.
    if (error == httplib::Error::Read && dropConnection(req)) {
      res.status = 499;  // for the request log only; nothing reaches the client
      return;
    }
    return answerText(res, 502, "standin proxy: " + httplib::to_string(error));
  }

  res.status = answer.status;
  std::string contentType;
  for (const auto& [name, value] : answer.headers) {
    if (sameName(name, "Content-Type")) {
      contentType = value;
    } else if (!isHopHeader(name)) {
      res.headers.emplace(name, value);
    }
  }
  if (contentType.empty()) {
    res.body = std::move(answer.body);
  } else {
    res.set_content(std::move(answer.body), contentType);
  }
}

}  // namespace

void addProxyRoutes(httplib::Server& server, StandIn& standin) {
  // The library matches routes against the request target, which in absolute form begins with the
  // scheme, so these never catch the stand-in's own routes.
  const std::string absolute = R"(https?://.*)";
  auto handler = [&standin](const httplib::Request& req, httplib::Response& res) { forward(standin, req, res); };
  server.Get(absolute, handler);
  server.Post(absolute, handler);
  server.Put(absolute, handler);
  server.Patch(absolute, handler);
  server.Delete(absolute, handler);
  server.Options(absolute, handler);
}

}  // namespace pictavo::standin
