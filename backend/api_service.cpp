/*
 * Talks to the remote image and video API. Each call reads the API key from the config, sends a
 * JSON record of provider, operation and parameters with an X-API-Key header (through the
 * PICTAVO_PROXY proxy when one is set), and turns the answer into a result or a SendFailure that
 * carries the status, time-out, drop and retry-after details. Images come back in one exchange as
 * a data URI. A video start is retried on its own schedule and returns an operation ID, which
 * PollVideoUntilComplete polls through GetVideoStatus until it ends. The plain Result methods wrap
 * the Attempt forms with plainResult.
 */
#include "backend/api_service.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/bounded_text.h"
#include "platform/json.h"
#include "platform/log.h"

namespace pictavo {
namespace {

constexpr const char* kNoKey = "authentication required: no valid API key";
constexpr const char* kBadKey = "authentication failed: invalid API key";
// Four attempts means three retries, waiting 5 s, 10 s and then 20 s before them, as kFirstBackoff
// doubles each time.
constexpr int kVideoAttempts = 4;
constexpr std::chrono::seconds kFirstBackoff{5};
// Polling asks every 3 s and stops once 10 minutes of steady-clock time have passed, checked
// before each request.
constexpr std::chrono::seconds kPollInterval{3};
constexpr std::chrono::minutes kPollLimit{10};

struct V1ImageResponse {
  bool Success = false;
  std::string Provider, Operation, Result, Error, TaskID;
};

struct V2VideoResponse {
  bool Success = false;
  std::string Provider, Operation, OperationID, Status;
};

// Decodes a JSON object answer; null decodes to an empty record, like an answer with no members.
template <class Record, class Fill>
pictavo::Result<Record> decodeAnswer(const std::string& body, Fill fill) {
  // Both kinds of exception become a failure carrying the exception's text: a parse error, and any
  // exception thrown by `fill`, such as the translation checks in GetVideoStatus.
  try {
    auto j = nlohmann::ordered_json::parse(body);
    Record record;
    // A JSON null gives a default record, whose Success is false, so the callers report it as an
    // API error rather than as a parse failure.
    if (j.is_null()) return record;
    if (!j.is_object()) return errorf("cannot decode %s into an object", j.type_name());
    fill(j, record);
    return record;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Trims the same whitespace set at both ends, for example "  ab \n" gives "ab". An all-whitespace
// or empty string gives "".
std::string trimSpace(const std::string& s) {
  constexpr const char* ws = " \t\n\r\v\f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The request record sent for every operation: provider, operation and the pipeline's parameters.
pictavo::Result<std::string> requestBody(const std::string& provider, const std::string& operation,
                                         const nlohmann::json& parameters) {
  try {
    // ordered_json keeps insertion order, so the body always reads provider, operation,
    // parameters. dump() throws on invalid UTF-8 in a string, which is caught below.
    return nlohmann::ordered_json{{"provider", provider}, {"operation", operation}, {"parameters", parameters}}.dump();
  } catch (const nlohmann::json::exception& e) {
    return errorf("failed to marshal request: %v", e.what());
  }
}

// A failure with its text and the answer's status (0: none came).
std::unexpected<SendFailure> failed(std::string text, long status = 0) {
  // Status 0 tells callers that no HTTP answer arrived, for example when there is no key or the
  // body could not be built.
  return std::unexpected(SendFailure{Error(std::move(text)), status});
}

// A failure before any answer: "request failed: " and the transport's text.
SendFailure transportFailure(const HttpError& error) {
  SendFailure f{Error(format("request failed: %v", error))};
  // These flags let callers tell a time-out or a connection dropped before any answer apart from
  // other transport errors.
  f.timedOut = error.kind == TransportFailure::Timeout;
  f.dropped = error.droppedBeforeAnswer;
  return f;
}

// A failure answer, with its status and the service's hint of when to try again.
SendFailure answerFailure(const HttpResponse& response, std::string text) {
  // The text carries the answer's body, which may be a whole error page: it is kept and logged bounded.
  SendFailure f{Error(boundedText(std::move(text))), response.status};
  // The header is looked up under its lower-case name, and its value is kept as raw text,
  // unparsed.
  if (auto hint = response.headers.find("retry-after"); hint != response.headers.end()) f.retryAfter = hint->second;
  return f;
}

}  // namespace

std::string defaultAPIBaseURL() {
  const char* env = std::getenv("PICTAVO_API_URL");
  // Trailing slashes are stripped because paths such as "/api/v2/images" are appended with a plain
  // format("%s%s"), and a base ending in "/" would give a double slash.
  std::string url = (env != nullptr && *env != '\0') ? env : "https://api.pictavo.com";
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

ImageApiService NewImageApiService(ConfigManager& config, Clock& clock) {
  return ImageApiService(config, defaultAPIBaseURL(), clock);
}

ImageApiService::ImageApiService(ConfigManager& config, std::string baseURL, Clock& clock, ApiTimeouts timeouts,
                                 HttpClient& http)
    : config_(config), baseURL_(std::move(baseURL)), clock_(clock), timeouts_(timeouts), http_(http) {}

std::string ImageApiService::getHTTPClient() const {
  const char* value = std::getenv("PICTAVO_PROXY");
  // An unset or empty variable gives "", which means a direct connection.
  if (value == nullptr || *value == '\0') return "";
  auto proxy = parseProxyURL(value);
  if (!proxy) {
    logPrintf("Warning: Invalid PICTAVO_PROXY URL '%s': %v. Using direct connection.", redactUnparsedURL(value),
              proxy.error());
    return "";
  }
  // The address may carry a user name and password; only the redacted form reaches the log.
  logPrintf("Using API proxy: %s", proxy->redacted);
  return proxy->url;
}

HttpRequest ImageApiService::newRequest(const std::string& method, const std::string& url, const std::string& apiKey,
                                        std::chrono::milliseconds timeout) const {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = timeout;
  // The environment is read again, and the proxy logged again, on every request built.
  request.proxy = getHTTPClient();
  request.headers.emplace_back("X-API-Key", apiKey);
  return request;
}

Result<std::string> ImageApiService::GenerateImage(const std::string& provider, const nlohmann::json& parameters) {
  // The default stop_token never requests a stop, so these exchanges cannot be cancelled.
  return makeAPIRequest({}, "/api/v2/images", provider, "generate", parameters);
}

Result<std::string> ImageApiService::TransformImage(const std::string& provider, const nlohmann::json& parameters) {
  return makeAPIRequest({}, "/api/v2/images", provider, "transform", parameters);
}

Result<std::string> ImageApiService::makeAPIRequest(std::stop_token cancel, const std::string& path,
                                                    const std::string& provider, const std::string& operation,
                                                    const nlohmann::json& parameters) {
  return plainResult(exchangeImage(cancel, path, provider, operation, parameters));
}

Attempt<std::string> ImageApiService::attemptImage(const std::string& provider, const std::string& operation,
                                                   const nlohmann::json& parameters) {
  return exchangeImage({}, "/api/v2/images", provider, operation, parameters);
}

Attempt<std::string> ImageApiService::exchangeImage(std::stop_token cancel, const std::string& path,
                                                    const std::string& provider, const std::string& operation,
                                                    const nlohmann::json& parameters) {
  std::string apiKey = config_.GetAPIKey();
  // Without a key nothing is sent, and the failure has status 0.
  if (apiKey.empty()) return failed(kNoKey);
  std::string url = format("%s%s", baseURL_, path);
  logPrintf("Calling API: %s with provider: %s, operation: %s", path, provider, operation);
  auto body = requestBody(provider, operation, parameters);
  if (!body) return failed(body.error().text());

  HttpRequest request = newRequest("POST", url, apiKey, timeouts_.image);
  request.cancel = cancel;
  request.body = std::move(*body);
  // Inserted at the front, so Content-Type goes before X-API-Key.
  request.headers.insert(request.headers.begin(), {"Content-Type", "application/json"});
  auto response = http_.send(request);
  if (!response) return std::unexpected(transportFailure(response.error()));

  switch (response->status) {
    case 200: break;
    case 401: return failed(kBadKey, 401);
    case 403: return failed(kAccessRefused, 403);
    default: return std::unexpected(answerFailure(*response, response->body));  // 400 and every other status: the body is the error
  }
  auto answer = decodeAnswer<V1ImageResponse>(response->body, [](const auto& j, V1ImageResponse& r) {
    readMember(j, "success", r.Success);
    readMember(j, "provider", r.Provider);
    readMember(j, "operation", r.Operation);
    readMember(j, "result", r.Result);
    readMember(j, "error", r.Error);
    readMember(j, "task_id", r.TaskID);
  });
  // Failures after a 200 keep status 200, so callers can tell that the server did answer.
  if (!answer) return failed(format("failed to parse API response: %v", answer.error()), 200);
  if (!answer->Success) return failed(format("API error: %s", answer->Error), 200);
  if (answer->Result.empty()) return failed("empty result from API", 200);

  std::string result = trimSpace(answer->Result);
  // Drops a leading UTF-8 byte order mark before the data-URI check.
  if (result.starts_with("\xEF\xBB\xBF")) result.erase(0, 3);
  if (result.starts_with("data:")) {
    // A data URI needs a comma between its header and payload: "data:image/png;base64,AAAA"
    // passes, "data:image/png" fails.
    if (result.find(',') == std::string::npos) return failed("malformed data URI: missing comma separator", 200);
    logPrintf("v1 API call successful for provider: %s, operation: %s", answer->Provider, answer->Operation);
    return result;
  }
  // Only the first 100 characters of the unexpected result are quoted in the error.
  return failed(format("invalid response format: expected data URI but got: %s", result.substr(0, 100)), 200);
}

Result<std::string> ImageApiService::GenerateVideo(const std::string& provider, const std::string& operation,
                                                   const nlohmann::json& parameters) {
  return plainResult(attemptVideoStart(provider, operation, parameters));
}

Attempt<std::string> ImageApiService::attemptVideoStart(const std::string& provider, const std::string& operation,
                                                        const nlohmann::json& parameters, std::stop_token cancel) {
  std::string apiKey = config_.GetAPIKey();
  if (apiKey.empty()) return failed(kNoKey);
  auto body = requestBody(provider, operation, parameters);
  if (!body) return failed(body.error().text());
  logPrintf("Calling v2 video API: provider=%s, operation=%s", provider, operation);

  // Time-outs and server errors are retried here on their own schedule; a failure of either after
  // the last attempt says so, and a scheduler above does not start that schedule over.
  std::optional<SendFailure> last;
  for (int attempt = 1; attempt <= kVideoAttempts; ++attempt) {
    if (attempt >= 2) {
      // The pause is 5 s × 2^(attempt−2): attempt 2 waits 5 s, attempt 3 waits 10 s, attempt 4
      // waits 20 s.
      auto pause = kFirstBackoff * (1 << (attempt - 2));
      logPrintf("Retry attempt %d/%d after %v backoff", attempt - 1, kVideoAttempts - 1, pause);
      // A cancelled job sends no further paid start: the wait ends at once, and the task reads as
      // cancelled, not failed.
      if (!clock_.sleepFor(pause, cancel)) {
        logPrintf("Video start cancelled while waiting to retry");
        return std::unexpected(SendFailure{.error = Error(SendScheduler::kCancelledWhileWaiting)});
      }
    }
    // Each retry gets a longer time-out: attempt 3, for example, waits videoStart plus two
    // videoStartSteps.
    auto timeout = timeouts_.videoStart + timeouts_.videoStartStep * (attempt - 1);
    logPrintf("Attempt %d: sending request with %v timeout", attempt, timeout);
    HttpRequest request = newRequest("POST", format("%s/api/v2/videos", baseURL_), apiKey, timeout);
    request.headers.insert(request.headers.begin(), {"Content-Type", "application/json"});
    // The body is copied rather than moved, because each attempt sends it again.
    request.body = *body;
    auto response = http_.send(request);
    if (!response) {
      SendFailure failure = transportFailure(response.error());
      // Only time-outs are retried. Any other transport failure, such as a refused connection, is
      // returned at once without retriedByCall.
      if (response.error().kind != TransportFailure::Timeout) return std::unexpected(failure);
      logPrintf("Timeout error on attempt %d: %v", attempt, response.error());
      failure.retriedByCall = true;
      last = failure;
      continue;
    }
    long status = response->status;
    // Any 5xx answer is retried, while 401, 403 and other statuses below end the call at once.
    if (status >= 500 && status <= 599) {
      SendFailure failure = answerFailure(*response, format("server error %d: %s", status, response->body));
      logPrintf("Server error on attempt %d: %v", attempt, failure.error);
      failure.retriedByCall = true;
      last = failure;
      continue;
    }
    if (status == 401) return failed(kBadKey, 401);
    if (status == 403) return failed(kAccessRefused, 403);
    if (status != 200) return std::unexpected(answerFailure(*response, response->body));

    auto answer = decodeAnswer<V2VideoResponse>(response->body, [](const auto& j, V2VideoResponse& r) {
      readMember(j, "success", r.Success);
      readMember(j, "provider", r.Provider);
      readMember(j, "operation", r.Operation);
      readMember(j, "operation_id", r.OperationID);
      readMember(j, "status", r.Status);
    });
    if (!answer) return failed(format("failed to parse API response: %v", answer.error()), 200);
    if (!answer->Success) return failed("API error: operation failed", 200);
    if (answer->OperationID.empty()) return failed("empty operation_id from API", 200);
    logPrintf("v2 video API request initiated: operation_id=%s, status=%s (attempt %d)", answer->OperationID,
              answer->Status, attempt);
    return answer->OperationID;
  }
  // `last` is always set here: every path through the loop either returns or sets it before
  // `continue`, so the loop only runs out after a recorded failure on attempt 4.
  return std::unexpected(*last);
}

Result<V2VideoStatusResponse> ImageApiService::GetVideoStatus(const std::string& operationID,
                                                              std::stop_token shutdown) {
  std::string apiKey = config_.GetAPIKey();
  if (apiKey.empty()) return fail(kNoKey);
  // The operation ID is escaped as one path segment, so a "/" in it cannot change the path.
  HttpRequest request = newRequest(
      "GET", format("%s/api/v2/videos/status/%s", baseURL_, escapePathSegment(operationID)), apiKey,
      timeouts_.videoStatus);
  request.cancel = shutdown;
  auto response = http_.send(request);
  if (!response) return errorf("request failed: %v", response.error());
  // A 404 gets its own fixed text, kUnknownOperation, separate from other failure statuses, whose
  // text is bounded.
  if (response->status == 404) return fail(kUnknownOperation);
  if (response->status != 200)
    return fail(boundedText(format("API request failed with status %s: %s", response->statusText, response->body)));
  auto answer = decodeAnswer<V2VideoStatusResponse>(response->body, [](const auto& j, V2VideoStatusResponse& r) {
    readMember(j, "operation_id", r.OperationID);
    readMember(j, "status", r.Status);
    readMember(j, "result", r.Result);
    readMember(j, "error", r.Error);
    // Translations must be an object whose values are all strings; anything else throws, and
    // decodeAnswer turns that into a parse failure. A missing or null member leaves Translations
    // unset.
    if (auto it = j.find("translations"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) throw std::runtime_error("translations must be an object");
      for (const auto& item : it->items())
        if (!item.value().is_string()) throw std::runtime_error("translation texts must be strings");
      r.Translations = *it;
    }
  });
  if (!answer) return errorf("failed to parse API response: %v", answer.error());
  return answer;
}

Result<std::string> ImageApiService::PollVideoUntilComplete(const std::string& operationID,
                                                           std::stop_token shutdown) {
  auto start = clock_.steadyNow();  // the limit must not move when the system time is set
  logPrintf("Starting to poll video operation: %s", operationID);
  for (;;) {
    // The limit is checked before each request, so the total can run past 10 minutes by up to one
    // request and one 3 s pause.
    if (clock_.steadyNow() - start > kPollLimit) return fail("video generation timeout after 10 minutes");
    auto status = GetVideoStatus(operationID, shutdown);
    if (!status) return errorf("failed to get video status: %v", status.error());
    logPrintf("Video operation %s status: %s", operationID, status->Status);
    if (status->Status == "pending" || status->Status == "processing") {
      // sleepFor returns false when `shutdown` is requested during the pause, which ends polling
      // early.
      if (!clock_.sleepFor(kPollInterval, shutdown)) return fail("video polling stopped");
      continue;
    }
    if (status->Status == "success") {
      if (status->Result.empty()) return fail("video generation succeeded but no result provided");
      logPrintf("Video generation completed successfully: %s", operationID);
      return status->Result;
    }
    if (status->Status == "error") {
      // The interface reads this text as JSON to show the message in its own language.
      nlohmann::ordered_json text{{"error", status->Error}};
      if (status->Translations.is_object() && !status->Translations.empty()) text["translations"] = status->Translations;
      return fail(text.dump());
    }
    // Any status other than pending, processing, success or error ends polling with that status
    // named.
    return errorf("unknown status: %s", status->Status);
  }
}

}  // namespace pictavo
