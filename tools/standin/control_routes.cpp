// Routes for tests and demos under /_standin/: scripts, reset, stats and the uploaded files.
// They need no key, so a test can steer the stand-in without knowing what the client sends.
#include <httplib.h>

#include "tools/standin/standin.h"

namespace pictavo::standin {
namespace {

void reset(StandIn& standin, httplib::Response& res) {
  standin.scripts.clear();
  standin.stats.reset();
  standin.storage.clear();
  standin.videos.clear();
  standin.rateLimiter.reset();
  clearReleases();
  answerJson(res, 200, {{"success", true}});
}

}  // namespace

bool answerBeforeRouting(StandIn& standin, const httplib::Request& req, httplib::Response& res) {
  // The library turns away a POST that announces no body at all ("curl -X POST" without data)
  // before any route runs. The reset takes no body, so it is answered here for such requests.
  if (req.method == "POST" && req.path == "/_standin/reset" && !req.has_header("Content-Length") &&
      !req.has_header("Transfer-Encoding")) {
    reset(standin, res);
    return true;
  }
  return false;
}

void addControlRoutes(httplib::Server& server, StandIn& standin) {
  server.Post("/_standin/script", [&standin](const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    auto count = standin.scripts.set(body);
    if (!count) return answerText(res, 400, count.error().text());
    answerJson(res, 200, {{"success", true}, {"endpoint", body["endpoint"]}, {"steps", *count}});
  });

  server.Post("/_standin/reset", [&standin](const httplib::Request&, httplib::Response& res) { reset(standin, res); });

  server.Get("/_standin/stats", [&standin](const httplib::Request&, httplib::Response& res) {
    nlohmann::json stats = standin.stats.snapshot();
    stats["scripts_pending"] = standin.scripts.pending();
    stats["video_operations"] = standin.videos.size();
    const auto limit = standin.rateLimiter.limit();
    stats["rate_limit"] = limit ? nlohmann::json(*limit) : nlohmann::json(nullptr);
    answerJson(res, 200, stats);
  });

  // The bytes of an uploaded file, as stored, so a test can compare them with what it sent.
  server.Get(R"(/_standin/uploads/([^/]+))", [&standin](const httplib::Request& req, httplib::Response& res) {
    auto file = standin.storage.get(req.matches[1]);
    if (!file) return answerText(res, 404, "file not found: " + std::string(req.matches[1]));
    res.status = 200;
    res.set_content(file->bytes, file->contentType.empty() ? "application/octet-stream" : file->contentType);
  });
}

}  // namespace pictavo::standin
