/*
 * Runs the application's local HTTP API on a loopback port and passes each request on to the
 * image, transform, video, prompt, file, job history and library services. Start binds a free
 * port, registers the routes and serves on a background thread, and Stop ends that thread. Before
 * any handler runs, preRoute adds the CORS headers, checks the Host header, answers preflights,
 * and checks the session token or cookie and the calling page. Task handlers decode a JSON list,
 * log how many tasks each provider got, and start the matching service. The port and allowed
 * origins are shared under a shared mutex; history and library stay null until their setters run,
 * and handlers answer null as off.
 */
#include "backend/http_server.h"

#include <httplib.h>

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "backend/file_service.h"
#include "backend/image_generation_service.h"
#include "backend/image_transform_service.h"
#include "backend/job_history_service.h"
#include "backend/job_journal.h"
#include "backend/library_index.h"
#include "backend/library_service.h"
#include "backend/file_marks.h"
#include "backend/llm_service.h"
#include "backend/media_utils.h"
#include "backend/task_decoding.h"
#include "backend/video_generation_service.h"
#include "platform/files.h"
#include "platform/http_message.h"
#include "platform/log.h"
#include "platform/wide_backlog_server.h"
#include "platform/paths.h"
#include "platform/json_text.h"

namespace pictavo {
namespace {

// Every plain-text answer gets a trailing newline and "nosniff", so a browser keeps the declared
// text type instead of guessing one from the body.
void answerText(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

// Always status 200; callers send failures through answerText or their own error objects instead.
void answerJSON(httplib::Response& res, const nlohmann::json& body) {
  res.status = 200;
  res.set_content(jsonText(body) + "\n", "application/json");  // std::map keeps members in name order
}

// Counts the records that yield each key, for example providers "a", "b", "a" become
// {"a":2,"b":1}; the std::map keeps keys in sorted order in the JSON.
template <class Record, class Key>
nlohmann::json countBy(const std::vector<Record>& tasks, Key key) {
  std::map<std::string, int> counts;
  for (const auto& t : tasks) ++counts[key(t)];
  return counts;
}

// Renders counts for the log as "map[a:2 b:1]": keys are bare, values are dumped JSON, and entries
// are separated by single spaces; an empty object gives "map[]".
std::string countsText(const nlohmann::json& counts) {
  std::string text = "map[";
  bool first = true;
  for (const auto& [k, v] : counts.items()) {
    text += (first ? "" : " ") + k + ":" + v.dump();
    first = false;
  }
  return text + "]";
}

// The page size asked by `?limit=`: a whole number of at least 1, more than the most a page holds
// reading as that most.
Result<int> pageLimit(const std::string& text) {
  // Traced: "20" gives 20; "0" is less than 1; "12x" and "+5" stop before the end and are not
  // whole; a positive number too large for long long reads as kMaxPageSize, while a negative one
  // that overflows is refused as not whole.
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  bool whole = !text.empty() && end == text.data() + text.size();
  // from_chars sets the end past all digits even on overflow, so "whole" can be true together with
  // result_out_of_range.
  if (whole && ec == std::errc::result_out_of_range && text.front() != '-') return JobJournal::kMaxPageSize;
  if (!whole || ec != std::errc()) return errorf("invalid limit \"%s\": not a whole number", text);
  if (value < 1) return errorf("invalid limit \"%s\": less than 1", text);
  // Any value above kMaxPageSize is clamped to it, so the narrowing cast cannot overflow int.
  return static_cast<int>(std::min<long long>(value, JobJournal::kMaxPageSize));
}

// A page's `?offset=` or `?limit=`: a whole number (its bounds are the history's to check). A limit
// too large to read reads as the most a page holds.
Result<std::int64_t> taskPageNumber(const char* name, const std::string& text) {
  // Unlike pageLimit, zero and negative values pass here for the history to judge; overflow maps
  // to kTaskPageLimit only for "limit", and an overflowing "offset" is an error.
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  bool whole = !text.empty() && end == text.data() + text.size();
  if (whole && ec == std::errc::result_out_of_range && text.front() != '-' && std::string_view(name) == "limit")
    return JobHistoryService::kTaskPageLimit;
  if (!whole || ec != std::errc()) return errorf("invalid page: %s \"%s\" is not a whole number", name, text);
  return value;
}

// A failed history call: unknown jobs are 404, a busy pipeline 409, nothing to run or a bad page 400, a journal
// that is off 503, the rest 500.
void answerHistoryError(httplib::Response& res, const Error& error) {
  using Refusal = JobHistoryService::Refusal;
  // Errors that are no refusal (Refusal::None) keep the 500.
  int status = 500;
  switch (JobHistoryService::refusalOf(error)) {
    case Refusal::UnknownJob: status = 404; break;
    case Refusal::Busy: status = 409; break;
    case Refusal::NothingToRun: status = 400; break;
    case Refusal::FolderGone: status = 400; break;
    case Refusal::InvalidPage: status = 400; break;
    case Refusal::Off: status = 503; break;
    case Refusal::None: break;
  }
  answerText(res, status, error.text());
}

}  // namespace

// Per-server state behind HTTPServer; the handlers below read the service pointers given at
// construction.
struct HTTPServer::Impl {
  ImageGenerationService* images;
  ImageTransformService* transforms;
  VideoGenerationService* video;
  LLMService* llm;
  FileService* files;
  SessionGuard guard;
  JobHistoryService* history = nullptr;
  LibraryService* library = nullptr;

  // Readers copy port and origins under a shared lock and release it before doing any work.
  mutable std::shared_mutex mutex;  // guards port and origins
  int port = 0;
  std::vector<std::string> origins;
  // Created by Start and used by the serving thread; Stop joins that thread before destroying the
  // server.
  std::unique_ptr<httplib::Server> server;
  std::thread serving;

  void routes(httplib::Server& s);
  httplib::Server::HandlerResponse preRoute(const httplib::Request& req, httplib::Response& res);
  void handleGenerateImages(const httplib::Request& req, httplib::Response& res);
  void handleGenerateVideos(const httplib::Request& req, httplib::Response& res);
  void handleProcessImageTasks(const httplib::Request& req, httplib::Response& res);
  void handleProcessPromptTasks(const httplib::Request& req, httplib::Response& res);
  void handleSavePreviewImage(const httplib::Request& req, httplib::Response& res);
  void handleServeTempFile(const httplib::Request& req, httplib::Response& res);
  void handleHealth(httplib::Response& res);
  void handleListJobs(const httplib::Request& req, httplib::Response& res);
  void handleJob(const httplib::Request& req, httplib::Response& res);
  void handleJobAction(const httplib::Request& req, httplib::Response& res);
  void handleLibrarySearch(const httplib::Request& req, httplib::Response& res);
  void handleLibraryMarks(const httplib::Request& req, httplib::Response& res, bool rating);
};

// history and library start null until setJobHistory and setLibrary are called.
HTTPServer::HTTPServer(ImageGenerationService* images, ImageTransformService* transforms,
                       VideoGenerationService* video, LLMService* llm, FileService* files, SessionGuard guard)
    : impl_(new Impl{images, transforms, video, llm, files, std::move(guard)}) {}

// Stopping here joins the serving thread; destroying a std::thread that is still joinable would
// call std::terminate.
HTTPServer::~HTTPServer() { (void)Stop(); }

int HTTPServer::GetPort() const {
  std::shared_lock lock(impl_->mutex);
  return impl_->port;
}

// The list order matters: preRoute falls back to the first origin when the request's Origin
// matches none.
void HTTPServer::setAllowedOrigins(std::vector<std::string> origins) {
  std::unique_lock lock(impl_->mutex);
  impl_->origins = std::move(origins);
}

void HTTPServer::setJobHistory(JobHistoryService* history) { impl_->history = history; }

void HTTPServer::setLibrary(LibraryService* library) { impl_->library = library; }

Status HTTPServer::Start() {
  auto server = std::make_unique<WideBacklogServer>();
  // An idle kept-alive connection holds its worker, and Stop, for up to this long.
  server->set_keep_alive_timeout(1);
  // Bound to the loopback address only, and the port read back from this very bind: nothing can
  // take it between a probe and the real bind.
  int port = server->bindToAnyPort("127.0.0.1");
  // bindToAnyPort gives 0 or less on failure, and errno still holds the reason from the bind.
  if (port <= 0) return errorf("failed to find free port: %v", "cannot bind 127.0.0.1:0: " + errnoText(errno));
  {
    // The port is published before routes exist and serving begins, so handlers and GetPort see
    // the bound port.
    std::unique_lock lock(impl_->mutex);
    impl_->port = port;
  }
  impl_->routes(*server);
  logPrintf("Starting HTTP server on port %d", port);
  impl_->server = std::move(server);
  // The thread keeps a raw pointer to the server; it stays valid because Stop joins the thread
  // before resetting the server.
  impl_->serving = std::thread([s = impl_->server.get()] {
    if (!s->listen_after_bind()) logPrintf("HTTP server error: %v", "serving ended unexpectedly");
  });
  // Stop only takes effect once the server runs; waiting here keeps a quick Start-Stop from
  // leaving the server serving for good.
  for (int i = 0; i < 5000 && !impl_->server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ok();
}

// Stop, then join, then reset: resetting first would destroy the server while listen_after_bind
// still runs on it. A second call returns at once because the server is already null.
Status HTTPServer::Stop() {
  if (!impl_->server) return ok();
  impl_->server->stop();
  if (impl_->serving.joinable()) impl_->serving.join();
  impl_->server.reset();
  return ok();
}

// Order of checks: CORS headers, Host, OPTIONS, the health exemption, session, then origin;
// Unhandled lets routing continue to a handler.
httplib::Server::HandlerResponse HTTPServer::Impl::preRoute(const httplib::Request& req, httplib::Response& res) {
  int ownPort;
  std::string origin;
  std::vector<std::string> pageOrigins;
  {
    std::shared_lock lock(mutex);
    ownPort = port;
    pageOrigins = origins;
  }
  const std::string asked = req.get_header_value("Origin");
  for (const auto& allowed : pageOrigins)
    if (allowed == asked) origin = allowed;
  if (origin.empty() && !pageOrigins.empty()) origin = pageOrigins.front();
  // Cross-origin answers name the page's own origin, never "*".
  if (!origin.empty()) res.set_header("Access-Control-Allow-Origin", origin);
  // The Allow-Origin value depends on the request's Origin, so caches must not reuse an answer
  // across origins.
  res.set_header("Vary", "Origin");
  res.set_header("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", std::string("Content-Type, ") + SessionGuard::kTokenHeader);
  // The Host check comes first, so even preflights and health checks to an unexpected host name
  // get 403.
  if (!SessionGuard::hostAllowed(req.get_header_value("Host"), ownPort)) {
    answerText(res, 403, "Forbidden host");
    return httplib::Server::HandlerResponse::Handled;
  }
  // Preflights are answered without the session check, since a browser's preflight carries no
  // token header.
  if (req.method == "OPTIONS") {
    res.status = 200;
    return httplib::Server::HandlerResponse::Handled;
  }
  // Health is open without a token but still passes the Host check above.
  if (req.path == "/api/health") return httplib::Server::HandlerResponse::Unhandled;
  const std::string headerToken = req.get_header_value(SessionGuard::kTokenHeader);
  if (!guard.authorized(headerToken, req.get_header_value("Cookie"))) {
    answerText(res, 401, "Unauthorized");
    return httplib::Server::HandlerResponse::Handled;
  }
  // The session cookie reaches this port from any local page of the same site: only the
  // application's own page may use it to start work.
  if (SessionGuard::fromOtherPage(asked, req.get_header_value("Sec-Fetch-Site"), headerToken.empty(), pageOrigins)) {
    answerText(res, 403, "Forbidden origin");
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void HTTPServer::Impl::routes(httplib::Server& s) {
  // The pre-routing handler runs for every request before route matching, including paths that
  // match no route.
  s.set_pre_routing_handler([this](const auto& req, auto& res) { return preRoute(req, res); });
  // Only an empty 404, such as an unmatched path, gets this body; handlers that set their own 404
  // text keep it.
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) answerText(res, 404, "404 page not found");
  });
  // Each route accepts five methods so its handler can give its own 405; OPTIONS never reaches
  // here because preRoute answers it.
  auto anyMethod = [&s](const std::string& pattern, httplib::Server::Handler handler) {
    s.Get(pattern, handler);
    s.Post(pattern, handler);
    s.Put(pattern, handler);
    s.Patch(pattern, handler);
    s.Delete(pattern, handler);
  };
  anyMethod("/api/generate-images", [this](const auto& req, auto& res) { handleGenerateImages(req, res); });
  anyMethod("/api/generate-videos", [this](const auto& req, auto& res) { handleGenerateVideos(req, res); });
  anyMethod("/api/process-image-tasks", [this](const auto& req, auto& res) { handleProcessImageTasks(req, res); });
  anyMethod("/api/process-prompt-tasks", [this](const auto& req, auto& res) { handleProcessPromptTasks(req, res); });
  anyMethod("/api/save-preview-image", [this](const auto& req, auto& res) { handleSavePreviewImage(req, res); });
  // A regular expression: every path under /temp/ goes to one handler, which keeps only the base
  // name.
  anyMethod(R"(/temp/.*)", [this](const auto& req, auto& res) { handleServeTempFile(req, res); });
  anyMethod("/api/health", [this](const auto&, auto& res) { handleHealth(res); });
  anyMethod("/api/jobs", [this](const auto& req, auto& res) { handleListJobs(req, res); });
  // The id is the single path part captured in matches[1]; the action route below also captures
  // the action in matches[2].
  anyMethod(R"(/api/jobs/([^/]+))", [this](const auto& req, auto& res) { handleJob(req, res); });
  anyMethod(R"(/api/jobs/([^/]+)/(resume|retry-failed|run-again|discard))",
            [this](const auto& req, auto& res) { handleJobAction(req, res); });
  anyMethod("/api/library/search", [this](const auto& req, auto& res) { handleLibrarySearch(req, res); });
  anyMethod("/api/library/rating", [this](const auto& req, auto& res) { handleLibraryMarks(req, res, true); });
  anyMethod("/api/library/flag", [this](const auto& req, auto& res) { handleLibraryMarks(req, res, false); });
}

void HTTPServer::Impl::handleGenerateImages(const httplib::Request& req, httplib::Response& res) {
  // An empty list is not refused here, unlike the other task routes; it goes on to the service.
  auto tasks = decodeTasks<ImageGenerationTask>(req.body);
  if (!tasks) return answerText(res, 400, "Invalid JSON: " + tasks.error().text());
  logPrintf("Received image generation request via HTTP: %d tasks", tasks->size());
  // Counts are taken before the tasks are moved into the service.
  auto providers = countBy(*tasks, [](const auto& t) { return t.Provider; });
  logPrintf("Provider distribution: %v", countsText(providers));
  // The count is saved first because *tasks is moved-from once the service takes it.
  std::size_t count = tasks->size();
  if (auto started = images->ProcessImageGenerationTasks(std::move(*tasks)); !started) {
    logPrintf("Image generation failed: %v", started.error());
    return answerText(res, 500, "Generation failed: " + started.error().text());
  }
  answerJSON(res, {{"message", format("Started generation of %d images", count)},
                   {"providers", providers},
                   {"status", "success"},
                   {"tasks", count}});
}

void HTTPServer::Impl::handleGenerateVideos(const httplib::Request& req, httplib::Response& res) {
  auto tasks = decodeTasks<VideoGenerationTask>(req.body);
  if (!tasks) return answerText(res, 400, "Invalid JSON: " + tasks.error().text());
  // Empty lists are refused before the missing-service check, so they get 400 even without a video
  // service.
  if (tasks->empty()) return answerText(res, 400, "No tasks provided");
  logPrintf("Received video generation request via HTTP: %d tasks", tasks->size());
  auto providers = countBy(*tasks, [](const auto& t) { return t.Provider; });
  auto operations = countBy(*tasks, [](const auto& t) { return t.OperationType; });
  logPrintf("Provider distribution: %v, Operation distribution: %v", countsText(providers), countsText(operations));
  if (video == nullptr) return answerText(res, 500, "Video generation service not available");
  std::size_t count = tasks->size();
  if (auto started = video->ProcessVideoGenerationTasks(std::move(*tasks)); !started) {
    logPrintf("Video generation failed: %v", started.error());
    return answerText(res, 500, "Video generation failed: " + started.error().text());
  }
  answerJSON(res, {{"message", format("Started generation of %d videos", count)},
                   {"operations", operations},
                   {"providers", providers},
                   {"status", "success"},
                   {"tasks", count}});
}

void HTTPServer::Impl::handleProcessImageTasks(const httplib::Request& req, httplib::Response& res) {
  auto tasks = decodeTasks<ImageProcessingTask>(req.body);
  if (!tasks) return answerText(res, 400, "Invalid JSON: " + tasks.error().text());
  if (tasks->empty()) return answerText(res, 400, "No tasks provided");
  logPrintf("Received image processing request via HTTP: %d tasks", tasks->size());
  auto providers = countBy(*tasks, [](const auto& t) { return t.Provider; });
  auto operations = countBy(*tasks, [](const auto& t) { return t.Operation; });
  logPrintf("Operations: %v, Providers: %v", countsText(operations), countsText(providers));
  if (transforms == nullptr) return answerText(res, 500, "Image processing service not available");
  // A busy service answers 409 before anything is started; a start that fails later still gives
  // 500.
  if (transforms->busy()) return answerText(res, 409, "Image processing already in progress");
  std::size_t count = tasks->size();
  if (auto started = transforms->ProcessImageTasks(std::move(*tasks)); !started) {
    logPrintf("Image processing failed: %v", started.error());
    return answerText(res, 500, "Image processing failed: " + started.error().text());
  }
  answerJSON(res, {{"message", format("Started processing of %d tasks", count)},
                   {"operations", operations},
                   {"providers", providers},
                   {"status", "success"},
                   {"tasks", count}});
}

void HTTPServer::Impl::handleProcessPromptTasks(const httplib::Request& req, httplib::Response& res) {
  auto tasks = decodeTasks<PromptGenerationData>(req.body);
  if (!tasks) return answerText(res, 400, "Invalid JSON: " + tasks.error().text());
  if (tasks->empty()) return answerText(res, 400, "No tasks provided");
  logPrintf("Received prompt generation request via HTTP: %d tasks", tasks->size());
  // A missing key is checked before busyness, so an unconfigured provider answers 400 even while
  // busy.
  if (!llm->HasCurrentProviderKey()) return answerText(res, 400, "LLM provider not configured or API key missing");
  if (llm->IsProcessing()) return answerText(res, 409, "LLM processing already in progress");
  std::size_t count = tasks->size();
  if (auto started = llm->ProcessPromptGenerationTasks(std::move(*tasks)); !started) {
    logPrintf("LLM processing failed: %v", started.error());
    return answerText(res, 500, "LLM processing failed: " + started.error().text());
  }
  answerJSON(res, {{"message", "Prompt generation tasks started"}, {"status", "success"}, {"tasks", count}});
}

void HTTPServer::Impl::handleSavePreviewImage(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return answerText(res, 405, "Method not allowed");
  // The body is a data URI, and the service writes its decoded content into the temporary folder.
  auto path = files->SaveDataURIToTempFile(req.body);
  if (!path) return answerText(res, 500, format("Failed to save image: %v", path.error()));
  int ownPort = 0;
  {
    std::shared_lock lock(mutex);
    ownPort = port;
  }
  // http_url points back at this server's /temp/ route, which serves the file by its base name.
  answerJSON(res, {{"file_path", *path},
                   {"http_url", format("http://localhost:%d/temp/%s", ownPort, baseName(*path))},
                   {"status", "success"}});
}

void HTTPServer::Impl::handleServeTempFile(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET") return answerText(res, 405, "Method not allowed");
  // Only the base name of the request path is kept, so directory parts in the path are dropped.
  std::string name = baseName(req.path);
  if (name.empty() || name == "." || name == "/") return answerText(res, 400, "Invalid filename");
  auto folder = absolutePath(tempDirectory());
  if (!folder) return answerText(res, 500, "Invalid temp directory");
  auto file = absolutePath(joinPath(*folder, name));
  if (!file) return answerText(res, 400, "Invalid file path");
  // The name must stay a file directly in the temporary folder.
  if (name.starts_with("..") || !file->starts_with(*folder + "/")) return answerText(res, 403, "Access denied");
  // Directories, missing files and other non-regular kinds all answer 404.
  if (statFile(*file).kind != FileKind::Regular) return answerText(res, 404, "File not found");
  auto opened = OpenFile::open(*file);
  if (!opened) return answerText(res, 404, "File not found");
  // Served as a file server does: content type, Last-Modified, ranges and conditional requests.
  ServerRequest request;
  request.method = req.method;
  request.path = req.path;
  for (const auto& [field, value] : req.headers) request.headers.add(field, value);
  HttpHeaders headers;
  headers.set("Content-Type", GetImageContentType(toLower(extensionOf(name))));
  // serveFileContent chooses the status (200, 206, 304, 416 ...) and the headers from the
  // request's range and conditional headers.
  ServerResponse answer = serveFileContent(request, *opened, std::move(headers));
  // The HTTP library cuts a 206 answer to the asked range itself, so it is handed the whole file.
  // It would cut any other answer too (a 416, or a whole file after a stale If-Range or for several
  // ranges), which must go out as it is.
  bool partial = answer.status == 206;
  // Clearing the parsed ranges is what stops the library from slicing a non-206 body.
  if (!partial) const_cast<httplib::Request&>(req).ranges.clear();
  // For a 206 the whole file is read from offset 0, and the library cuts it to the range.
  auto body = partial ? (*opened)->read(0, (*opened)->size()) : answer.readBody();
  if (!body) return answerText(res, 500, "Failed to read file");
  res.status = answer.status;
  std::string contentType = answer.headers.get("Content-Type");
  // Content-Type goes through set_content and Content-Length is computed by the library; for a 206
  // the library also writes Content-Range itself.
  for (const auto& [field, value] : answer.headers.all())
    if (field != "Content-Type" && field != "Content-Length" && !(partial && field == "Content-Range"))
      res.set_header(field, value);
  // With no type found, the file goes out as application/octet-stream.
  res.set_content(std::move(*body), contentType.empty() ? "application/octet-stream" : contentType);
}

void HTTPServer::Impl::handleHealth(httplib::Response& res) {
  int ownPort = 0;
  {
    std::shared_lock lock(mutex);
    ownPort = port;
  }
  // Reachable without a token, so a caller can learn the port and liveness before holding a
  // session.
  answerJSON(res, {{"port", ownPort}, {"service", "pictavo-http-server"}, {"status", "healthy"}});
}

void HTTPServer::Impl::handleListJobs(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET") return answerText(res, 405, "Method not allowed");
  // Without ?limit= the journal's default page size applies.
  int limit = JobJournal::kDefaultPageSize;
  if (req.has_param("limit")) {
    auto asked = pageLimit(req.get_param_value("limit"));
    if (!asked) return answerText(res, 400, asked.error().text());
    limit = *asked;
  }
  // An absent "before" reads as an empty string.
  std::string before = req.get_param_value("before");
  if (history == nullptr) return answerHistoryError(res, Error("job journal is off"));
  auto jobs = history->ListJobs(limit, before);
  // An unknown job named as the "before" cursor is a bad query parameter, so it answers 400
  // instead of 404.
  if (!jobs && JobHistoryService::refusalOf(jobs.error()) == JobHistoryService::Refusal::UnknownJob)
    return answerText(res, 400, "invalid before: " + jobs.error().text());
  if (!jobs) return answerHistoryError(res, jobs.error());
  answerJSON(res, *jobs);
}

void HTTPServer::Impl::handleJob(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET" && req.method != "DELETE") return answerText(res, 405, "Method not allowed");
  // matches[1] is the id captured by the route's regular expression.
  const std::string id = req.matches[1];
  if (history == nullptr) return answerHistoryError(res, Error("job journal is off"));
  if (req.method == "GET") {
    // page[0] is the offset and page[1] the limit; an absent parameter stays empty for GetJob.
    std::optional<std::int64_t> page[2];
    const char* names[2] = {"offset", "limit"};
    for (int i = 0; i < 2; ++i) {
      if (!req.has_param(names[i])) continue;
      auto number = taskPageNumber(names[i], req.get_param_value(names[i]));
      if (!number) return answerText(res, 400, number.error().text());
      page[i] = *number;
    }
    // An absent status parameter reads as an empty string.
    auto job = history->GetJob(id, page[0], page[1], req.get_param_value("status"));
    if (!job) return answerHistoryError(res, job.error());
    return answerJSON(res, *job);
  }
  // Only DELETE reaches this point, because GET returned above.
  if (auto deleted = history->DeleteJob(id); !deleted) return answerHistoryError(res, deleted.error());
  answerJSON(res, {{"job_id", id}, {"success", true}});
}

void HTTPServer::Impl::handleJobAction(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return answerText(res, 405, "Method not allowed");
  const std::string id = req.matches[1];
  const std::string action = req.matches[2];
  if (history == nullptr) return answerHistoryError(res, Error("job journal is off"));
  logPrintf("Received job action via HTTP: %s %s", action, id);
  // Discard answers a fixed confirmation, while the other actions return the history's own answer.
  if (action == "discard") {
    if (auto discarded = history->DiscardJob(id); !discarded) return answerHistoryError(res, discarded.error());
    return answerJSON(res, {{"job_id", id}, {"success", true}});
  }
  // The route regex allows only four actions, and discard returned above, so the last branch is
  // run-again.
  auto started = action == "resume"         ? history->ResumeJob(id)
                 : action == "retry-failed" ? history->RetryFailed(id)
                                            : history->RunAgain(id);
  if (!started) return answerHistoryError(res, started.error());
  answerJSON(res, *started);
}

void HTTPServer::Impl::handleLibrarySearch(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET") return answerText(res, 405, "Method not allowed");
  // Library routes answer errors as a JSON object {"error": text} instead of plain text.
  auto answerError = [&](int status, const std::string& text) {
    res.status = status;
    res.set_content(jsonText(nlohmann::json{{"error", text}}) + "\n", "application/json");
  };
  if (library == nullptr || !library->available()) return answerError(503, "library index is off");
  nlohmann::json query = nlohmann::json::object();
  // Text parameters are passed on as given; the numeric ones below are parsed first.
  for (const char* key : {"q", "kind", "ratio", "from", "to", "job", "sort", "flag"})
    if (req.has_param(key)) query[key] = req.get_param_value(key);
  // Traced: "limit=20" becomes the number 20, "limit=2x" answers 400, and "offset=-1" passes here,
  // leaving range checks to Search.
  for (const char* key : {"offset", "limit", "min_rating"}) {
    if (!req.has_param(key)) continue;
    std::string text = req.get_param_value(key);
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The kInvalidSearch prefix makes these parse errors read like Search's own validation errors.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
      return answerError(400, format("%s%s \"%s\" is not a whole number", kInvalidSearch, key, text));
    query[key] = value;
  }
  auto found = library->Search(query);
  // Search errors that start with kInvalidSearch are the caller's fault and answer 400; all others
  // answer 500.
  if (!found) return answerError(found.error().text().starts_with(kInvalidSearch) ? 400 : 500, found.error().text());
  res.status = 200;
  res.set_content(jsonText(*found) + "\n", "application/json");
}

// {"ids": [...], "rating": N} or {"ids": [...], "flag": "pick" | "reject" | "none"}: answers per file.
void HTTPServer::Impl::handleLibraryMarks(const httplib::Request& req, httplib::Response& res, bool rating) {
  if (req.method != "POST") return answerText(res, 405, "Method not allowed");
  auto answerError = [&](int status, const std::string& text) {
    res.status = status;
    res.set_content(jsonText(nlohmann::json{{"error", text}}) + "\n", "application/json");
  };
  if (library == nullptr) return answerError(503, "library is off");
  // Parsing without exceptions: invalid JSON gives a discarded value, which is not an object and
  // answers 400.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object()) return answerError(400, "invalid request: the body is not a JSON object");
  auto ids = body.find("ids");
  if (ids == body.end() || !ids->is_array()) return answerError(400, "invalid request: ids is not a list");
  std::vector<std::string> list;
  list.reserve(ids->size());
  // A single non-text id refuses the whole request; an empty id list passes on to the library.
  for (const auto& id : *ids) {
    if (!id.is_string()) return answerError(400, "invalid request: an id is not a text");
    list.push_back(id.get<std::string>());
  }
  // Result needs a starting value; both branches overwrite this failure before it is read.
  Result<nlohmann::ordered_json> answer = fail("");
  if (rating) {
    auto value = body.find("rating");
    // Only JSON integers from 0 to 5 pass, so 2.5, 6 or "3" answer 400.
    if (value == body.end() || !value->is_number_integer() || value->get<std::int64_t>() < 0 || value->get<std::int64_t>() > 5)
      return answerError(400, "invalid request: rating is not a whole number from 0 to 5");
    answer = library->SetRating(list, value->get<std::int64_t>());
  } else {
    auto value = body.find("flag");
    // flagFromName accepts only the known flag names.
    if (value == body.end() || !value->is_string() || !flagFromName(value->get<std::string>()))
      return answerError(400, "invalid request: flag is not pick, reject or none");
    answer = library->SetFlag(list, value->get<std::string>());
  }
  // Failures from SetRating or SetFlag answer 400 with the library's text.
  if (!answer) return answerError(400, answer.error().text());
  res.status = 200;
  res.set_content(jsonText(*answer) + "\n", "application/json");
}

}  // namespace pictavo
