#include "tools/standin/standin.h"

#include <httplib.h>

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
