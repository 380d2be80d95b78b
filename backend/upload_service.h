#pragma once
// Uploads local media once to the storage service, keyed by the MD5 digest of the content, so that
// requests can refer to them as "file:<digest>" instead of carrying them inline.
#include <chrono>
#include <string>

#include "backend/config_manager.h"
#include "platform/error.h"
#include "platform/event_sink.h"
#include "platform/http_client.h"

namespace pictavo {

class UploadService {
 public:
  // `app` being set turns the service's log lines on (it always is in the running application).
  UploadService(std::string baseURL, ConfigManager& config, EventSink* app,
                std::chrono::milliseconds timeout = std::chrono::seconds(60), HttpClient& http = HttpClient::shared());

  bool IsConfigured();
  Result<std::string> HashFile(const std::string& path);
  Result<bool> CheckFileExists(const std::string& digest);
  Result<std::string> UploadFile(const std::string& path, const std::string& digest);
  // "file:<digest>" once the storage service has the file; the inline data URI when it cannot.
  Result<std::string> EnsureFileUploaded(const std::string& path);

 private:
  std::string getAPIKey();
  void logInfo(const std::string& message);
  void logWarning(const std::string& message);

  std::string baseURL_;
  ConfigManager& config_;
  EventSink* app_;
  std::chrono::milliseconds timeout_;
  HttpClient& http_;
};

// The storage service's base URL from PICTAVO_STORAGE_URL (or the public default).
std::string defaultStorageBaseURL();

}  // namespace pictavo
