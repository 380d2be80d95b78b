#pragma once
// The page's server on the loopback address: the embedded page, "/images/" from the output folder,
// bound-method calls ("POST /bridge/call") and the event stream ("GET /bridge/events").
//
// Who may call: the Host header must name this server on the loopback address, and every bridge,
// event and "/images/" request must carry the session token, as the cookie set when the page is
// opened with "?token=" or as the header. The page itself is served to anyone on this machine: it
// holds nothing secret.
#include <memory>
#include <string>

#include "backend/dynamic_file_loader.h"
#include "bridge/event_hub.h"
#include "bridge/registry.h"
#include "platform/error.h"
#include "platform/session_guard.h"

namespace pictavo {

class UIServer {
 public:
  // `assets` answers every request that is not a bridge route: the page and "/images/" (the
  // combined handler). The registry and hub must outlive the server.
  UIServer(const BridgeRegistry& registry, EventHub& events, RequestHandler assets, SessionGuard guard);
  ~UIServer();
  UIServer(const UIServer&) = delete;
  UIServer& operator=(const UIServer&) = delete;

  // Binds 127.0.0.1 on a port the system picks and serves in the background.
  Status Start();
  // Ends the event streams and closes the listener and open connections.
  void Stop();
  int port() const;
  // "http://127.0.0.1:PORT".
  std::string origin() const;

  // The answer to "POST /bridge/call" for a request body, as JSON text: {"result": ...} or
  // {"error": "text"}.
  static std::string bridgeAnswer(const BridgeRegistry& registry, const std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pictavo
