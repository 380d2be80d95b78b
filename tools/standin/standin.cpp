#include "tools/standin/standin.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "tools/standin/connection.h"

namespace pictavo::standin {
namespace {

// Never seen by a client: it marks answers that were abandoned, for the request log only.
constexpr int kClientGone = 499;

nlohmann::json headersOf(const httplib::Request& req) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : req.headers) {
    // The library adds the connection's addresses as pseudo-headers; the client never sent them.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    if (out.contains(name)) {
      out[name] = out[name].get<std::string>() + ", " + value;
    } else {
      out[name] = value;
    }
  }
  return out;
}

// False when the wait did not run to its end; the answer is then already set.
bool waitOrAnswer(WaitEnd end, httplib::Response& res) {
  switch (end) {
    case WaitEnd::Elapsed: return true;
    case WaitEnd::PeerGone: res.status = kClientGone; return false;
    case WaitEnd::Stopping: answerText(res, 503, "standin is shutting down"); return false;
  }
  return false;
}

// Ends the connection under `req` without an answer; the client sees it close.
void dropOrComplain(const httplib::Request& req, httplib::Response& res) {
  if (dropConnection(req)) {
    res.status = kClientGone;
  } else {
    answerText(res, 500, "standin could not drop the connection");
  }
}

// The endpoints whose requests start generations: counted apart and subject to the rate limit.
bool isGenerationEndpoint(const std::string& endpoint) { return endpoint == "images" || endpoint == "videos"; }

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), written out by hand: strftime's names follow the
// locale.
std::string httpDate(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm t{};
  gmtime_r(&seconds, &t);
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string retryAfterValue(const RetryAfter& retryAfter) {
  if (!retryAfter.asDate) return std::to_string(retryAfter.delay.count());
  return httpDate(std::chrono::system_clock::now() + retryAfter.delay);
}

// Takes a token for a generation request; answers 429 and returns false when there was none.
bool takeRateToken(StandIn& standin, const httplib::Request& req, httplib::Response& res) {
  const auto wait = standin.rateLimiter.take(req.get_header_value("X-API-Key"));
  if (!wait) return true;
  const int perSecond = *standin.rateLimiter.limit();
  answerText(res, 429,
             "rate limit exceeded: " + std::to_string(perSecond) + (perSecond == 1 ? " request" : " requests") +
                 " a second");
  res.set_header("Retry-After", std::to_string(wait->count()));
  return false;
}

// The part of serveEndpoint after the rate limit: the scripted step, the key, the route's own work.
void playAndHandle(StandIn& standin, const std::string& endpoint, const httplib::Request& req,
                   httplib::Response& res, const KeyCheck& checkKey, const std::function<void()>& handle) {
  if (auto step = standin.scripts.next(endpoint)) {
    if (step->delay.count() > 0 && !waitOrAnswer(standin.lifecycle.pause(req, step->delay), res)) return;
    if (step->hang) {
      waitOrAnswer(standin.lifecycle.hang(req), res);
      return;
    }
    if (step->close) return dropOrComplain(req, res);
    if (step->status) {
      res.status = *step->status;
      res.set_content(step->body.value_or("standin error " + std::to_string(*step->status)), step->contentType);
      return;
    }
  }

  if (!checkKey(req, res)) return;
  handle();
}

}  // namespace

void answerText(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/plain; charset=utf-8");
}

void answerJson(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void serveEndpoint(StandIn& standin, const std::string& endpoint, const std::string& route,
                   const httplib::Request& req, httplib::Response& res, nlohmann::json lastBody,
                   const std::function<void()>& handle) {
  serveEndpoint(standin, endpoint, route, req, res, std::move(lastBody),
                [&standin](const httplib::Request& r, httplib::Response& out) {
                  if (r.get_header_value("X-API-Key") == standin.apiKey) return true;
                  answerText(out, 401, "invalid API key");
                  return false;
                },
                handle);
}

void serveEndpoint(StandIn& standin, const std::string& endpoint, const std::string& route,
                   const httplib::Request& req, httplib::Response& res, nlohmann::json lastBody,
                   const KeyCheck& checkKey, const std::function<void()>& handle) {
  standin.stats.countRequest(route);
  Stats::InFlight inFlight(standin.stats, route);
  standin.stats.recordBody(endpoint, std::move(lastBody));
  standin.stats.recordHeaders(endpoint, headersOf(req));
  standin.stats.recordPath(endpoint, req.path);

  // The limit comes first, before any scripted step or marker, as a throttling gateway in front of
  // the service would answer: a refused request uses up neither a token nor a step.
  bool refusedByBucket = false;
  if (isGenerationEndpoint(endpoint)) {
    standin.stats.countGenerationRequest();
    refusedByBucket = !takeRateToken(standin, req, res);
  }
  if (!refusedByBucket) playAndHandle(standin, endpoint, req, res, checkKey, handle);
  if (res.status == 429) standin.stats.countRateLimited(refusedByBucket);
}

bool applyAnswerFaults(StandIn& standin, const FaultMarkers& markers, const httplib::Request& req,
                       httplib::Response& res) {
  if (markers.delay.count() > 0 && !waitOrAnswer(standin.lifecycle.pause(req, markers.delay), res)) {
    return false;
  }
  if (markers.hang) {
    waitOrAnswer(standin.lifecycle.hang(req), res);
    return false;
  }
  if (markers.drop) {
    dropOrComplain(req, res);
    return false;
  }
  if (markers.status) {
    answerText(res, *markers.status, "standin error " + std::to_string(*markers.status));
    if (markers.retryAfter) res.set_header("Retry-After", retryAfterValue(*markers.retryAfter));
    return false;
  }
  if (markers.badJson) {
    // Labelled as JSON on purpose: a broken gateway does not fix its headers either.
    res.status = 200;
    res.set_content("<html><body>this is not JSON {\"success\": tru", "application/json");
    return false;
  }
  return true;
}

}  // namespace pictavo::standin
