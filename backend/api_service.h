#pragma once
// Client of the remote generation service: image generate/transform, and video operations that are
// started (with retries) and then polled to their end.
#include <chrono>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>

#include "backend/config_manager.h"
#include "backend/send_scheduler.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/http_client.h"

namespace pictavo {

struct V2VideoStatusResponse {
  std::string OperationID;
  std::string Status;
  std::string Result;
  std::string Error;
  nlohmann::ordered_json Translations;  // object of language code to text; null when absent
};

// Deadlines of the exchanges with the generation service; tests shorten them.
struct ApiTimeouts {
  std::chrono::milliseconds image{std::chrono::seconds(120)};
  std::chrono::milliseconds videoStart{std::chrono::seconds(180)};
  std::chrono::milliseconds videoStartStep{std::chrono::seconds(60)};  // added per earlier attempt
  std::chrono::milliseconds videoStatus{std::chrono::seconds(90)};
};

class ImageApiService {
 public:
  ImageApiService(ConfigManager& config, std::string baseURL, Clock& clock = systemClock(),
                  ApiTimeouts timeouts = ApiTimeouts{}, HttpClient& http = HttpClient::shared());

  Result<std::string> GenerateImage(const std::string& provider, const nlohmann::json& parameters);
  Result<std::string> TransformImage(const std::string& provider, const nlohmann::json& parameters);
  Result<std::string> GenerateVideo(const std::string& provider, const std::string& operation,
                                    const nlohmann::json& parameters);
  // `shutdown` only ends a poll when the application itself stops; a job's cancellation does not.
  Result<V2VideoStatusResponse> GetVideoStatus(const std::string& operationID, std::stop_token shutdown = {});
  Result<std::string> PollVideoUntilComplete(const std::string& operationID, std::stop_token shutdown = {});

  // One attempt of an image operation ("generate" or "transform") or of a video start, failing with
  // what deciding on another attempt needs to know. The texts are those of the calls above.
  Attempt<std::string> attemptImage(const std::string& provider, const std::string& operation,
                                    const nlohmann::json& parameters);
  // `cancel` ends the waits between the video start's own retries (never a request in flight).
  Attempt<std::string> attemptVideoStart(const std::string& provider, const std::string& operation,
                                         const nlohmann::json& parameters, std::stop_token cancel = {});

  Result<std::string> makeAPIRequest(std::stop_token cancel, const std::string& path, const std::string& provider,
                                     const std::string& operation, const nlohmann::json& parameters);
  // The proxy for one call: read afresh from PICTAVO_PROXY every time ("" = none of the
  // application's own; HTTPS_PROXY, HTTP_PROXY and NO_PROXY then apply, as for any default client).
  std::string getHTTPClient() const;

  const std::string& baseURL() const { return baseURL_; }

 private:
  Attempt<std::string> exchangeImage(std::stop_token cancel, const std::string& path, const std::string& provider,
                                     const std::string& operation, const nlohmann::json& parameters);
  HttpRequest newRequest(const std::string& method, const std::string& url, const std::string& apiKey,
                         std::chrono::milliseconds timeout) const;

  ConfigManager& config_;
  std::string baseURL_;
  Clock& clock_;
  ApiTimeouts timeouts_;
  HttpClient& http_;
};

// The service over the base URL from PICTAVO_API_URL (or the public default).
ImageApiService NewImageApiService(ConfigManager& config, Clock& clock = systemClock());
std::string defaultAPIBaseURL();

// Text of the error for a 404 answer to a video status request: the service no longer knows the
// operation (it expired, or was never its own).
inline constexpr const char* kUnknownOperation = "operation not found or expired";
// Whether a status request or a poll failed because the service no longer knows the operation.
inline bool isUnknownOperation(const Error& error) { return error.text().ends_with(kUnknownOperation); }

// Text of the error for a 403 answer.
inline constexpr const char* kAccessRefused = "access denied: your account is not allowed to use this feature";

}  // namespace pictavo
