#pragma once
// A cpp-httplib server whose listening socket takes a burst of connections, and which answers one
// request per connection. The library listens with an accept backlog of 5; the connections of a
// burst beyond that wait for the kernel to resend their handshake, a second or more. Heavy: include
// only where a server is run.
#include <sys/socket.h>

#include <httplib.h>

#include <string>

namespace pictavo {

class WideBacklogServer : public httplib::Server {
 public:
  // Every answer says "Connection: close". A kept-alive connection that the server closes when idle
  // can be reused by the client at that very moment; the client then resends on a new connection,
  // which Chromium's private network checks refuse ("Failed to fetch" in the page). On the loopback
  // address a new connection per request costs next to nothing.
  WideBacklogServer() { set_keep_alive_max_count(1); }

  // Binds as bind_to_any_port does, then widens the accept queue. The port, or -1.
  int bindToAnyPort(const std::string& host) {
    int port = bind_to_any_port(host);
    // Listening again on a listening socket changes only its backlog (the kernel caps it at
    // net.core.somaxconn). Should that fail, the server still works with the library's backlog.
    if (port > 0) (void)::listen(svr_sock_, SOMAXCONN);
    return port;
  }
};

}  // namespace pictavo
