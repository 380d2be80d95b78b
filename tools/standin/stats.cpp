/*
 * Keeps all counters and last-seen records behind one mutex. Each method takes the lock for a
 * single update, and snapshot copies everything into one JSON object under that same lock, so a
 * test reads one consistent view. InFlight ties the in-flight counts to a scope: its constructor
 * raises the total and per-route counts and their peaks, and its destructor lowers the counts, so
 * a request held up by a delay still counts until its handler returns. resetLocked runs from the
 * constructor and, with the lock already held, from reset.
 */
#include "tools/standin/stats.h"

#include <algorithm>
#include <utility>

namespace pictavo::standin {
namespace {

// Listed from the start with zero so a test can read any of them before the first request.
constexpr const char* kServiceRoutes[] = {"POST /api/v2/images",
                                          "POST /api/v2/videos",
                                          "GET /api/v2/videos/status",
                                          "HEAD /exists",
                                          "POST /upload",
                                          "POST /chat/completions",
                                          "POST /openrouter/chat/completions",
                                          "POST /models/{model}:generateContent"};

}  // namespace

Stats::Stats() { resetLocked(); }

Stats::InFlight::InFlight(Stats& stats, std::string route) : stats_(stats), route_(std::move(route)) {
  std::lock_guard lock(stats_.mutex_);
  ++stats_.inFlight_;
  stats_.maxInFlight_ = std::max(stats_.maxInFlight_, stats_.inFlight_);
  // operator[] starts an unseen route at zero, so a route outside kServiceRoutes is still tracked.
  // The returned reference then feeds that route's peak.
  long long& here = ++stats_.routeInFlight_[route_];
  long long& peak = stats_.routeMaxInFlight_[route_];
  peak = std::max(peak, here);
}

// Leaves the peaks alone. With two overlapping requests on one route, its count goes 1, 2, 1, 0
// while its peak stays 2.
Stats::InFlight::~InFlight() {
  std::lock_guard lock(stats_.mutex_);
  --stats_.inFlight_;
  --stats_.routeInFlight_[route_];
}

void Stats::countRequest(const std::string& route) {
  std::lock_guard lock(mutex_);
  ++requests_[route];
}

void Stats::countGenerationRequest() {
  std::lock_guard lock(mutex_);
  ++generationRequests_;
}

void Stats::countRateLimited(bool byBucket) {
  std::lock_guard lock(mutex_);
  ++rateLimited_;
  if (byBucket) ++rateLimitedByBucket_;
}

void Stats::countExistsCheck() {
  std::lock_guard lock(mutex_);
  ++existsChecks_;
}

void Stats::countProxied() {
  std::lock_guard lock(mutex_);
  ++proxied_;
}

void Stats::recordUpload(const std::string& md5, const std::string& filename, const std::string& contentType,
                         std::size_t size) {
  std::lock_guard lock(mutex_);
  uploads_.push_back({{"md5", md5}, {"filename", filename}, {"content_type", contentType}, {"size", size}});
}

void Stats::recordBody(const std::string& endpoint, nlohmann::json body) {
  std::lock_guard lock(mutex_);
  lastBodies_[endpoint] = std::move(body);
}

void Stats::recordHeaders(const std::string& endpoint, nlohmann::json headers) {
  std::lock_guard lock(mutex_);
  lastHeaders_[endpoint] = std::move(headers);
}

void Stats::recordPath(const std::string& endpoint, const std::string& path) {
  std::lock_guard lock(mutex_);
  lastPaths_[endpoint] = path;
}

nlohmann::json Stats::snapshot() const {
  std::lock_guard lock(mutex_);
  return {{"requests", requests_},
          {"in_flight", inFlight_},
          {"max_in_flight", maxInFlight_},
          {"in_flight_by_route", routeInFlight_},
          {"max_in_flight_by_route", routeMaxInFlight_},
          {"uploads", uploads_},
          {"exists_checks", existsChecks_},
          {"proxied", proxied_},
          {"generation_requests", generationRequests_},
          {"rate_limited", rateLimited_},
          {"rate_limited_by_bucket", rateLimitedByBucket_},
          {"last_bodies", lastBodies_},
          {"last_headers", lastHeaders_},
          {"last_paths", lastPaths_}};
}

long long Stats::inFlight() const {
  std::lock_guard lock(mutex_);
  return inFlight_;
}

void Stats::reset() {
  std::lock_guard lock(mutex_);
  resetLocked();
}

// The caller must hold mutex_; the constructor is the only caller that does not.
void Stats::resetLocked() {
  requests_.clear();
  // requests_ is emptied and refilled with every service route at zero, but routeInFlight_ is
  // never cleared. try_emplace only adds missing routes, so requests still in flight keep their
  // counts and their destructors later decrement the right values.
  for (const char* route : kServiceRoutes) {
    requests_[route] = 0;
    routeInFlight_.try_emplace(route, 0);
  }
  // Peaks restart at the current level. With 3 requests in flight at reset, max_in_flight becomes
  // 3, not 0, so it never reads below in_flight.
  maxInFlight_ = inFlight_;
  routeMaxInFlight_ = routeInFlight_;
  uploads_ = nlohmann::json::array();
  existsChecks_ = 0;
  proxied_ = 0;
  generationRequests_ = 0;
  rateLimited_ = 0;
  rateLimitedByBucket_ = 0;
  lastBodies_ = nlohmann::json::object();
  lastHeaders_ = nlohmann::json::object();
  lastPaths_ = nlohmann::json::object();
  // Every endpoint gets an explicit null, so each key is present in the snapshot before that
  // endpoint's first request records anything.
  for (const char* endpoint : kEndpoints) {
    lastBodies_[endpoint] = nullptr;
    lastHeaders_[endpoint] = nullptr;
    lastPaths_[endpoint] = nullptr;
  }
}

}  // namespace pictavo::standin
