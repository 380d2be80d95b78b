/*
 * Decides whether a request may reach the local servers. hostAllowed matches the Host header
 * against loopback names carrying the server's port. authorized compares the token from the header
 * or cookie with the session's own. fromOtherPage tells whether an authorised request came from a
 * page outside the given origins.
 */
#include "platform/session_guard.h"

#include <openssl/crypto.h>

#include "platform/random.h"

namespace pictavo {

SessionGuard SessionGuard::withNewToken() { return SessionGuard(randomHex(32)); }

bool SessionGuard::hostAllowed(std::string_view host, int port) {
  std::string suffix = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"})
    if (host == std::string(name) + suffix) return true;
  return false;
}

namespace {

bool sameToken(std::string_view given, const std::string& token) {
  // Sizes are compared first; CRYPTO_memcmp then takes the same time however many bytes match.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string_view cookieValue(std::string_view cookies, std::string_view name) {
  while (!cookies.empty()) {
    std::size_t end = cookies.find(';');
    std::string_view pair = cookies.substr(0, end);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The name must be followed at once by '=', so pictavo_token_old=x does not match; the first
    // matching pair wins, even with an empty value, which authorized then refuses.
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    if (end == std::string_view::npos) break;
    cookies.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace

bool SessionGuard::authorized(std::string_view headerToken, std::string_view cookieHeader) const {
  if (token_.empty()) return false;
  // A header token, when present, decides alone; the cookie is not looked at.
  if (!headerToken.empty()) return sameToken(headerToken, token_);
  std::string_view fromCookie = cookieValue(cookieHeader, kTokenCookie);
  return !fromCookie.empty() && sameToken(fromCookie, token_);
}

bool SessionGuard::fromOtherPage(std::string_view origin, std::string_view fetchSite, bool provenByCookie,
                                 std::span<const std::string> pageOrigins) {
  if (!origin.empty()) {
    for (const auto& own : pageOrigins)
      if (origin == own) return false;
    return true;
  }
  // Without an Origin the page's own origin cannot be told apart from another of the same site.
  return provenByCookie && (fetchSite == "cross-site" || fetchSite == "same-site");
}

}  // namespace pictavo
