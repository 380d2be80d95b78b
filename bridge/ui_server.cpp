#include "bridge/ui_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/wide_backlog_server.h"
#include "platform/json_text.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;

// Event streams hold a worker each for as long as a page is open; bound calls may wait on a modal
// picker. The pool is sized so neither starves the page's other requests.
constexpr std::size_t kWorkers = 48;
// A comment line on an idle stream finds connections the page has dropped.
constexpr auto kStreamPing = 15s;
// Files go out in pieces of this size, so a large video is never held in memory whole.
constexpr std::size_t kFileChunk = 256 * 1024;

void answerText(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

bool needsToken(const std::string& path) { return path.starts_with("/bridge/") || path.starts_with("/images/"); }

std::string queryToken(const httplib::Request& req) {
  return req.has_param("token") ? req.get_param_value("token") : std::string();
}

ServerRequest toServerRequest(const httplib::Request& req) {
  auto parsed = ServerRequest::fromTarget(req.method, req.target);
  ServerRequest request = parsed ? std::move(*parsed) : ServerRequest{};
  if (!parsed) {
    request.method = req.method;
    request.path = req.path;
  }
  for (const auto& [field, value] : req.headers) request.headers.add(field, value);
  return request;
}

void sendResponse(ServerResponse answer, const httplib::Request& req, httplib::Response& res) {
  res.status = answer.status;
  bool partial = answer.status == 206;
  // The HTTP library applies the request's Range to whatever it sends. Only a 206 answer is meant
  // to be cut; any other (a 416, a whole file after a stale If-Range or for several ranges, a
  // shrunk picture) must go out as it is.
  if (!partial) const_cast<httplib::Request&>(req).ranges.clear();
  std::string contentType = answer.headers.get("Content-Type");
  if (contentType.empty()) contentType = "application/octet-stream";
  for (const auto& [field, value] : answer.headers.all())
    if (field != "Content-Type" && field != "Content-Length" && !(partial && field == "Content-Range"))
      res.set_header(field, value);
  if (!answer.file) {
    res.set_content(std::move(answer.body), contentType);
    return;
  }
  // A 206 answer is handed the whole file: the HTTP library cuts it to the asked range and writes
  // "Content-Range" itself.
  auto file = answer.file->file;
  std::int64_t base = partial ? 0 : answer.file->offset;
  std::int64_t length = partial ? file->size() : answer.file->length;
  res.set_content_provider(static_cast<std::size_t>(length), contentType,
                           [file, base](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                             std::size_t piece = std::min(want, kFileChunk);
                             auto bytes = file->read(base + static_cast<std::int64_t>(offset),
                                                     static_cast<std::int64_t>(piece));
                             if (!bytes || bytes->empty()) return false;  // cut short: end the answer
                             return sink.write(bytes->data(), bytes->size());
                           });
}

}  // namespace

struct UIServer::Impl {
  const BridgeRegistry& registry;
  EventHub& events;
  RequestHandler assets;
  SessionGuard guard;

  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  std::unique_ptr<httplib::Server> server;
  std::thread serving;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port.load()); }

  httplib::Server::HandlerResponse preRoute(const httplib::Request& req, httplib::Response& res);
  void routes(httplib::Server& s);
  void streamEvents(httplib::Response& res);
};

UIServer::UIServer(const BridgeRegistry& registry, EventHub& events, RequestHandler assets, SessionGuard guard)
    : impl_(new Impl{registry, events, std::move(assets), std::move(guard)}) {}

UIServer::~UIServer() { Stop(); }

int UIServer::port() const { return impl_->port.load(); }
std::string UIServer::origin() const { return impl_->origin(); }

Status UIServer::Start() {
  auto server = std::make_unique<WideBacklogServer>();
  server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // An idle kept-alive connection holds its worker, and Stop, for up to this long.
  server->set_keep_alive_timeout(1);
  int port = server->bindToAnyPort("127.0.0.1");
  if (port <= 0) return errorf("failed to start the interface server: cannot bind 127.0.0.1:0: %s", errnoText(errno));
  impl_->port = port;
  impl_->routes(*server);
  impl_->server = std::move(server);
  impl_->serving = std::thread([s = impl_->server.get()] {
    if (!s->listen_after_bind()) logPrintf("Interface server error: %v", "serving ended unexpectedly");
  });
  // Stop only takes effect once the server runs; waiting here keeps a quick Start-Stop from
  // leaving the server serving for good.
  for (int i = 0; i < 5000 && !impl_->server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ok();
}

void UIServer::Stop() {
  if (!impl_->server) return;
  impl_->stopping = true;
  impl_->events.close();
  impl_->server->stop();
  if (impl_->serving.joinable()) impl_->serving.join();
  impl_->server.reset();
}

httplib::Server::HandlerResponse UIServer::Impl::preRoute(const httplib::Request& req, httplib::Response& res) {
  using Handled = httplib::Server::HandlerResponse;
  // Answers travel over loopback, where compressing them only costs time: the library would
  // compress a 1 MB listing with Brotli's slowest setting for seconds whenever the browser offers
  // "br". The request object is the library's own mutable one, handed to this hook as const.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  if (!SessionGuard::hostAllowed(req.get_header_value("Host"), port.load())) {
    answerText(res, 403, "Forbidden host");
    return Handled::Handled;
  }
  // Opening the page with the token hands it over as a cookie that scripts cannot read and that no
  // other site's requests carry.
  if (std::string token = queryToken(req); !token.empty() && guard.authorized(token, ""))
    res.set_header("Set-Cookie", std::string(SessionGuard::kTokenCookie) + "=" + token +
                                     "; Path=/; HttpOnly; SameSite=Strict");
  if (!needsToken(req.path)) return Handled::Unhandled;
  std::string headerToken = req.get_header_value(SessionGuard::kTokenHeader);
  // An event stream cannot send headers; it may name the token in its query instead.
  if (headerToken.empty() && req.path == "/bridge/events") headerToken = queryToken(req);
  if (!guard.authorized(headerToken, req.get_header_value("Cookie"))) {
    answerText(res, 401, "Unauthorized");
    return Handled::Handled;
  }
  // Pages of other local origins share the cookie's site; they must not drive the bridge.
  const std::string own[] = {origin(), "http://localhost:" + std::to_string(port.load())};
  if (SessionGuard::fromOtherPage(req.get_header_value("Origin"), req.get_header_value("Sec-Fetch-Site"),
                                  headerToken.empty(), own)) {
    answerText(res, 403, "Forbidden origin");
    return Handled::Handled;
  }
  return Handled::Unhandled;
}

void UIServer::Impl::routes(httplib::Server& s) {
  s.set_pre_routing_handler([this](const auto& req, auto& res) { return preRoute(req, res); });
  s.Post("/bridge/call", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    // Sent from the answer itself: a listing's answer runs to tens of megabytes, which
    // set_content would copy once more.
    auto answer = std::make_shared<std::string>(bridgeAnswer(registry, req.body));
    res.set_content_provider(answer->size(), "application/json",
                             [answer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(answer->data() + offset, std::min(length, answer->size() - offset));
                             });
  });
  s.Get("/bridge/events", [this](const httplib::Request&, httplib::Response& res) { streamEvents(res); });
  auto serveAsset = [this](const httplib::Request& req, httplib::Response& res) {
    sendResponse(assets(toServerRequest(req)), req, res);
  };
  s.Get(".*", serveAsset);
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) answerText(res, 404, "404 page not found");
    if (res.status == 405 && res.body.empty()) answerText(res, 405, "Method not allowed");
  });
}

void UIServer::Impl::streamEvents(httplib::Response& res) {
  auto subscription = events.subscribe();
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Accel-Buffering", "no");
  auto opened = std::make_shared<bool>(false);
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, subscription, opened](std::size_t, httplib::DataSink& sink) {
        if (!*opened) {
          // Sent at once, so the page knows it is subscribed before it starts anything.
          *opened = true;
          static const std::string hello = "retry: 1000\n: connected\n\n";
          return sink.write(hello.data(), hello.size());
        }
        if (auto message = subscription->next(kStreamPing)) return sink.write(message->data(), message->size());
        if (subscription->closed() || stopping.load()) {
          sink.done();
          return true;
        }
        static const std::string ping = ": ping\n\n";
        return sink.write(ping.data(), ping.size());
      },
      [this, subscription](bool) { events.unsubscribe(subscription); });
}

std::string UIServer::bridgeAnswer(const BridgeRegistry& registry, const std::string& body) {
  auto error = [](const std::string& text) { return jsonText(nlohmann::json{{"error", text}}); };
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return error(std::string("invalid bridge call: ") + e.what());
  }
  if (!request.is_object() || !request.contains("service") || !request["service"].is_string() ||
      !request.contains("method") || !request["method"].is_string())
    return error("invalid bridge call: service and method must be texts");
  // Taken out, not copied: a batch's arguments hold a record per task.
  nlohmann::json args = nlohmann::json::array();
  if (auto given = request.find("args"); given != request.end()) args = std::move(*given);
  auto result = registry.call(request["service"].get<std::string>(), request["method"].get<std::string>(), args);
  if (!result) return error(result.error().text());
  // Wrapped in place: a listing's answer runs to tens of megabytes.
  result->insert(0, "{\"result\":");
  result->push_back('}');
  return std::move(*result);
}

}  // namespace pictavo
