/*
 * Hands requests a reference to local media instead of its bytes. EnsureFileUploaded hashes the
 * file with MD5, asks the storage service whether it already holds that digest, and uploads it
 * only when it does not. Every failure after the configuration check falls back to the file's
 * inline data URI, so a request can still be sent when storage is unreachable. The API key is read
 * from the configuration on each request, so a changed key applies to the next call.
 */
#include "backend/upload_service.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "backend/media_utils.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace pictavo {

// Trailing slashes are stripped so that the "%s/upload" and "%s/exists/%s" addresses never carry a
// double slash. An empty variable counts as unset.
std::string defaultStorageBaseURL() {
  const char* env = std::getenv("PICTAVO_STORAGE_URL");
  std::string url = (env != nullptr && *env != '\0') ? env : "https://storage.pictavo.com";
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

UploadService::UploadService(std::string baseURL, ConfigManager& config, EventSink* app,
                             std::chrono::milliseconds timeout, HttpClient& http)
    : baseURL_(std::move(baseURL)), config_(config), app_(app), timeout_(timeout), http_(http) {}

std::string UploadService::getAPIKey() { return config_.GetAPIKey(); }

void UploadService::logInfo(const std::string& message) {
  // app_ only switches logging on; the lines go to the shared log, not to the sink.
  if (app_ != nullptr) logLine("[Upload Service] " + message);
}

void UploadService::logWarning(const std::string& message) {
  if (app_ != nullptr) logLine("[Upload Service WARNING] " + message);
}

// Both the key and the base URL must be non-empty; without them EnsureFileUploaded fails outright
// instead of falling back.
bool UploadService::IsConfigured() { return !getAPIKey().empty() && !baseURL_.empty(); }

// Streams the file in 64 KiB chunks, so large videos are hashed without being read whole. An
// interrupted read is retried, and the unique_ptr closes the descriptor on every return.
Result<std::string> UploadService::HashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("failed to open file: %v", "open " + path + ": " + errnoText(errno));
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("failed to hash file: %v", "read " + path + ": " + errnoText(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  // Two lower-case hex digits per byte, so an MD5 digest gives 32 characters, which is the key
  // used in "file:<digest>".
  for (unsigned int i = 0; i < length; ++i) hex += format("%02x", digest[i]);
  return hex;
}

Result<bool> UploadService::CheckFileExists(const std::string& digest) {
  HttpRequest request;
  request.method = "HEAD";
  // Escaped as one path segment, so the digest cannot change the path.
  request.url = format("%s/exists/%s", baseURL_, escapePathSegment(digest));
  request.timeout = timeout_;
  request.headers.emplace_back("X-API-Key", getAPIKey());
  auto response = http_.send(request);
  if (!response) return errorf("failed to check file existence: %v", response.error());
  // Only 200 and 404 are answers; any other status, 500 included, is an error, and the caller then
  // falls back.
  if (response->status == 200) return true;
  if (response->status == 404) return false;
  return errorf("unexpected status code: %d", response->status);
}

Result<std::string> UploadService::UploadFile(const std::string& path, const std::string& digest) {
  auto content = readFile(path);
  // When the read error's text begins with "open ", it is reported as a failure to open; any other
  // text is reported as a failure to read.
  if (!content) {
    // Distinguish a file that cannot be opened from one that cannot be read, as the texts do.
    bool opened = content.error().text().rfind("open ", 0) != 0;
    return errorf(opened ? "failed to read file: %v" : "failed to open file: %v", content.error());
  }
  std::string fileName = baseName(path);
  std::string ext = extensionOf(fileName);
  std::string contentType = GetContentTypeFromExtension(ext);
  logInfo(format("File: %s, Extension: %s, MIME type: %s", fileName, ext, contentType));
  MultipartBody form;
  form.addFile("file", fileName, contentType, *content);

  HttpRequest request;
  request.method = "POST";
  request.url = format("%s/upload", baseURL_);
  request.timeout = timeout_;
  request.headers = {{"Content-Type", form.contentType()}, {"X-API-Key", getAPIKey()}};
  request.body = form.finish();
  auto response = http_.send(request);
  if (!response) return errorf("failed to upload file: %v", response.error());
  if (response->status != 200) return errorf("upload failed with status %d: %s", response->status, response->body);
  // On success the caller's digest is returned unchanged and the reply body is not read.
  return digest;
}

Result<std::string> UploadService::EnsureFileUploaded(const std::string& path) {
  if (!IsConfigured()) return fail("upload service not configured");
  auto digest = HashFile(path);
  if (!digest) {
    logWarning(format("Failed to hash file %s: %v - falling back to data URI", path, digest.error()));
    return LoadImageAsDataURI(path);
  }
  std::string name = baseName(path);
  // The first 12 hex digits identify the file in log lines only.
  std::string shortDigest = digest->substr(0, 12);
  auto exists = CheckFileExists(*digest);
  if (!exists) {
    logWarning(format("Failed to check file existence for %s: %v - falling back to data URI", path, exists.error()));
    return LoadImageAsDataURI(path);
  }
  if (*exists) {
    logInfo(format("File %s already exists on server (hash: %s)", name, shortDigest));
    return "file:" + *digest;
  }
  logInfo(format("Uploading file %s (hash: %s)", name, shortDigest));
  if (auto uploaded = UploadFile(path, *digest); !uploaded) {
    logWarning(format("Failed to upload file %s: %v - falling back to data URI", path, uploaded.error()));
    return LoadImageAsDataURI(path);
  }
  logInfo(format("Successfully uploaded file %s", name));
  return "file:" + *digest;
}

}  // namespace pictavo
