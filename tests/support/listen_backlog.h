#pragma once
// The accept backlog of a listening socket of this process, as the kernel keeps it: for a
// listening TCP socket, TCP_INFO reports the backlog in tcpi_sacked.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>

namespace pictavo::testing {

// -1 when no socket of this process listens on `port`.
inline long listenBacklog(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    int bound = address.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port)
                : address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                                                : -1;
    if (bound != port) continue;
    tcp_info info{};
    socklen_t infoSize = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoSize) != 0) continue;
    return static_cast<long>(info.tcpi_sacked);
  }
  return -1;
}

// The backlog a server should have to take a burst of a thousand connections, as far as the
// machine allows (net.core.somaxconn caps every backlog).
inline long wideBacklog() {
  long cap = 4096;
  std::ifstream("/proc/sys/net/core/somaxconn") >> cap;
  return std::min(cap, 1000L);
}

}  // namespace pictavo::testing
