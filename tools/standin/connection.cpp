/*
 * Finds the socket behind an httplib request by scanning the process's open descriptors under
 * /proc/self/fd and comparing each one's local port and peer address and port with those the
 * request records. Once found, the descriptor can be polled to see whether the client has closed
 * its end, or shut down so the client sees the stream end with no answer. Descriptors that are not
 * sockets fail getsockname and are skipped.
 */
#include "tools/standin/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <httplib.h>

#include <charconv>
#include <filesystem>
#include <string>

namespace pictavo::standin {
namespace {

struct Endpoint {
  std::string address;
  int port = -1;
};

// Only IPv4 and IPv6 are rendered; any other family gives an empty address and port -1, which no
// request port matches.
Endpoint describe(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return {text, ntohs(in.sin_port)};
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return {text, ntohs(in6.sin6_port)};
  }
  return {};
}

bool matches(int fd, const httplib::Request& req) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return false;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return false;
  const Endpoint l = describe(local);
  const Endpoint p = describe(peer);
  // Only the local port is compared, not the local address, while the peer must match in both
  // address and port.
  return l.port == req.local_port && p.port == req.remote_port && p.address == req.remote_addr;
}

}  // namespace

int connectionSocket(const httplib::Request& req) {
  std::error_code ec;
  // With the error_code overload, an unreadable directory yields no entries instead of throwing,
  // so the result is -1.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    if (matches(fd, req)) return fd;
  }
  return -1;
}

bool peerHasHungUp(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  // A zero timeout reads the current state without waiting; no event, or a failing poll, counts as
  // still connected.
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  // Readable: either the next request of a keep-alive client, or end of stream.
  char byte = 0;
  // MSG_PEEK leaves any pending request bytes for the library. Only a return of 0 (orderly end of
  // stream) counts as hung up; data or an error such as EAGAIN does not.
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool dropConnection(const httplib::Request& req) {
  const int fd = connectionSocket(req);
  if (fd < 0) return false;
  // The library still owns the descriptor and closes it later; shutting it down only ends the stream,
  // and the answer the library then tries to write goes nowhere.
  return shutdown(fd, SHUT_RDWR) == 0;
}

}  // namespace pictavo::standin
