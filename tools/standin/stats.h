#pragma once
// What crossed the wire, for tests to assert on: request counts per route, generation requests, 429
// answers, requests in flight and their peak (in all and per route), uploads, existence checks,
// proxied requests, and the last body, headers and path per endpoint.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pictavo::standin {

// The service endpoints, as named in stats, scripts and last bodies.
inline constexpr const char* kEndpoints[] = {"images", "videos", "status", "exists", "upload",
                                             "openai", "openrouter", "gemini", "version", "download", "signature"};

class Stats {
 public:
  Stats();

  // Marks one request of a service route as being handled, from its arrival to its answer (delays
  // included), so max_in_flight shows how many a client really had outstanding at once.
  class InFlight {
   public:
    InFlight(Stats& stats, std::string route);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    Stats& stats_;
    std::string route_;
  };

  void countRequest(const std::string& route);
  // An image or video start request, whether it was served or refused.
  void countGenerationRequest();
  // A 429 answer on a service route; `byBucket` when the rate limit gave it, not a marker or script.
  void countRateLimited(bool byBucket);
  void countExistsCheck();
  void countProxied();
  void recordUpload(const std::string& md5, const std::string& filename, const std::string& contentType,
                    std::size_t size);
  void recordBody(const std::string& endpoint, nlohmann::json body);
  void recordHeaders(const std::string& endpoint, nlohmann::json headers);
  void recordPath(const std::string& endpoint, const std::string& path);

  nlohmann::json snapshot() const;
  long long inFlight() const;
  // Zeroes every count; requests still being handled stay in in_flight and become the new peak.
  void reset();

 private:
  void resetLocked();

  mutable std::mutex mutex_;
  std::map<std::string, long long> requests_;
  long long inFlight_ = 0;
  long long maxInFlight_ = 0;
  std::map<std::string, long long> routeInFlight_;
  std::map<std::string, long long> routeMaxInFlight_;
  nlohmann::json uploads_;
  long long existsChecks_ = 0;
  long long proxied_ = 0;
  long long generationRequests_ = 0;
  long long rateLimited_ = 0;
  long long rateLimitedByBucket_ = 0;
  nlohmann::json lastBodies_;
  nlohmann::json lastHeaders_;
  nlohmann::json lastPaths_;
};

}  // namespace pictavo::standin
