// The update file host: the version file and each release's executable with its detached
// signature. A test or demo publishes a release with POST /_standin/release.
#include <httplib.h>

#include <mutex>
#include <optional>

#include "platform/base64.h"
#include "tools/standin/standin.h"

namespace pictavo::standin {
namespace {

// One published release. executable holds the decoded bytes; signature stays empty when the
// publish request had none or sent a non-string value.
struct Release {
  std::string version;  // as published, possibly with a leading "v"
  nlohmann::json changelog;
  std::string executable;
  std::optional<std::string> signature;  // the ".sig" file's text
};

// Holds at most one release: each publish replaces the previous one, so only the latest version
// can be downloaded.
class ReleaseStore {
 public:
  void publish(Release release) {
    std::lock_guard lock(mutex_);
    release_ = std::move(release);
  }
  // Returns a copy, so a handler works with the release without holding the lock while another
  // publish replaces it.
  std::optional<Release> current() const {
    std::lock_guard lock(mutex_);
    return release_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    release_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Release> release_;
};

// A function-local static: one store for the whole process, shared by every route and by
// clearReleases, and held outside StandIn.
ReleaseStore& releases() {
  static ReleaseStore store;
  return store;
}

// Strips only one leading 'v': "v3.0.2" and "3.0.2" both give "3.0.2", while "vv1" gives "v1".
std::string bareVersion(std::string v) { return !v.empty() && v[0] == 'v' ? v.substr(1) : v; }

// A key check that accepts every request, so update routes need no X-API-Key while stats and
// scripted steps still apply to them.
const KeyCheck kOpen = [](const httplib::Request&, httplib::Response&) { return true; };

}  // namespace

void clearReleases() { releases().clear(); }

void addUpdateRoutes(httplib::Server& server, StandIn& standin) {
  // {"version": "3.0.2", "changelog": {"en": "..."}, "executable": base64, "signature": text (optional)}
  server.Post("/_standin/release", [](const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, malformed JSON yields a discarded value. It is not an object, so it
    // falls into the 400 answer below.
    const auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object() || !body.contains("version") || !body["version"].is_string())
      return answerText(res, 400, "a release needs a version");
    Release release;
    release.version = body["version"];
    // Falls back to null when no changelog is given, and a null changelog is left out of
    // version.json.
    release.changelog = body.value("changelog", nlohmann::json());
    // A missing executable is decoded from an empty string.
    auto executable = base64Decode(body.value("executable", std::string()));
    if (!executable) return answerText(res, 400, "executable: " + executable.error().text());
    release.executable = std::move(*executable);
    if (body.contains("signature") && body["signature"].is_string()) release.signature = body["signature"];
    releases().publish(std::move(release));
    answerJson(res, 200, {{"success", true}});
  });

  server.Get("/share/pictavo/version.json", [&standin](const httplib::Request& req, httplib::Response& res) {
    // Records nullptr as the last body because this GET carries none.
    serveEndpoint(standin, "version", "GET /share/pictavo/version.json", req, res, nullptr, kOpen, [&] {
      auto release = releases().current();
      if (!release) return answerText(res, 404, "no release published");
      nlohmann::json file = {{"version", release->version},
                             {"url", "/share/pictavo/v" + bareVersion(release->version) + "/pictavo"}};
      if (!release->changelog.is_null()) file["changelog"] = release->changelog;
      answerJson(res, 200, file);
    });
  });

  // One route serves both the executable and its .sig file. The optional second group decides
  // which, and each is counted and scripted under its own endpoint name.
  server.Get(R"(/share/pictavo/v([^/]+)/pictavo(\.sig)?)", [&standin](const httplib::Request& req, httplib::Response& res) {
    const std::string version = req.matches[1];
    const bool signature = req.matches[2].matched;
    const std::string endpoint = signature ? "signature" : "download";
    serveEndpoint(standin, endpoint, "GET /share/pictavo/" + endpoint, req, res, version, kOpen, [&] {
      auto release = releases().current();
      // The requested version must equal the bare published version, so asking for an older
      // release after a newer publish gets 404.
      if (!release || bareVersion(release->version) != version) return answerText(res, 404, "no such release");
      if (!signature) return res.set_content(release->executable, "application/octet-stream");
      // A published release without a signature still serves its executable; only the .sig request
      // is refused.
      if (!release->signature) return answerText(res, 404, "this release is not signed");
      res.set_content(*release->signature, "text/plain");
    });
  });
}

}  // namespace pictavo::standin
