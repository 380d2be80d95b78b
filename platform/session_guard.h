#pragma once
// Who may talk to the local servers: requests must name this machine's loopback address (or
// localhost) with the server's own port in their Host header, so a web page elsewhere cannot reach
// them through DNS rebinding, and must carry the session's random token, as a cookie or a header.
// A browser sends the cookie to every port of the host from any page of the same site (another
// program's local page, a development server), so a request a browser marks as sent by a page must
// come from the application's own page as well.
#include <span>
#include <string>
#include <string_view>

namespace pictavo {

class SessionGuard {
 public:
  static constexpr const char* kTokenHeader = "X-Pictavo-Token";
  static constexpr const char* kTokenCookie = "pictavo_token";

  // A fresh random 256-bit token, as 64 hex digits.
  static SessionGuard withNewToken();
  explicit SessionGuard(std::string token) : token_(std::move(token)) {}

  const std::string& token() const { return token_; }

  // "127.0.0.1:PORT", "localhost:PORT" or "[::1]:PORT", nothing else.
  static bool hostAllowed(std::string_view host, int port);
  // The token from the header, or from the Cookie header's pictavo_token, compared in constant time.
  bool authorized(std::string_view headerToken, std::string_view cookieHeader) const;

  // Whether an authorised request was sent by a page other than one of `pageOrigins`: its Origin
  // header names another origin (or "null"); or, proven by the cookie alone and without an Origin,
  // its Sec-Fetch-Site says another site or origin sent it. A client that sends the token header
  // and no Origin (a script, the command line) is no page.
  static bool fromOtherPage(std::string_view origin, std::string_view fetchSite, bool provenByCookie,
                            std::span<const std::string> pageOrigins);

 private:
  std::string token_;
};

}  // namespace pictavo
