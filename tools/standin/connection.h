#pragma once
// The TCP connection under a request. The HTTP library hides its socket from handlers, but a
// stand-in must sometimes drop a connection without answering or notice that the client gave up;
// the socket is found by the request's two addresses.
namespace httplib {
struct Request;
}

namespace pictavo::standin {

// The descriptor of the connection carrying `req`, or -1 when it cannot be found.
int connectionSocket(const httplib::Request& req);

// True when the peer has closed its end (the client gave up waiting).
bool peerHasHungUp(int fd);

// Shuts the connection down in both directions so the client sees it end without an answer.
// False when the connection could not be found.
bool dropConnection(const httplib::Request& req);

}  // namespace pictavo::standin
