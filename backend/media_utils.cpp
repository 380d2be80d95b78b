/*
 * Converts media between files, data URIs and upload references, and saves decoded results into
 * the output folder. Extension and content-type tables drive validation and naming. ParseDataURI
 * splits a data URI into content type and decoded bytes. The save functions check the base name,
 * create the folder and write through SaveResultBytes, which first tries an unnamed file linked
 * into place and otherwise falls back to an atomic replace. TemporaryResultFile owns a hidden
 * scratch file and deletes it when destroyed, and PrepareMediaForAPI chooses between passing a
 * reference through, uploading and inlining as a data URI.
 */
#include "backend/media_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cerrno>
#include <utility>

#include "backend/upload_service.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace pictavo {
namespace {

// Extensions carry their dot and are lower case; .svg has a content type below but is not accepted
// as an image input.
constexpr std::array<const char*, 6> kImageExtensions = {".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp"};
constexpr std::array<const char*, 5> kVideoExtensions = {".mp4", ".webm", ".mov", ".avi", ".mkv"};

// Keys are matched exactly, so callers pass a lower-case extension with its dot.
constexpr std::array<std::pair<const char*, const char*>, 12> kContentTypes = {{
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".bmp", "image/bmp"},
    {".svg", "image/svg+xml"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".mov", "video/quicktime"},
    {".avi", "video/x-msvideo"},
    {".mkv", "video/x-matroska"},
}};

// Both image/jpeg and image/jpg map to jpg; keys are matched case-sensitively.
constexpr std::array<std::pair<const char*, const char*>, 7> kImageExtensionsByType = {{
    {"image/jpeg", "jpg"},
    {"image/jpg", "jpg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/bmp", "bmp"},
    {"image/svg+xml", "svg"},
}};

constexpr std::array<std::pair<const char*, const char*>, 5> kVideoExtensionsByType = {{
    {"video/mp4", "mp4"},
    {"video/webm", "webm"},
    {"video/quicktime", "mov"},
    {"video/x-msvideo", "avi"},
    {"video/x-matroska", "mkv"},
}};

template <std::size_t N>
bool contains(const std::array<const char*, N>& set, const std::string& value) {
  for (const char* item : set)
    if (value == item) return true;
  return false;
}

// Linear scan of a small table; the fallback is returned for any key not listed exactly as
// written.
template <std::size_t N>
std::string lookup(const std::array<std::pair<const char*, const char*>, N>& table, const std::string& key,
                   const char* fallback) {
  for (const auto& [k, v] : table)
    if (key == k) return v;
  return fallback;
}

template <std::size_t N>
Status validatePath(const std::string& path, const std::array<const char*, N>& supported, const char* kind) {
  // Only "does not exist" is decided here; other look-up failures surface when the file is read.
  if (statFile(path).kind == FileKind::Missing) return errorf("%s file does not exist: %s", kind, path);
  // Lower-cased before the check, so "scene.JPG" is accepted as ".jpg".
  std::string ext = toLower(extensionOf(path));
  if (!contains(supported, ext)) return errorf("unsupported %s format: %s", kind, ext);
  return ok();
}

// Trims ASCII white space only and returns a view into the argument; an all-space input gives an
// empty view.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string toDataURI(const std::string& contentType, const std::string& bytes) {
  return "data:" + contentType + ";base64," + base64Encode(bytes);
}

// The base name comes from the caller's task; it must name a file inside the output folder.
Status checkBaseName(const std::string& baseName) {
  // Rejects any separator, NUL, "." and "..", so the joined path cannot leave the output folder or
  // name the folder itself.
  if (baseName.find('/') != std::string::npos || baseName.find('\\') != std::string::npos ||
      baseName.find('\0') != std::string::npos || baseName == "." || baseName == "..")
    return errorf("invalid file name: %s", baseName);
  return ok();
}

Result<std::string> saveDecoded(const DecodedDataURI& decoded, const std::string& outputDir, const std::string& baseName,
                                const std::string& ext, const char* kind) {
  PICTAVO_TRY_ASSIGN(std::string path, PrepareResultPath(outputDir, baseName, ext));
  PICTAVO_TRY(SaveResultBytes(decoded.bytes, path, kind));
  return path;
}

}  // namespace

Status CheckResultBaseName(const std::string& baseName) { return checkBaseName(baseName); }

Status ValidateImagePath(const std::string& path) { return validatePath(path, kImageExtensions, "image"); }
Status ValidateVideoPath(const std::string& path) { return validatePath(path, kVideoExtensions, "video"); }

Result<std::string> LoadImageAsDataURI(const std::string& path) {
  PICTAVO_TRY(ValidateImagePath(path));
  PICTAVO_TRY_ASSIGN(std::string bytes, readFile(path));
  // The content type comes from the lower-cased extension: "a.PNG" gives image/png.
  return toDataURI(GetImageContentType(toLower(extensionOf(path))), bytes);
}

Result<std::string> LoadVideoAsDataURI(const std::string& path) {
  PICTAVO_TRY(ValidateVideoPath(path));
  PICTAVO_TRY_ASSIGN(std::string bytes, readFile(path));
  // GetVideoContentType lower-cases the extension itself.
  return toDataURI(GetVideoContentType(extensionOf(path)), bytes);
}

Result<DecodedDataURI> ParseDataURI(const std::string& dataURI) {
  // Views into the input: a result is several megabytes, so nothing is copied before decoding.
  std::string_view input = trimSpace(dataURI);
  // Exactly one comma is required; a payload containing a second comma is refused.
  std::size_t comma = input.find(',');
  if (comma == std::string_view::npos || input.find(',', comma + 1) != std::string_view::npos)
    return fail("invalid data URI format: expected 'data:type;base64,data'");
  std::string_view header = input.substr(0, comma);
  std::string_view payload = trimSpace(input.substr(comma + 1));

  // The header is everything before the comma; it must hold a semicolon, start with "data:" and
  // contain base64 somewhere.
  std::size_t semicolon = header.find(';');
  if (semicolon == std::string_view::npos) return fail("invalid data URI header: expected 'data:type;base64'");
  if (!header.starts_with("data:")) return fail("invalid data URI: must start with 'data:'");
  if (header.find("base64") == std::string_view::npos)
    return fail("unsupported data URI encoding: only base64 is supported");
  // Text between "data:" and the first semicolon: "data:image/png;base64" has the semicolon at 14,
  // giving substr(5, 9), which is image/png.
  std::string contentType(header.substr(5, semicolon - 5));
  if (contentType.empty()) return fail("missing content type in data URI");

  std::string cleaned;
  auto isGap = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  // A copy without spaces, tabs and line breaks is made only when some are present; otherwise the
  // view is decoded as it stands.
  if (std::any_of(payload.begin(), payload.end(), isGap)) {
    cleaned.reserve(payload.size());
    std::copy_if(payload.begin(), payload.end(), std::back_inserter(cleaned), [&](char c) { return !isGap(c); });
    payload = cleaned;
  }
  // An empty payload and a payload that decodes to zero bytes are both refused.
  if (payload.empty()) return fail("empty base64 data");
  auto bytes = base64Decode(payload);
  if (!bytes) return errorf("failed to decode base64 data: %v", bytes.error());
  if (bytes->empty()) return fail("decoded data is empty");
  return DecodedDataURI{std::move(contentType), std::move(*bytes)};
}

// Checks the name and creates the folder (mode 0755) before composing the path: "out", "shot_1",
// "png" gives out/shot_1.png.
Result<std::string> PrepareResultPath(const std::string& outputDir, const std::string& baseName, const std::string& ext) {
  PICTAVO_TRY(checkBaseName(baseName));
  if (auto made = makeDirectories(outputDir, 0755); !made) return errorf("failed to create output directory: %v", made.error());
  return joinPath(outputDir, format("%s.%s", baseName, ext));
}

namespace {

// A result under a name not taken yet: written whole into an unnamed file of the folder, then
// given the name with one link, which never replaces a file. A temporary name and a rename cost
// the folder two changes under its lock (and the rename a look-up of both names); 25 workers
// saving into one folder queued on that lock. A kill before the link leaves nothing behind.
// False when this cannot be done here (the name is taken, the file system has no unnamed files,
// no /proc): the caller then replaces the file as before. The name is not looked up first: the
// link itself refuses a name that is taken, and results are saved under new names.
bool linkedAsNewFile(std::string_view bytes, const std::string& path, mode_t mode) {
#ifdef O_TMPFILE
  // The folder is the part before the last slash: "a/b.png" gives "a", "/b.png" gives "/", and
  // "b.png" gives ".".
  std::string dir = path.rfind('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  // Created with mode 0600; fchmod below sets the final mode before the file gets a name.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Each step runs only if the one before succeeded; the link goes through the descriptor's /proc
  // path, and AT_SYMLINK_FOLLOW links the file itself rather than that symbolic link.
  bool linked = writeAll(fd, bytes) && ::fchmod(fd, mode) == 0 &&
                ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), AT_FDCWD, path.c_str(),
                         AT_SYMLINK_FOLLOW) == 0;
  ::close(fd);
  // Once linked, the file survives the close; without a link the unnamed file disappears with the
  // descriptor.
  return linked;
#else
  (void)bytes, (void)path, (void)mode;
  return false;
#endif
}

}  // namespace

Status SaveResultBytes(std::string_view bytes, const std::string& path, const char* kind) {
  if (linkedAsNewFile(bytes, path, 0644)) return ok();
  // Reached when the name is taken or the unnamed-file route fails; here an existing file of that
  // name is replaced, again with mode 0644.
  if (auto written = writeFileAtomically(path, bytes, 0644, Durability::Replaced); !written)
    return errorf("failed to save %s to %s: %v", kind, path, written.error());
  return ok();
}

Result<TemporaryResultFile> TemporaryResultFile::write(const std::string& target, std::string_view bytes) {
  std::string dir = target.rfind('/') == std::string::npos ? "." : target.substr(0, target.rfind('/'));
  if (dir.empty()) dir = "/";
  // Named as writeFileAtomically names its temporary files: hidden, and of no media type, so that
  // no listing shows one that a kill left behind.
  std::string path = joinPath(dir, "." + baseName(target) + ".tmp-" + randomHex(8));
  // O_EXCL and O_NOFOLLOW refuse an existing name or a symbolic link instead of writing through
  // it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errorf("open %s: %s", path, errnoText(errno));
  // Owned right after creation, so every failing return below deletes the file.
  TemporaryResultFile file(path);
  if (!writeAll(fd, bytes)) {
    int err = errno;
    ::close(fd);
    return errorf("write %s: %s", path, errnoText(err));
  }
  // A failed close also fails the write, and the file is deleted.
  if (::close(fd) != 0) return errorf("close %s: %s", path, errnoText(errno));
  return file;
}

// The source keeps an empty path, so only one object deletes the file.
TemporaryResultFile::TemporaryResultFile(TemporaryResultFile&& other) noexcept : path_(std::exchange(other.path_, "")) {}

TemporaryResultFile::~TemporaryResultFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<std::string> SaveImageFromDataURI(const std::string& dataURI, const std::string& outputDir,
                                         const std::string& baseName) {
  PICTAVO_TRY_ASSIGN(DecodedDataURI decoded, ParseDataURI(dataURI));
  // Any content type is accepted; one missing from the table, such as image/tiff, is saved with
  // the png extension.
  return saveDecoded(decoded, outputDir, baseName, GetExtensionFromContentType(decoded.contentType), "image");
}

Result<std::string> SaveVideoFromDataURI(const std::string& dataURI, const std::string& outputDir,
                                         const std::string& baseName) {
  PICTAVO_TRY_ASSIGN(DecodedDataURI decoded, ParseDataURI(dataURI));
  // rfind at position 0 tests for the "video/" prefix; an unlisted video type is saved as mp4.
  if (decoded.contentType.rfind("video/", 0) != 0) return errorf("invalid content type for video: %s", decoded.contentType);
  return saveDecoded(decoded, outputDir, baseName, GetExtensionFromVideoContentType(decoded.contentType), "video");
}

Result<std::string> saveDataURIToTemp(const std::string& dataURI) {
  auto decoded = ParseDataURI(dataURI);
  if (!decoded) return errorf("failed to parse data URI: %v", decoded.error());
  std::string ext = GetExtensionFromContentType(decoded->contentType);
  std::string dir = tempDirectory();
  int fd = -1;
  std::string path;
  // Tries up to 100 random names, retrying only when the name exists; any other open error stops
  // the loop at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    path = joinPath(dir, "upload-" + randomHex(12) + "." + ext);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return errorf("failed to create temp file: %v", "open " + path + ": " + errnoText(errno));
  std::string_view rest = decoded->bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    // An interrupted write is retried; a short write loops on the remainder.
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write also counts as failure, and the partial file is deleted.
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return errorf("failed to write to temp file: %v", "write " + path + ": " + errnoText(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The caller owns the file and must delete it.
  return path;
}

Result<std::string> PrepareMediaForAPI(const std::string& media, UploadService* upload) {
  // Only the first 100 characters are logged, since a data URI can be megabytes long.
  logPrintf("[PrepareMediaForAPI] Processing media: %s", media.size() > 100 ? media.substr(0, 100) + "..." : media);
  bool configured = upload != nullptr && upload->IsConfigured();
  logPrintf("[PrepareMediaForAPI] Upload service: %v, configured: %v", upload != nullptr, configured);
  // A "file:" reference passes through unchanged, with or without an upload service.
  if (media.starts_with("file:")) {
    logPrintf("[PrepareMediaForAPI] Media is already a file reference, returning as-is");
    return media;
  }
  if (configured) {
    if (!media.starts_with("data:")) {
      logPrintf("[PrepareMediaForAPI] Using upload service for: %s", media);
      // Anything other than a data URI is taken as a local path and uploaded directly.
      return upload->EnsureFileUploaded(media);
    }
    logPrintf("[PrepareMediaForAPI] Data URI detected, saving to temp file for upload");
    auto temp = saveDataURIToTemp(media);
    if (!temp) {
      logPrintf("[PrepareMediaForAPI] Failed to save data URI to temp: %v, using as-is", temp.error());
      // If the data cannot be written out, the data URI itself is returned instead of an error.
      return media;
    }
    logPrintf("[PrepareMediaForAPI] Using upload service for temp file: %s", *temp);
    // The temp file is deleted after the upload, whether it succeeded or not.
    auto result = upload->EnsureFileUploaded(*temp);
    ::unlink(temp->c_str());
    return result;
  }
  logPrintf("[PrepareMediaForAPI] Upload service not configured, using data URI");
  if (media.starts_with("data:")) return media;
  // A path with a video extension, in any case, is inlined as video; every other path goes through
  // the image check, which refuses unsupported extensions.
  if (contains(kVideoExtensions, toLower(extensionOf(media)))) return LoadVideoAsDataURI(media);
  return LoadImageAsDataURI(media);
}

// Unknown extensions give application/octet-stream; matching is exact, so pass lower case.
std::string GetImageContentType(const std::string& ext) { return lookup(kContentTypes, ext, "application/octet-stream"); }
std::string GetContentTypeFromExtension(const std::string& ext) {
  return lookup(kContentTypes, ext, "application/octet-stream");
}

// Case-insensitive; anything not listed, .mp4 included, gives video/mp4.
std::string GetVideoContentType(const std::string& ext) {
  std::string lower = toLower(ext);
  if (lower == ".webm") return "video/webm";
  if (lower == ".mov") return "video/quicktime";
  if (lower == ".avi") return "video/x-msvideo";
  if (lower == ".mkv") return "video/x-matroska";
  return "video/mp4";
}

std::string GetExtensionFromContentType(const std::string& contentType) {
  return lookup(kImageExtensionsByType, contentType, "png");
}

std::string GetExtensionFromVideoContentType(const std::string& contentType) {
  return lookup(kVideoExtensionsByType, contentType, "mp4");
}

}  // namespace pictavo
