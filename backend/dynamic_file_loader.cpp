#include "backend/dynamic_file_loader.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string_view>

#include "backend/file_service.h"
#include "backend/media_utils.h"
#include "platform/files.h"
#include "platform/image_header.h"
#include "platform/paths.h"

namespace pictavo {
namespace {

constexpr const char* kCacheControl = "public, max-age=3600";

bool shouldResize(const std::string& path) {
  std::string ext = toLower(extensionOf(path));
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif" || ext == ".webp" || ext == ".bmp";
}

// A whole number in decimal with an optional sign, as a 64-bit value.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > limit) return std::nullopt;
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// Cache files get what a plain create would give them: 0666 less the process's file-creation mask.
mode_t currentUmask() {
#ifdef __linux__
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
#endif
  // Elsewhere the mask can only be read by setting it; this runs once, while the loader is built.
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// The JPEG decoder's own downscale (by 2, 4 or 8) as long as at least twice the target size is
// left for the Lanczos step, which then does the real filtering.
int jpegShrinkFor(int width, int height, const ImageSize& target) {
  for (int shrink : {8, 4, 2})
    if (width / shrink >= 2 * target.width && height / shrink >= 2 * target.height) return shrink;
  return 1;
}

// The type of a cache entry, announced the same way as when it was made; nothing for an entry that
// is neither (a PNG written by an earlier version, say), which is then made again.
const char* thumbnailType(std::string_view head) {
  auto format = sniffImageFormat(head);
  if (format == ImageFormat::JPEG) return "image/jpeg";
  if (format == ImageFormat::WebP) return "image/webp";
  return nullptr;
}

void printCacheWarning(const Error& error) {
  std::printf("Warning: failed to cache image: %s\n", error.text().c_str());
  std::fflush(stdout);
}

}  // namespace

ImageSize calculateNewDimensions(int width, int height, std::int64_t maxWidth, std::int64_t maxHeight) {
  double widthFactor = maxWidth < width ? static_cast<double>(maxWidth) / width : 1.0;
  double heightFactor = maxHeight < height ? static_cast<double>(maxHeight) / height : 1.0;
  double factor = std::min(widthFactor, heightFactor);
  // A very long, thin picture would otherwise lose a side altogether.
  int newWidth = std::max(1, static_cast<int>(width * factor));
  int newHeight = std::max(1, static_cast<int>(height * factor));
  return {newWidth, newHeight};
}

std::string cacheFileName(const std::string& sourcePath, std::int64_t modified, const ImageResizeOptions& options) {
  return md5Hex(format("%s-%d-%d-%d-%d", sourcePath, modified, options.MaxWidth, options.MaxHeight, options.Quality)) +
         extensionOf(sourcePath);
}

DynamicFileLoader::DynamicFileLoader(ConfigProvider& config)
    : config_(config),
      cacheDir_(joinPath(tempDirectory(), "pictavo-image-cache")),
      cacheFileMode_(0666 & ~currentUmask()) {
  (void)makeDirectories(cacheDir_, 0755);
}

std::unique_ptr<DynamicFileLoader> NewDynamicFileLoader(ConfigProvider& config) {
  return std::make_unique<DynamicFileLoader>(config);
}

std::string DynamicFileLoader::GetDirectory() { return config_.GetOutputDirectory(); }

ImageResizeOptions DynamicFileLoader::parseOptions(const ServerRequest& request) const {
  ImageResizeOptions options = resizeOptions_;
  auto read = [&](const char* key) { return request.queryValue(key).and_then([](const std::string& v) { return parseInteger(v); }); };
  if (auto w = read("w"); w && *w > 0) options.MaxWidth = *w;
  if (auto h = read("h"); h && *h > 0) options.MaxHeight = *h;
  if (auto q = read("q"); q && *q >= 1 && *q <= 100) options.Quality = *q;
  return options;
}

ServerResponse DynamicFileLoader::ServeHTTP(const ServerRequest& request) {
  if (request.method != "GET") return ServerResponse::text(405, "Method not allowed");
  std::string dir = GetDirectory();

  std::string_view rest = request.path;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (!rest.starts_with("images/")) return ServerResponse::text(404, "404 page not found");
  std::string name(rest.substr(std::string_view("images/").size()));
  if (name.empty()) return ServerResponse::text(400, "No filename specified");
  // A name that is not valid UTF-8 is addressed in the listing's escaped form, "/" first.
  if (name.starts_with('/')) {
    if (auto real = mediaNameFromText(name)) name = std::move(*real);
  }
  ImageResizeOptions options = parseOptions(request);

  // Joining cleans "." and ".." away, so what is checked is the file that will be opened.
  std::string path = joinPath(dir, name);
  if (!validatePathSecurity(path, dir)) return ServerResponse::text(403, "Access denied");

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return ServerResponse::text(404, format("File not found: %s", name));
    return ServerResponse::text(500, format("File access error: %s", "stat " + path + ": " + errnoText(err)));
  }
  if (S_ISDIR(st.st_mode)) return ServerResponse::text(400, "Cannot serve directory");
  if (shouldResize(path)) return serveResizedImage(path, options);
  return serveOriginalFile(request, path, name);
}

ServerResponse DynamicFileLoader::serveResizedImage(const std::string& path, const ImageResizeOptions& options) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    return ServerResponse::text(500, format("Failed to stat file: %s", "stat " + path + ": " + errnoText(err)));
  }
  std::string cachePath = joinPath(cacheDir_, cacheFileName(path, st.st_mtime, options));
  // Entries only ever appear whole (written aside, then renamed), so existence is enough.
  if (cacheIsPrivate() && statFile(cachePath).kind != FileKind::Missing) {
    if (auto cached = serveCachedImage(cachePath)) return std::move(*cached);
  }
  auto made = thumbnailFor(path, cachePath, options);
  if (!made) return ServerResponse::text(500, made.error().text());
  ServerResponse r;
  r.headers.set("Content-Type", made->contentType);
  r.headers.set("Cache-Control", kCacheControl);
  r.body = std::move(made->bytes);
  return r;
}

void DynamicFileLoader::prepareThumbnails(const std::vector<std::string>& names) {
  std::string dir = GetDirectory();
  for (const auto& name : names) {
    std::string path = joinPath(dir, name);
    if (name.empty() || !validatePathSecurity(path, dir) || !shouldResize(path) || statFile(path).kind != FileKind::Regular)
      continue;
    // Answered as the page's request would be, and dropped: a failure is the page's to report when
    // it asks.
    (void)serveResizedImage(path, resizeOptions_);
  }
}

auto DynamicFileLoader::thumbnailFor(const std::string& path, const std::string& cachePath, const ImageResizeOptions& options)
    -> Result<Thumbnail> {
  std::promise<Result<Thumbnail>> promise;
  std::shared_future<Result<Thumbnail>> underway;
  {
    std::lock_guard lock(makingMutex_);
    auto [entry, first] = making_.try_emplace(cachePath);
    if (first)
      entry->second = promise.get_future().share();
    else
      underway = entry->second;
  }
  if (underway.valid()) return underway.get();
  auto finish = [&](Result<Thumbnail> made) {
    std::lock_guard lock(makingMutex_);
    making_.erase(cachePath);
    promise.set_value(std::move(made));
  };
  try {
    Result<Thumbnail> made = makeThumbnail(path, cachePath, options);
    finish(made);
    return made;
  } catch (...) {
    // Those waiting must not wait for ever, nor later requests find a promise nobody keeps.
    finish(errorf("Failed to load image: %s", "unexpected error"));
    throw;
  }
}

auto DynamicFileLoader::makeThumbnail(const std::string& path, const std::string& cachePath, const ImageResizeOptions& options)
    -> Result<Thumbnail> {
  auto header = readImageHeader(path);
  if (!header) return errorf("Failed to load image: %s", header.error());
  ImageSize target = calculateNewDimensions(header->width, header->height, options.MaxWidth, options.MaxHeight);
  int shrink = header->format == ImageFormat::JPEG ? jpegShrinkFor(header->width, header->height, target) : 1;
  if (onDecode_) onDecode_(path);
  auto image = Image::decodeFile(path, header->format, shrink);
  if (!image) return errorf("Failed to load image: %s", image.error());
  if (image->width() != target.width || image->height() != target.height) {
    auto resized = image->resize(target.width, target.height, ResampleKernel::Lanczos3);
    if (!resized) return errorf("Failed to encode image: %s", resized.error());
    image = std::move(resized);
  }
  // JPEG whatever the source format, or WebP when the picture has alpha, which JPEG would lose:
  // both are several times smaller than PNG and cheaper for the page to decode while it scrolls.
  // Encoded once: the cache entry and the answer are the same bytes.
  Thumbnail made;
  if (image->hasAlpha()) {
    auto webp = image->encodeWebP(static_cast<int>(options.Quality));
    if (!webp) return errorf("Failed to encode image: %s", format("failed to encode WebP to buffer: %v", webp.error()));
    made = {std::move(*webp), "image/webp"};
  } else {
    auto jpeg = image->encodeJPEG(static_cast<int>(options.Quality));
    if (!jpeg) return errorf("Failed to encode image: %s", jpeg.error());
    made = {std::move(*jpeg), "image/jpeg"};
  }
  if (auto saved = saveToCache(cachePath, made.bytes); !saved) printCacheWarning(saved.error());
  return made;
}

std::optional<ServerResponse> DynamicFileLoader::serveCachedImage(const std::string& cachePath) {
  auto file = OpenFile::open(cachePath);
  if (!file) return ServerResponse::text(500, format("Failed to open cached file: %s", file.error()));
  // Entries hold JPEG or WebP whatever the source's extension says; the bytes decide.
  auto head = (*file)->read(0, 16);
  const char* type = head ? thumbnailType(*head) : nullptr;
  if (type == nullptr) return std::nullopt;
  ServerResponse r;
  r.headers.set("Content-Type", type);
  r.headers.set("Cache-Control", kCacheControl);
  r.headers.set("X-Cache", "HIT");
  r.file = FileBody{*file, 0, (*file)->size()};
  return r;
}

ServerResponse DynamicFileLoader::serveOriginalFile(const ServerRequest& request, const std::string& path,
                                                  const std::string& name) {
  auto file = OpenFile::open(path);
  if (!file) {
    if (statFile(path).kind == FileKind::Missing) return ServerResponse::text(404, format("File not found: %s", name));
    return ServerResponse::text(500, format("File access error: %s", file.error()));
  }
  HttpHeaders headers;
  headers.set("Content-Type", GetImageContentType(toLower(extensionOf(path))));
  headers.set("Cache-Control", kCacheControl);
  headers.set("ETag", format("\"%x-%x\"", static_cast<std::uint64_t>((*file)->modifiedSeconds()),
                             static_cast<std::uint64_t>((*file)->size())));
  return serveFileContent(request, *file, std::move(headers));
}

Status DynamicFileLoader::saveToCache(const std::string& cachePath, const std::string& bytes) {
  if (!cacheIsPrivate()) return errorf("cache folder %s is missing or open to other users", cacheDir_);
  return writeFileAtomically(cachePath, bytes, cacheFileMode_, Durability::Replaced);
}

// The folder has a fixed name in a temporary folder that other users may share: entries are
// trusted only when it is this user's own folder and nobody else can write into it.
bool DynamicFileLoader::cacheIsPrivate() const {
  struct stat st {};
  if (::lstat(cacheDir_.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

RequestHandler NewCombinedHandler(RequestHandler assets, DynamicFileLoader& loader) {
  return [assets = std::move(assets), &loader](const ServerRequest& request) {
    if (request.path.starts_with("/images/")) return loader.ServeHTTP(request);
    return assets(request);
  };
}

}  // namespace pictavo
