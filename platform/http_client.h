#pragma once
// One HTTP request/response exchange over libcurl: a deadline over the whole exchange, cancellation
// of a request in flight, an optional proxy, certificates always verified, and connections reused
// across requests to the same host.
#include <chrono>
#include <expected>
#include <map>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace pictavo {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{0};  // connect + send + whole answer; 0 means none
  std::string proxy;                     // proxy URL; empty means a direct connection
  std::stop_token cancel;                // requesting stop aborts the exchange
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
  // "timeout: ...", "cancelled: ...", "connection: ..." or the message alone.
  std::string text() const;
};
inline std::string formatText(const HttpError& e) { return e.text(); }

class HttpClient {
 public:
  // The process-wide client; its connection cache is shared by every thread.
  static HttpClient& shared();

  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

 private:
  HttpClient();
  struct Shared;
  Shared* shared_;  // lives as long as the process
};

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

// The reason phrase of a status code ("Not Found"); empty when unknown.
std::string reasonPhrase(long status);

}  // namespace pictavo

namespace pictavo {
// Percent-encodes a value so it stays one path segment of a URL.
std::string escapePathSegment(std::string_view segment);
}  // namespace pictavo
