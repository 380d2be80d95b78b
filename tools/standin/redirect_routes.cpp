// Redirects in front of every route, so a client's handling of them can be tested against any of
// the services: "/redirect/N/<path>" answers 307 towards "/redirect/N-1/<path>" and finally
// "/<path>"; "/elsewhere/<path>" answers 307 towards "/<path>" on the stand-in's other loopback name
// (localhost for 127.0.0.1 and back), a host change for the client. The query is kept.
#include <httplib.h>

#include <charconv>

#include "tools/standin/standin.h"

namespace pictavo::standin {
namespace {

// 307 keeps the method and the body, so a POST arrives at its route as it was sent.
constexpr int kTemporaryRedirect = 307;
constexpr int kMaxHops = 1000;

std::string withQuery(std::string path, const httplib::Request& req) {
  auto question = req.target.find('?');
  if (question != std::string::npos) path += req.target.substr(question);
  return path;
}

void redirect(StandIn& standin, const httplib::Request& req, httplib::Response& res, const std::string& location) {
  standin.stats.countRequest(req.method + " /redirect");
  res.status = kTemporaryRedirect;
  res.set_header("Location", location);
  res.set_content("redirected to " + location, "text/plain; charset=utf-8");
}

void hops(StandIn& standin, const httplib::Request& req, httplib::Response& res) {
  const std::string count = req.matches[1];
  const std::string rest = req.matches[2];
  int n = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  if (ec != std::errc() || end != count.data() + count.size() || n < 1 || n > kMaxHops)
    return answerText(res, 400, "redirect count must be 1 to " + std::to_string(kMaxHops));
  redirect(standin, req, res, withQuery(n == 1 ? rest : "/redirect/" + std::to_string(n - 1) + rest, req));
}

void elsewhere(StandIn& standin, const httplib::Request& req, httplib::Response& res) {
  const std::string host = req.get_header_value("Host");
  const std::string other = host.starts_with("localhost") ? "127.0.0.1" : "localhost";
  redirect(standin, req, res,
           "http://" + other + ":" + std::to_string(req.local_port) + withQuery(std::string(req.matches[1]), req));
}

}  // namespace

void addRedirectRoutes(httplib::Server& server, StandIn& standin) {
  const std::string hopPattern = R"(/redirect/([0-9]+)(/.*))";
  const std::string elsewherePattern = R"(/elsewhere(/.*))";
  auto hop = [&standin](const httplib::Request& req, httplib::Response& res) { hops(standin, req, res); };
  auto away = [&standin](const httplib::Request& req, httplib::Response& res) { elsewhere(standin, req, res); };
  for (const auto& [pattern, handler] : {std::pair{hopPattern, httplib::Server::Handler(hop)},
                                         std::pair{elsewherePattern, httplib::Server::Handler(away)}}) {
    server.Get(pattern, handler);
    server.Post(pattern, handler);
    server.Put(pattern, handler);
    server.Delete(pattern, handler);
  }
}

}  // namespace pictavo::standin
