#include "support/standin.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "platform/http_client.h"

namespace pictavo::testing {

Standin::Standin(const std::vector<std::string>& options) {
  // Built before the fork: the child may only call async-signal-safe functions.
  std::vector<std::string> args = {PICTAVO_STANDIN_PATH, "--port", "0", "--api-key", kApiKey};
  args.insert(args.end(), options.begin(), options.end());
  // argv points into the buffers of `args`, so `args` must stay alive until execv; execv also
  // needs the trailing null entry.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  // The child's standard output becomes out[1]; the parent reads out[0].
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // If the test process dies without its destructors running (an assertion abort, a sanitizer
    // report), the stand-in must go too: it holds the test's output pipes open.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect has already left the child reparented, seen here
    // as parent 1, so the death signal would never arrive; the child quits instead.
    if (::getppid() == 1) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(PICTAVO_STANDIN_PATH, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The first line of its output is its base URL.
  FILE* in = ::fdopen(out[0], "r");
  // fgets stops at the first newline or after 255 bytes; end of file before any byte (exec failed,
  // or the child exited) means no URL came.
  char line[256] = {0};
  if (in == nullptr || std::fgets(line, sizeof line, in) == nullptr) {
    if (in) std::fclose(in);
    throw std::runtime_error("the stand-in did not start: " PICTAVO_STANDIN_PATH);
  }
  std::fclose(in);
  // Both "\r" and "\n" are trimmed, so a line ending in "\r\n" gives a clean base URL.
  url_ = line;
  while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
}

Standin::~Standin() {
  // pid_ is positive only in the parent after a successful fork; waitpid reaps the child so it
  // does not linger after the test.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

nlohmann::json Standin::call(const std::string& method, const std::string& path, const std::string& body) const {
  HttpRequest request;
  request.method = method;
  request.url = url_ + path;
  request.body = body;
  request.timeout = std::chrono::seconds(10);
  // Only a request with a body gets a Content-Type, so the GET for stats sends none.
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  auto response = HttpClient::shared().send(request);
  if (!response) throw std::runtime_error("stand-in control call failed: " + response.error().text());
  if (response->status != 200) throw std::runtime_error("stand-in control call answered " + response->statusText);
  // An empty body gives a null JSON; a body that is not valid JSON makes parse throw.
  return response->body.empty() ? nlohmann::json() : nlohmann::json::parse(response->body);
}

nlohmann::json Standin::stats() const { return call("GET", "/_standin/stats", ""); }

void Standin::script(const std::string& endpoint, const std::vector<nlohmann::json>& steps) const {
  call("POST", "/_standin/script", nlohmann::json{{"endpoint", endpoint}, {"steps", steps}}.dump());
}

std::int64_t Standin::totalRequests() const {
  std::int64_t total = 0;
  nlohmann::json all = stats();  // kept alive for the loop: a temporary's member would dangle
  // Every route's count under "requests" is summed; get throws if a count is not a number.
  for (const auto& [route, count] : all["requests"].items()) total += count.get<std::int64_t>();
  return total;
}

// Each counter call fetches its own stats, so two counters read one after the other come from two
// snapshots.
std::int64_t Standin::generationRequests() const { return stats()["generation_requests"].get<std::int64_t>(); }

std::int64_t Standin::rateLimited() const { return stats()["rate_limited"].get<std::int64_t>(); }

void Standin::reset() const { call("POST", "/_standin/reset", "{}"); }

void Standin::publishRelease(const nlohmann::json& release) const { call("POST", "/_standin/release", release.dump()); }

// Binding to port 0 lets the kernel pick a free ephemeral port; once the socket is closed nothing
// listens there, so connections to it are refused.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace pictavo::testing
