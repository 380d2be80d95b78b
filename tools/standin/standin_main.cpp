// pictavo-standin: a loopback stand-in for the generation service, the storage service and the
// chat-completion providers, for tests and offline demos. Prints its base URL as the first line of
// standard output, then serves until SIGINT or SIGTERM.
#include <sys/socket.h>

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "platform/log.h"
#include "tools/standin/image_maker.h"
#include "tools/standin/options.h"
#include "tools/standin/standin.h"

namespace {

using namespace pictavo::standin;

// Enough workers for a client batch of 25 with keep-alive connections held open, proxied requests
// (two workers each) and the tests' own control calls, with room to spare.
constexpr std::size_t kWorkerThreads = 128;
// Shutdown waits at most this long for service requests in progress to be answered. Idle
// keep-alive connections are not waited for: clients reconnect anyway.
constexpr auto kShutdownGrace = std::chrono::seconds(2);
// Time for the library to write the last answers after their handlers returned.
constexpr auto kLastWrites = std::chrono::milliseconds(50);

// Exposes the listening socket so the accept backlog can be raised: the library listens with a
// backlog of 5, which drops connections when a batch opens dozens at once.
class LoopbackServer : public httplib::Server {
 public:
  void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

thread_local std::chrono::steady_clock::time_point requestStart;

void configure(LoopbackServer& server, StandIn& standin) {
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(5);
  server.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which would let a second stand-in share a busy
  // port silently; an explicit --port must fail when it is taken.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  server.set_pre_routing_handler([&standin](const httplib::Request& req, httplib::Response& res) {
    requestStart = std::chrono::steady_clock::now();
    return answerBeforeRouting(standin, req, res) ? httplib::Server::HandlerResponse::Handled
                                                  : httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - requestStart);
    pictavo::logPrintf("standin: %s %s -> %d (%d bytes, %d ms)", req.method, req.target, res.status,
                       res.body.size(), elapsed.count());
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    answerText(res, 500, "standin internal error: " + what);
  });

  addGenerationRoutes(server, standin);
  addChatRoutes(server, standin);
  addStorageRoutes(server, standin);
  addControlRoutes(server, standin);
  addUpdateRoutes(server, standin);
  addProxyRoutes(server, standin);
  addRedirectRoutes(server, standin);
}

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Workers may still sit in keep-alive waits; nothing of theirs needs tearing down.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "pictavo-standin: %s\n%s", options.error().text().c_str(), usageText().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }

  // Signals are taken by one thread with sigwait, so they are blocked before any other thread
  // (libvips' or the server's) exists and inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that hangs up mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (!initImageLibrary(argv[0])) {
    std::fprintf(stderr, "pictavo-standin: cannot initialise libvips\n");
    return 1;
  }

  StandIn standin(options->apiKey, options->rateLimit);
  LoopbackServer server;
  configure(server, standin);

  // Bound straight to the requested port (0: any free one) and read back, so no other process can
  // take the port between choosing and binding it.
  int port = options->port;
  if (port == 0) {
    port = server.bind_to_any_port(options->host);
  } else if (!server.bind_to_port(options->host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "pictavo-standin: cannot bind %s:%d\n", options->host.c_str(), options->port);
    return 1;
  }
  server.widenBacklog();

  std::printf("%s\n", baseUrl(*options, port).c_str());
  std::fflush(stdout);
  pictavo::logPrintf("standin: serving on %s (images with%s text)", baseUrl(*options, port),
                     standin.images.textAvailable() ? "" : "out");

  std::thread([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    pictavo::logPrintf("standin: stopping on signal %d", signal);
    standin.lifecycle.beginShutdown();
    server.stop();
    const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    while (standin.stats.inFlight() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(kLastWrites);
    finish(0);
  }).detach();

  const bool served = server.listen_after_bind();
  finish(served || standin.lifecycle.stopping() ? 0 : 1);
}
