#pragma once
// The image server behind "/images/": files of the output folder for the web view. Pictures are
// shrunk to a bounded size on the fly, sent as JPEG (WebP when they have alpha) whatever their own
// format, and each shrunk copy is kept in a disk cache; every other file (drawings, videos) is sent
// unchanged, with validators and byte ranges.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/config_provider.h"
#include "platform/http_message.h"
#include "platform/image.h"

namespace pictavo {

struct ImageResizeOptions {
  std::int64_t MaxWidth = 800;
  std::int64_t MaxHeight = 600;
  std::int64_t Quality = 85;  // JPEG or WebP quality, 1 to 100
  bool operator==(const ImageResizeOptions&) const = default;
};

// What the desktop shell calls for every request of the page.
using RequestHandler = std::function<ServerResponse(const ServerRequest&)>;

class DynamicFileLoader {
 public:
  // Creates the cache folder ($TMPDIR or /tmp, then "pictavo-image-cache"); a failure to do so only
  // means that later cache writes fail and are reported.
  explicit DynamicFileLoader(ConfigProvider& config);

  // The output folder, read again on every request so a change takes effect at once.
  std::string GetDirectory();
  ServerResponse ServeHTTP(const ServerRequest& request);

  const std::string& cacheDirectory() const { return cacheDir_; }
  // "w", "h" and "q" of the query over the defaults; values that are not whole numbers in range
  // are ignored.
  ImageResizeOptions parseOptions(const ServerRequest& request) const;

  // Makes the default-size thumbnail of each named file of the output folder that the cache lacks,
  // in the order given, as a request for it would; names that are no pictures of the folder are
  // passed over. For the page's first screen, ahead of its requests: one that comes while its
  // thumbnail is being made waits for it instead of decoding the picture a second time.
  void prepareThumbnails(const std::vector<std::string>& names);

  // Called with the source's path before each picture is decoded; for tests.
  void setDecodeObserver(std::function<void(const std::string& path)> observer) { onDecode_ = std::move(observer); }

 private:
  struct Thumbnail {
    std::string bytes;
    const char* contentType;
  };
  ServerResponse serveResizedImage(const std::string& path, const ImageResizeOptions& options);
  // Made once however many ask for the same entry together; errors are the answer's whole text.
  Result<Thumbnail> thumbnailFor(const std::string& path, const std::string& cachePath, const ImageResizeOptions& options);
  Result<Thumbnail> makeThumbnail(const std::string& path, const std::string& cachePath, const ImageResizeOptions& options);
  // Nothing when the entry is not a thumbnail this version writes.
  std::optional<ServerResponse> serveCachedImage(const std::string& cachePath);
  ServerResponse serveOriginalFile(const ServerRequest& request, const std::string& path, const std::string& name);
  Status saveToCache(const std::string& cachePath, const std::string& bytes);
  bool cacheIsPrivate() const;

  ConfigProvider& config_;
  const ImageResizeOptions resizeOptions_;
  const std::string cacheDir_;
  const mode_t cacheFileMode_;
  std::function<void(const std::string&)> onDecode_;
  std::mutex makingMutex_;
  std::map<std::string, std::shared_future<Result<Thumbnail>>> making_;  // by cache path
};

std::unique_ptr<DynamicFileLoader> NewDynamicFileLoader(ConfigProvider& config);

// Requests under "/images/" go to the loader, every other one to `assets` (the page's own files).
RequestHandler NewCombinedHandler(RequestHandler assets, DynamicFileLoader& loader);

// The size a picture of width × height is shown at within the limits: scaled down by the tighter of
// the two factors, never up, aspect kept, each side cut toward zero but at least 1.
ImageSize calculateNewDimensions(int width, int height, std::int64_t maxWidth, std::int64_t maxHeight);

// The MD5 of "<path>-<mtime>-<w>-<h>-<q>" in hex, then the source's own extension.
std::string cacheFileName(const std::string& sourcePath, std::int64_t modifiedUnixSeconds, const ImageResizeOptions& options);

}  // namespace pictavo
