#pragma once
// Runs the stand-in generation and storage services for a test, on a free loopback port.
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace pictavo::testing {

class Standin {
 public:
  static constexpr const char* kApiKey = "test-key";

  // `options` are added to the command line, e.g. {"--rate-limit", "5"}.
  explicit Standin(const std::vector<std::string>& options = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  const std::string& url() const { return url_; }
  nlohmann::json stats() const;
  // Scripted answers for the next requests to one endpoint ("images", "videos", "status", "exists", "upload").
  void script(const std::string& endpoint, const std::vector<nlohmann::json>& steps) const;
  // Requests received on the service routes, all routes together.
  std::int64_t totalRequests() const;
  // Image and video start requests received, and the 429 answers on the service routes (from the
  // rate limit, markers and scripts alike).
  std::int64_t generationRequests() const;
  std::int64_t rateLimited() const;
  void reset() const;
  // What the update host serves: {"version", "changelog", "executable" (base64), "signature"}.
  void publishRelease(const nlohmann::json& release) const;

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const std::string& body) const;

  pid_t pid_ = -1;
  std::string url_;
};

// A port on which nothing listens (bound, then closed).
int closedPort();

}  // namespace pictavo::testing
