#pragma once
// One HTTP request/response exchange over libcurl: a deadline over the whole exchange, cancellation
// of a request in flight, a proxy of the caller's or the environment's, redirects followed,
// certificates always verified, and connections reused across requests to the same host where a
// request can safely travel on a kept-alive connection.
#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace pictavo {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{0};  // connect + send + whole answer, redirects included; 0 means none
  // Proxy URL. Empty: the environment's, as environmentProxy() picks it, except for hosts that
  // NO_PROXY names.
  std::string proxy;
  std::stop_token cancel;  // requesting stop aborts the exchange
  // Whether the request may go out on a kept-alive connection. When such a connection turns out to
  // have been closed by the server before any answer, libcurl sends the request again on its own;
  // a request that must not be repeated (a POST may start paid work) therefore gets a connection
  // of its own. Unset: reused for GET, HEAD, PUT, DELETE and OPTIONS only.
  std::optional<bool> reuseConnection;
};

struct HttpResponse {
  long status = 0;
  std::string statusText;  // "404 Not Found"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

enum class TransportFailure { Timeout, Cancelled, Connection, Other };

struct HttpError {
  TransportFailure kind = TransportFailure::Other;
  std::string message;  // the library's own text
  // The connection was made and then lost before any answer came (reset, closed without a reply):
  // the server may never have seen the request. Not set for a refused connection.
  bool droppedBeforeAnswer = false;
  // "timeout: ...", "cancelled: ...", "connection: ..." or the message alone.
  std::string text() const;
};
inline std::string formatText(const HttpError& e) { return e.text(); }

class HttpClient {
 public:
  // The process-wide client; its connection cache is shared by every thread.
  static HttpClient& shared();

  // Follows up to kMaxRedirects redirects (never from https to http); credential headers do not
  // follow a redirect to another host.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

  static constexpr int kMaxRedirects = 10;

 private:
  HttpClient();
  struct Shared;
  Shared* shared_;  // lives as long as the process
};

// The proxy the environment names for `url`, read as a default client reads it: HTTPS_PROXY (or
// https_proxy) for https, HTTP_PROXY (or http_proxy) for http. Empty for loopback hosts: a proxy's
// loopback is not ours. NO_PROXY is applied by send().
std::string environmentProxy(const std::string& url);

// Request headers that carry credentials; they never follow a redirect to another host.
bool isCredentialHeader(std::string_view name);

// The request a redirect answer leads to, from `from` and the answer's status and resolved
// Location: 301, 302 and 303 turn a request other than HEAD into a GET without body; 307 and 308
// repeat it as it was. Fails for a redirect from https to anything else.
Result<HttpRequest> redirectedRequest(const HttpRequest& from, long status, const std::string& location);

// A proxy address from a setting: the parsed URL, or why it does not parse.
struct ProxyURL {
  std::string url;       // as given
  std::string redacted;  // user name and password replaced, for logs
};
Result<ProxyURL> parseProxyURL(const std::string& value);
// A proxy value that did not parse, for logs: anything between "://" and the last "@" (a user name
// and password) replaced by "xxxxx".
std::string redactUnparsedURL(const std::string& value);

// A multipart/form-data body built in memory.
class MultipartBody {
 public:
  MultipartBody();  // random boundary
  void addFile(const std::string& field, const std::string& fileName, const std::string& contentType,
               std::string_view content);
  std::string contentType() const { return "multipart/form-data; boundary=" + boundary_; }
  std::string finish();  // the whole body, closing delimiter included

 private:
  std::string boundary_;
  std::string body_;
};

// The wait a "Retry-After" header asks for: whole seconds, or an HTTP date (a date already past is
// no wait). Nothing for a value that is neither.
std::optional<std::chrono::seconds> retryAfterDelay(std::string_view value, std::chrono::system_clock::time_point now);

// The reason phrase of a status code ("Not Found"); empty when unknown.
std::string reasonPhrase(long status);

}  // namespace pictavo

namespace pictavo {
// Percent-encodes a value so it stays one path segment of a URL.
std::string escapePathSegment(std::string_view segment);
}  // namespace pictavo
