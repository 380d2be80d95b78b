#pragma once
// The stand-in's shared state and the frame every service route runs in.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/standin/image_maker.h"
#include "tools/standin/lifecycle.h"
#include "tools/standin/rate_limiter.h"
#include "tools/standin/scripts.h"
#include "tools/standin/stats.h"
#include "tools/standin/storage_store.h"
#include "tools/standin/video_operations.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace pictavo::standin {

struct StandIn {
  StandIn(std::string key, std::optional<int> rateLimit) : apiKey(std::move(key)), rateLimiter(rateLimit) {}

  const std::string apiKey;
  RateLimiter rateLimiter;  // the generation start requests' buckets, per X-API-Key value
  ImageMaker images;
  VideoOperations videos;
  StorageStore storage;
  Stats stats;
  Scripts scripts;
  Lifecycle lifecycle;
};

void answerText(httplib::Response& res, int status, const std::string& body);
void answerJson(httplib::Response& res, int status, const nlohmann::json& body);

// Checks the key a request carries; answers the refusal itself and returns false when it is wrong.
using KeyCheck = std::function<bool(const httplib::Request& req, httplib::Response& res)>;

// Runs one request of a service route. Counts it under `route` ("POST /api/v2/images"), keeps it in
// flight until it is answered, records `lastBody`, the headers and the path under `endpoint`, plays
// the endpoint's next scripted step, and checks the key. `handle` runs when none of these answered.
// The generation start endpoints ("images", "videos") first take a token from the rate limit's
// bucket of their X-API-Key value, and are answered 429 at once when it has none. Every 429 answer
// is counted in the stats.
void serveEndpoint(StandIn& standin, const std::string& endpoint, const std::string& route,
                   const httplib::Request& req, httplib::Response& res, nlohmann::json lastBody,
                   const KeyCheck& checkKey, const std::function<void()>& handle);
// The same with the generation and storage services' key check: X-API-Key, else 401 "invalid API key".
void serveEndpoint(StandIn& standin, const std::string& endpoint, const std::string& route,
                   const httplib::Request& req, httplib::Response& res, nlohmann::json lastBody,
                   const std::function<void()>& handle);

// Plays the prompt markers every start request honours: [delay], [hang], [drop], [status:NNN] (with
// its Retry-After, if any), [bad-json].
// True when the request should go on to its normal answer.
bool applyAnswerFaults(StandIn& standin, const FaultMarkers& markers, const httplib::Request& req,
                       httplib::Response& res);

// Answers the few requests that must be taken before the library reads a body; true when it did.
bool answerBeforeRouting(StandIn& standin, const httplib::Request& req, httplib::Response& res);

// Route registration, one unit each.
void addGenerationRoutes(httplib::Server& server, StandIn& standin);
void addChatRoutes(httplib::Server& server, StandIn& standin);
void addStorageRoutes(httplib::Server& server, StandIn& standin);
void addControlRoutes(httplib::Server& server, StandIn& standin);
void addProxyRoutes(httplib::Server& server, StandIn& standin);
void addRedirectRoutes(httplib::Server& server, StandIn& standin);
// The update file host; the published release is kept until the stand-in is reset.
void addUpdateRoutes(httplib::Server& server, StandIn& standin);
void clearReleases();

}  // namespace pictavo::standin
