/*
 * Sends HTTP requests through libcurl, plus helpers for proxies, redirects, Retry-After, multipart
 * bodies and URL path segments. Every easy handle joins one share handle owned by HttpClient, so
 * connections, DNS answers and TLS sessions are pooled across threads. send runs perform once per
 * hop, follows redirects itself through redirectedRequest, and keeps one deadline for the whole
 * chain. perform sets the options, picks the proxy, collects the answer through callbacks that
 * fill an Exchange, and turns libcurl failures into HttpError kinds. Proxy credentials are masked
 * in the text that parseProxyURL, redactUnparsedURL and withoutProxyCredentials produce.
 */
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/random.h"

namespace pictavo {

// Timeout, Cancelled and Connection add a prefix naming the kind; Other returns the message alone.
std::string HttpError::text() const {
  switch (kind) {
    case TransportFailure::Timeout: return "timeout: " + message;
    case TransportFailure::Cancelled: return "cancelled: " + message;
    case TransportFailure::Connection: return "connection: " + message;
    case TransportFailure::Other: break;
  }
  return message;
}

// The share handle keeps one connection cache, DNS cache and TLS session cache for all requests,
// so a batch of requests to one host reuses its connections instead of opening one per request.
struct HttpClient::Shared {
  CURLSH* handle = nullptr;
  // One mutex for each kind of shared data, indexed by the curl_lock_data value that libcurl
  // passes to the callbacks.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Shared() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    // The callbacks reach the mutexes through this pointer, so Shared must keep its address;
    // HttpClient allocates it on the heap.
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    // Only connections, DNS and TLS sessions are shared; cookies are not.
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // The access mode is ignored: shared and exclusive requests take the same exclusive mutex.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

HttpClient::HttpClient() : shared_(new Shared) {}

HttpClient& HttpClient::shared() {
  // Never destroyed: worker threads may still be finishing requests while the process exits.
  static HttpClient* client = new HttpClient;
  return *client;
}

namespace {

// Passed as user data to the body, header and progress callbacks; cancel is the request's stop
// token.
struct Exchange {
  HttpResponse response;
  std::stop_token cancel;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  // Returning the full byte count accepts the chunk; any other value makes libcurl abort the
  // transfer.
  static_cast<Exchange*>(user)->response.body.append(data, size * count);
  return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& response = static_cast<Exchange*>(user)->response;
  // Trailing CR/LF are stripped; the blank line that ends the headers matches neither branch and
  // is ignored.
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after "100 Continue" or a proxy's answer to CONNECT) starts a new answer.
    response.headers.clear();
    std::size_t space = line.find(' ');
    // statusText is everything after the first space: "HTTP/1.1 404 Not Found" gives "404 Not
    // Found", "HTTP/2 200" gives "200".
    response.statusText = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // Names are lowercased for lookup; a header that repeats keeps only its last value.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    response.headers[name] = std::string(value);
  }
  return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Runs periodically because NOPROGRESS is off; a nonzero return aborts with
  // CURLE_ABORTED_BY_CALLBACK.
  return static_cast<Exchange*>(user)->cancel.stop_requested() ? 1 : 0;
}

TransportFailure classify(CURLcode code, bool cancelled) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return TransportFailure::Timeout;
    // An abort with no stop requested is not reported as a cancellation.
    case CURLE_ABORTED_BY_CALLBACK: return cancelled ? TransportFailure::Cancelled : TransportFailure::Other;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    // Connection covers failing to reach or keep talking to the server, including TLS handshake
    // and certificate failures and a truncated body.
    case CURLE_PARTIAL_FILE: return TransportFailure::Connection;
    default: return TransportFailure::Other;
  }
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One part of a URL ("" when it has none or does not parse).
std::string urlPart(const std::string& url, CURLUPart part) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  // An unparsable URL or a missing part gives ""; the result is lowercased, so schemes and hosts
  // compare without regard to case.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* value = nullptr;
  if (curl_url_get(handle.get(), part, &value, 0) != CURLUE_OK) return "";
  std::string out = value;
  curl_free(value);
  return lowerCase(out);
}

bool isLoopbackHost(std::string host) {
  // libcurl returns IPv6 hosts in brackets: "[::1]" becomes "::1" before parsing.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The upper-case name wins; an empty value counts as unset.
std::string firstEnv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

bool isRedirectStatus(long status) {
  // Only these statuses are followed; 300 and 304 come back to the caller as they are.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool reusesConnection(const HttpRequest& request) {
  // An explicit choice wins; otherwise only these methods reuse pooled connections, and POST or
  // PATCH get a fresh one.
  if (request.reuseConnection) return *request.reuseConnection;
  const std::string& m = request.method;
  return m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "OPTIONS";
}

// libcurl names the proxy as given in some of its messages; the user name and password stay out.
std::string withoutProxyCredentials(std::string message, const std::string& proxy) {
  // Only a proxy string with '@' can hold credentials; the whole message is searched again after
  // each replacement.
  if (proxy.empty() || proxy.find('@') == std::string::npos) return message;
  const std::string shown = redactUnparsedURL(proxy);
  for (std::size_t at; (at = message.find(proxy)) != std::string::npos;) message.replace(at, proxy.size(), shown);
  return message;
}

}  // namespace

std::string environmentProxy(const std::string& url) {
  const std::string scheme = urlPart(url, CURLUPART_SCHEME);
  // Loopback hosts never go through a proxy, and schemes other than http and https get none;
  // NO_PROXY is applied by libcurl in perform.
  if (isLoopbackHost(urlPart(url, CURLUPART_HOST))) return "";
  if (scheme == "https") return firstEnv("HTTPS_PROXY", "https_proxy");
  if (scheme == "http") return firstEnv("HTTP_PROXY", "http_proxy");
  return "";
}

bool isCredentialHeader(std::string_view name) {
  // Compared in lower case, so "Authorization" and "AUTHORIZATION" both match.
  const std::string lower = lowerCase(name);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" || lower == "x-api-key" ||
         lower == "x-goog-api-key" || lower == "api-key";
}

Result<HttpRequest> redirectedRequest(const HttpRequest& from, long status, const std::string& location) {
  const std::string fromScheme = urlPart(from.url, CURLUPART_SCHEME);
  const std::string toScheme = urlPart(location, CURLUPART_SCHEME);
  // An unparsable location has an empty scheme and is refused here too.
  if (toScheme != "http" && toScheme != "https") return errorf("refused a redirect to an address that is not http or https: %s", location);
  // A downgrade from https to http is refused.
  if (fromScheme == "https" && toScheme != "https") return errorf("refused a redirect from https to %s", toScheme);
  HttpRequest next = from;
  next.url = location;
  // 301, 302 and 303 turn any method but GET and HEAD into a bodiless GET (a POST answered with
  // 303 becomes a GET without Content-Type); 307 and 308 keep the method and body.
  if ((status == 301 || status == 302 || status == 303) && from.method != "GET" && from.method != "HEAD") {
    next.method = "GET";
    next.body.clear();
    std::erase_if(next.headers, [](const auto& h) {
      const std::string name = lowerCase(h.first);
      return name == "content-type" || name == "content-length";
    });
  }
  // Only host names are compared; credential headers go when the host differs.
  if (urlPart(from.url, CURLUPART_HOST) != urlPart(location, CURLUPART_HOST))
    std::erase_if(next.headers, [](const auto& h) { return isCredentialHeader(h.first); });
  return next;
}

namespace {

// One request and its answer, without following a redirect; `location` receives the address a
// redirect answer points to.
std::expected<HttpResponse, HttpError> perform(CURLSH* share, const HttpRequest& request,
                                               std::optional<std::chrono::steady_clock::time_point> deadline,
                                               std::string& location) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpError{TransportFailure::Other, "cannot create a request handle"});
  CURL* c = easy.get();
  Exchange exchange;
  // The copy of the stop token lets onProgress see a cancellation while the transfer runs.
  exchange.cancel = request.cancel;
  if (request.cancel.stop_requested())
    return std::unexpected(HttpError{TransportFailure::Cancelled, "request cancelled before it was sent"});

  // libcurl writes its detailed error text here during the transfer.
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_SHARE, share);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  // No signals, which matters when requests run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 128L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only http and https are allowed.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &exchange);
  if (deadline) {
    // Rounded up, so 0.4 ms left becomes 1 ms rather than 0, which libcurl would read as no limit;
    // the deadline spans all redirect hops.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::unexpected(HttpError{TransportFailure::Timeout, "the time limit passed before the request was sent"});
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  // The proxy is always set, even to "" (none), so that libcurl does not apply its own reading of
  // the environment; NO_PROXY limits only a proxy that came from the environment.
  const std::string proxy = request.proxy.empty() ? environmentProxy(request.url) : request.proxy;
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  // NO_PROXY applies only when the proxy came from the environment.
  const std::string noProxy = request.proxy.empty() ? firstEnv("NO_PROXY", "no_proxy") : "";
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  if (!reusesConnection(request)) {
    // libcurl resends a request on its own only when it went out on a reused connection.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    // Closed afterwards: pooled, it would sit idle holding one of the server's workers.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl reads the body from request.body during the transfer without copying it, and the
    // request outlives the call.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip before large bodies.
  list = curl_slist_append(list, "Expect:");
  // The list must stay alive until curl_easy_perform returns; the unique_ptr frees it when perform
  // returns.
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    // The error buffer is more specific than the generic text for the code.
    std::string message = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    bool cancelled = request.cancel.stop_requested();
    if (code == CURLE_ABORTED_BY_CALLBACK && cancelled) message = "request cancelled";
    long answered = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answered);
    // dropped marks a send or receive failure before any status arrived.
    const bool dropped = answered == 0 && (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING);
    return std::unexpected(HttpError{classify(code, cancelled), withoutProxyCredentials(message, proxy), dropped});
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  exchange.response.status = status;
  // HTTP/2 answers carry no reason phrase; fill in the standard one.
  if (exchange.response.statusText.find(' ') == std::string::npos) {
    std::string reason = reasonPhrase(status);
    exchange.response.statusText = std::to_string(status) + (reason.empty() ? "" : " " + reason);
  }
  char* redirect = nullptr;
  // FOLLOWLOCATION is left unset, so libcurl reports the resolved target here and send decides
  // whether to follow it; other statuses leave location empty.
  if (isRedirectStatus(status) && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
    location = redirect;
  return std::move(exchange.response);
}

}  // namespace

namespace {
// The largest nine-digit number of seconds.
constexpr std::chrono::seconds kLongestRetryAfter{999'999'999};
}  // namespace

std::optional<std::chrono::seconds> retryAfterDelay(std::string_view value, std::chrono::system_clock::time_point now) {
  std::string text(value);
  // An all-blank value trims to empty: find_first_not_of gives npos, and erase(0, npos) clears the
  // text.
  text.erase(0, text.find_first_not_of(" \t"));
  text.erase(text.find_last_not_of(" \t") + 1);
  if (text.empty()) return std::nullopt;
  // Delta seconds: "120" gives 120 s. At most nine digits, so stoll cannot overflow, and
  // "1234567890" gives kLongestRetryAfter.
  if (std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; })) {
    // Longer than any wait worth keeping: such a value reads as "a very long time".
    if (text.size() > 9) return kLongestRetryAfter;
    return std::chrono::seconds(std::stoll(text));
  }
  // libcurl reads every date form HTTP allows (IMF-fixdate, RFC 850, asctime).
  const time_t at = curl_getdate(text.c_str(), nullptr);
  // curl_getdate returns -1 for text it cannot read as a date.
  if (at == -1) return std::nullopt;
  // In whole seconds: the system clock's nanoseconds end in 2262, and a later date must still
  // read as a very long wait, as a huge number of seconds does.
  const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch();
  const auto wait = std::chrono::seconds(at) - nowSeconds;
  // A date in the past gives 0; one beyond the range gives kLongestRetryAfter.
  return std::clamp(wait, std::chrono::seconds(0), kLongestRetryAfter);
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A zero or negative timeout means no deadline.
  if (request.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + request.timeout;
  // hop points at the caller's request or at this copy; the next request is built from *hop before
  // it replaces the copy.
  std::optional<HttpRequest> redirected;  // the request of the latest redirect, once there is one
  const HttpRequest* hop = &request;
  for (int redirects = 0;; ++redirects) {
    std::string location;
    auto response = perform(shared_->handle, *hop, deadline, location);
    // An error or a non-redirect answer goes back as it is.
    if (!response || location.empty()) return response;
    // kMaxRedirects redirects are followed; the next redirect answer gives an error instead.
    if (redirects == kMaxRedirects)
      return std::unexpected(HttpError{TransportFailure::Other, format("stopped after %d redirects", kMaxRedirects)});
    auto next = redirectedRequest(*hop, response->status, location);
    // A refused redirect becomes an Other failure carrying its text.
    if (!next) return std::unexpected(HttpError{TransportFailure::Other, next.error().text()});
    redirected = std::move(*next);
    hop = &*redirected;
  }
}

Result<ProxyURL> parseProxyURL(const std::string& value) {
  CURLU* url = curl_url();
  if (url == nullptr) return fail("cannot parse URLs");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(url, &curl_url_cleanup);
  // CURLU_NON_SUPPORT_SCHEME also accepts schemes that libcurl's URL parser would otherwise
  // reject.
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, value.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // The value may hold a password, so the error names only what is wrong with it.
  if (rc != CURLUE_OK) return fail(std::string("parse proxy URL: ") + curl_url_strerror(rc));
  char* user = nullptr;
  bool hasUser = curl_url_get(url, CURLUPART_USER, &user, 0) == CURLUE_OK;
  curl_free(user);
  char* password = nullptr;
  bool hasPassword = curl_url_get(url, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
  curl_free(password);
  // Only the shown form is masked; the returned ProxyURL also keeps the value unchanged.
  if (hasUser) curl_url_set(url, CURLUPART_USER, "xxxxx", 0);
  if (hasPassword) curl_url_set(url, CURLUPART_PASSWORD, "xxxxx", 0);
  char* redacted = nullptr;
  std::string shown = value;
  if ((hasUser || hasPassword) && curl_url_get(url, CURLUPART_URL, &redacted, 0) == CURLUE_OK) shown = redacted;
  curl_free(redacted);
  return ProxyURL{value, shown};
}

std::string redactUnparsedURL(const std::string& value) {
  std::size_t at = value.rfind('@');
  if (at == std::string::npos) return value;
  std::size_t scheme = value.find("://");
  std::size_t start = (scheme == std::string::npos || scheme > at) ? 0 : scheme + 3;
  return value.substr(0, start) + "xxxxx" + value.substr(at);
}

// Each body gets its boundary once, from randomHex.
MultipartBody::MultipartBody() : boundary_(randomHex(30)) {}

void MultipartBody::addFile(const std::string& field, const std::string& fileName, const std::string& contentType,
                            std::string_view content) {
  // Quotes and backslashes are escaped and CR/LF dropped; contentType is inserted as given.
  auto escape = [](const std::string& s) {
    std::string out;
    for (char ch : s) {
      if (ch == '"' || ch == '\\') out += '\\';
      if (ch == '\r' || ch == '\n') continue;  // a header value cannot hold line breaks
      out += ch;
    }
    return out;
  };
  // Each part starts with a boundary line, and its content goes in as raw bytes.
  body_ += "--" + boundary_ + "\r\n";
  body_ += "Content-Disposition: form-data; name=\"" + escape(field) + "\"; filename=\"" + escape(fileName) + "\"\r\n";
  body_ += "Content-Type: " + contentType + "\r\n\r\n";
  body_.append(content);
  body_ += "\r\n";
}

// Returns a copy with the closing boundary; body_ is unchanged, so calling it again gives the same
// text.
std::string MultipartBody::finish() { return body_ + "--" + boundary_ + "--\r\n"; }

// Statuses not listed give "", so their statusText shows the number alone.
std::string reasonPhrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace pictavo

namespace pictavo {

// Only unreserved characters stay, and '/' is escaped too, so a segment cannot add path levels: "a
// b/c" gives "a%20b%2Fc".
std::string escapePathSegment(std::string_view segment) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace pictavo
