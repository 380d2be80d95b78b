#pragma once
// The localhost HTTP API: the page's first way to submit batches, to turn a dropped picture into a
// temporary file, and to fetch such files. It owns no jobs: each submission goes to its pipeline.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/session_guard.h"

namespace pictavo {

class ImageGenerationService;
class ImageTransformService;
class VideoGenerationService;
class LLMService;
class FileService;
class JobHistoryService;
class LibraryService;

class HTTPServer {
 public:
  // `video` may be absent. `guard` decides who may call (the session token and the Host check).
  HTTPServer(ImageGenerationService* images, ImageTransformService* transforms, VideoGenerationService* video,
             LLMService* llm, FileService* files, SessionGuard guard);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds 127.0.0.1 on a port the system picks (read back from that same bind) and serves in the
  // background.
  Status Start();
  // Closes the listener and open connections at once.
  Status Stop();
  int GetPort() const;

  // The page's own origin(s), named in the cross-origin answers instead of "*".
  void setAllowedOrigins(std::vector<std::string> origins);
  // Serves /api/jobs from this history; without one those routes answer that the journal is off.
  // Set before Start.
  void setJobHistory(JobHistoryService* history);
  // Serves /api/library/search from this service; without one (or with its index off) it answers 503.
  // Set before Start.
  void setLibrary(LibraryService* library);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Bound to the page: tells it the API's port.
class HTTPService {
 public:
  explicit HTTPService(HTTPServer& server) : server_(server) {}
  int GetServerPort() const { return server_.GetPort(); }

 private:
  HTTPServer& server_;
};

}  // namespace pictavo
