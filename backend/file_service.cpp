/*
 * Lists the media files of the configured output folder and acts on them: it deletes, restores or
 * strips generation details by ID, and it opens, reads and saves files. listFolder reads the
 * folder once. Records a KnownFiles view marks as current are reused as they are. Every other file
 * is checked with fstatat, and its header is read only when its size or time changed. The listing
 * is sorted newest first, and MediaFile records, JSON or addresses are built from it. A file's ID
 * (modification second in hex plus its escaped name) is rebuilt on every listing, so the bulk
 * actions list the folder again and match IDs against it. Files moved to trash are kept in
 * trashed_ under trashedMutex_ until RestoreImages takes them out.
 */
#include "backend/file_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "backend/generation_details.h"
#include "backend/media_utils.h"
#include "backend/mp4_reader.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/image_header.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/time_text.h"
#include "platform/json_text.h"

// macOS names the nanosecond modification time differently.
#ifdef __APPLE__
#define st_mtim st_mtimespec
#endif

namespace pictavo {
namespace {

// Matched exactly, dot included, so callers must lower-case the extension first: listFolder passes
// toLower(extensionOf(name)).
constexpr std::array<const char*, 7> kImageExtensions = {".jpg", ".jpeg", ".png", ".gif", ".webp", ".svg", ".bmp"};
constexpr std::array<const char*, 5> kVideoExtensions = {".mp4", ".webm", ".mov", ".avi", ".mkv"};

// A linear scan, which is enough for the handful of fixed extensions.
template <std::size_t N>
bool oneOf(const std::array<const char*, N>& set, const std::string& value) {
  return std::any_of(set.begin(), set.end(), [&](const char* item) { return value == item; });
}

// A size of 0 by 0 stands for "unknown": SVG files, video other than MP4, a track with no size, or
// a header that could not be read.
struct Dimensions {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// Errors from readImageHeader propagate, but listFolder turns any failed read into 0 by 0 instead
// of dropping the file.
Result<Dimensions> getImageDimensions(const std::string& path, const std::string& ext) {
  // Drawings have no pixel size of their own.
  if (ext == ".svg") return Dimensions{};
  PICTAVO_TRY_ASSIGN(ImageHeader header, readImageHeader(path));
  return Dimensions{header.width, header.height};
}

// Only MP4 is parsed: .webm, .mov, .avi and .mkv always report 0 by 0 without the file being
// opened.
Result<Dimensions> getVideoDimensions(const std::string& path, const std::string& ext) {
  if (ext != ".mp4") return Dimensions{};
  PICTAVO_TRY_ASSIGN(std::optional<VideoSize> size, readFirstTrackSize(path));
  if (!size) return Dimensions{};
  return Dimensions{size->width, size->height};
}

// Nanoseconds since 1970; none beyond what 64 bits hold (before 1678 or after 2262).
std::optional<std::int64_t> unixNanos(std::int64_t seconds, std::int64_t nanos) {
  std::int64_t total = 0;
  if (__builtin_mul_overflow(seconds, 1'000'000'000, &total) || __builtin_add_overflow(total, nanos, &total)) return std::nullopt;
  return total;
}

// type is the d_type the file system reports; DT_UNKNOWN is kept, and such entries go on to
// fstatat, where S_ISREG decides.
struct DirectoryEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The folder's entries, in no particular order.
Result<std::vector<DirectoryEntry>> readDirectory(DIR* dir, const std::string& path) {
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail("readdirent " + path + ": " + errnoText(errno));
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    entries.push_back({entry->d_name, entry->d_type});
  }
  return entries;
}


// Used for data URIs: any extension not named here, including .jpg, .svg and unknown ones, is
// labelled image/jpeg.
std::string dataURIContentType(const std::string& ext) {
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";
}

// The reverse mapping for saved drops: a content type not listed here, image/png among them, gets
// ".png".
std::string tempExtension(const std::string& contentType) {
  if (contentType == "image/bmp") return ".bmp";
  if (contentType == "image/gif") return ".gif";
  if (contentType == "image/jpeg") return ".jpg";
  if (contentType == "image/webp") return ".webp";
  return ".png";
}

// Twenty decimal digits from the cryptographic generator: nobody can guess the next name.
std::string randomDigits() {
  std::string bytes = randomBytes(8);
  std::uint64_t value = 0;
  for (char c : bytes) value = value << 8 | static_cast<unsigned char>(c);
  std::string digits = std::to_string(value);
  return std::string(20 - digits.size(), '0') + digits;
}

}  // namespace

// The member order here is the order GetMediaWithDynamicURLsJSON reproduces by hand, so any change
// must be made in both places.
void to_json(nlohmann::ordered_json& j, const MediaFile& v) {
  j = nlohmann::ordered_json{{"id", v.ID},
                             {"filename", v.Filename},
                             {"path", v.Path},
                             {"size", v.Size},
                             {"mod_time", rfc3339Nano(v.ModTime)},
                             {"extension", v.Extension},
                             {"width", v.Width},
                             {"height", v.Height},
                             {"media_type", v.MediaType}};
}

void to_json(nlohmann::ordered_json& j, const MediaFileWithDynamicURL& v) {
  to_json(j, v.File);
  j["dynamic_url"] = v.DynamicURL;
}

// The "error" member is written only when the text is not empty, so successful results carry no
// such key.
void to_json(nlohmann::ordered_json& j, const DeletionResult& v) {
  j = nlohmann::ordered_json{{"image_id", v.ImageID}, {"filename", v.Filename}, {"success", v.Success}};
  if (!v.Error.empty()) j["error"] = v.Error;
}

// "results" starts as an empty array, so a call with no IDs still serializes as [] and not as
// null.
void to_json(nlohmann::ordered_json& j, const BulkDeletionResult& v) {
  j = nlohmann::ordered_json{{"results", nlohmann::ordered_json::array()},
                             {"total_count", v.TotalCount},
                             {"success_count", v.SuccessCount},
                             {"failure_count", v.FailureCount}};
  for (const auto& r : v.Results) j["results"].push_back(r);
}

// Expects a lower-case extension that still has its dot, such as ".png".
bool isImageFile(const std::string& ext) { return oneOf(kImageExtensions, ext); }
bool isVideoFile(const std::string& ext) { return oneOf(kVideoExtensions, ext); }
bool isMediaFile(const std::string& ext) { return isImageFile(ext) || isVideoFile(ext); }
// Every extension that is not a video one counts as "image", even one that is not media at all.
std::string getMediaType(const std::string& ext) { return isVideoFile(ext) ? "video" : "image"; }

namespace {

// The length of the valid UTF-8 character that starts `text` at `at`; 0 when none does.
std::size_t utf8CharLength(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
  // Overlong forms, UTF-16 surrogates and values above U+10FFFF.
  unsigned char second = byte(at + 1);
  if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) || (lead == 0xf0 && second < 0x90) ||
      (lead == 0xf4 && second > 0x8f))
    return 0;
  return length;
}

// Only upper-case hex counts, matching what mediaNameText writes, so "%ff" is rejected when
// decoded.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// An empty text is valid. The first byte with no valid character ends the scan with false.
bool isValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = utf8CharLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// A valid UTF-8 name is returned unchanged, even if it has '%'. Otherwise the result starts with
// "/", which no file name can begin with, and each invalid byte and each '%' becomes %XX. Example:
// "a\xff%.png" becomes "/a%FF%25.png".
std::string mediaNameText(const std::string& filename) {
  if (isValidUtf8(filename)) return filename;
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "/";
  for (std::size_t at = 0; at < filename.size();) {
    std::size_t length = utf8CharLength(filename, at);
    if (length == 0 || filename[at] == '%') {
      auto c = static_cast<unsigned char>(filename[at]);
      text.append({'%', kHex[c >> 4], kHex[c & 15]});
      ++at;
    } else {
      text.append(filename, at, length);
      at += length;
    }
  }
  return text;
}

// Text without the leading "/" comes back as it is, unchecked. Text with it must decode, and must
// then encode back to the very same text. "/abc" decodes to "abc", which is valid and encodes
// without the slash, so it is rejected.
std::optional<std::string> mediaNameFromText(std::string_view text) {
  if (!text.starts_with('/')) return std::string(text);
  std::string name;
  for (std::size_t at = 1; at < text.size(); ++at) {
    if (text[at] != '%') {
      name += text[at];
      continue;
    }
    // A '%' needs two more characters after it, or the text is refused.
    int high = at + 2 < text.size() ? hexDigit(text[at + 1]) : -1;
    int low = high >= 0 ? hexDigit(text[at + 2]) : -1;
    if (low < 0) return std::nullopt;
    name += static_cast<char>(high << 4 | low);
    at += 2;
  }
  // Only the one form that mediaNameText writes: so each file has a single identifier and address.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
      mediaNameText(name) != text)
    return std::nullopt;
  return name;
}

// The address embeds the same escaped form that IDs use, so a name that is not UTF-8 still makes a
// text address.
std::string mediaAddress(const std::string& filename) { return "/images/" + mediaNameText(filename); }

// Example: seconds 1700000000 and "cat.png" give "6553f100_cat.png"; -1 gives "-1_cat.png". Names
// in one folder are unique, so IDs within one listing are unique too.
std::string generateFileID(std::int64_t seconds, const std::string& filename) {
  constexpr char kHex[] = "0123456789abcdef";
  // Magnitude in unsigned arithmetic, so the earliest representable second does not overflow.
  std::uint64_t magnitude = seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
  // Sixteen hex digits hold any uint64; the digits are filled from the end backwards, and the
  // do-while writes "0" for zero.
  char digits[17];
  char* start = std::end(digits);
  do {
    *--start = kHex[magnitude & 15];
    magnitude >>= 4;
  } while (magnitude != 0);
  std::string id;
  id.reserve(1 + static_cast<std::size_t>(std::end(digits) - start) + 1 + filename.size());
  if (seconds < 0) id += '-';
  id.append(start, std::end(digits)).append("_").append(mediaNameText(filename));
  return id;
}

// Both paths go through absolutePath before the text is compared. The folder itself passes as well
// as anything under it.
Status validatePathSecurity(const std::string& path, const std::string& outputDir) {
  auto absPath = absolutePath(path);
  if (!absPath) return errorf("failed to get absolute path: %v", absPath.error());
  auto absDir = absolutePath(outputDir);
  if (!absDir) return errorf("failed to get absolute output directory: %v", absDir.error());
  // The comparison is on text, but the system reads a path only up to a NUL byte: a path carrying
  // one can name something other than the text that was checked.
  if (path.find('\0') != std::string::npos) return fail("file path is outside output directory");
  if (*absPath == *absDir) return ok();
  // The separator keeps a sibling that shares the folder's name as a prefix ("out" and "outside") out.
  std::string prefix = *absDir == "/" ? "/" : *absDir + "/";
  if (absPath->starts_with(prefix)) return ok();
  return fail("file path is outside output directory");
}

std::unique_ptr<FileService> NewFileService(ConfigProvider& config) {
  return std::make_unique<FileService>(config, systemProcessLauncher(), systemPickers());
}

// Creates the output folder with 0755 if it is missing; a folder that already exists is left as it
// is by makeDirectories.
Status FileService::Initialize() { return makeDirectories(config_.GetOutputDirectory(), 0755); }

std::string FileService::GetOutputDirectory() { return config_.GetOutputDirectory(); }

// Checks against the output folder as configured at the moment of the call, not at construction.
Status FileService::validatePathSecurity(const std::string& path) {
  return pictavo::validatePathSecurity(path, config_.GetOutputDirectory());
}

namespace {

// What each listed file is, before its record is made: records are built in their final order,
// so that sorting moves small items rather than records of strings.
struct ListedFile {
  // Points into FolderListing::entries. That vector must not change after files are built. Moving
  // the listing keeps these addresses, since a moved vector keeps its buffer.
  const DirectoryEntry* entry;
  std::string extension;  // lower case, no dot
  std::int64_t size;
  std::int64_t seconds, nanos;  // modified
  std::int64_t width, height;
  bool video;

  // seconds and nanos add up exactly, and duration_cast then cuts anything below the system
  // clock's resolution.
  std::chrono::system_clock::time_point modified() const {
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
  }
};

struct FolderListing {
  // "" rather than "/" so that absDir + "/" + name never yields a double slash.
  std::string absDir;  // "" for the root
  std::vector<DirectoryEntry> entries;
  std::vector<ListedFile> files;  // newest first; equal times by name
  std::vector<std::string> skipped;  // too large to list
};

// known may be null. Then every file is checked with fstatat and its header read. The Closer
// closes the handle on every return path, errors included.
Result<FolderListing> listFolder(const std::string& dir, KnownFiles* known) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    int err = errno;
    return errorf("failed to read output directory %s: %v", dir, "open " + dir + ": " + errnoText(err));
  }
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{handle};
  FolderListing out;
  auto entries = readDirectory(handle, dir);
  if (!entries) return errorf("failed to read output directory %s: %v", dir, entries.error());
  out.entries = std::move(*entries);
  // fstatat uses the folder's own descriptor, so each name is looked up in the folder that was
  // read, not by rebuilding its path.
  int dirFd = ::dirfd(handle);
  auto made = absolutePath(dir);
  if (!made) return errorf("failed to get absolute path for %s: %v", dir, made.error());
  out.absDir = *made == "/" ? "" : *made;
  std::unique_ptr<KnownFiles::FolderView> view = known != nullptr ? known->view(out.absDir) : nullptr;

  out.files.reserve(out.entries.size());
  for (const auto& entry : out.entries) {
    // Only entries the file system reports as folders are skipped here. DT_UNKNOWN and links go on
    // to fstatat.
    if (entry.type == DT_DIR) continue;
    std::string ext = toLower(extensionOf(entry.name));
    if (!isMediaFile(ext)) continue;
    KnownFiles::Lookup found = view ? view->find(entry.name) : KnownFiles::Lookup{};
    if (found.current) {
      // Watched and unchanged since it was recorded: the file need not be looked at.
      const KnownFiles::Record& r = *found.record;
      // Floor division: -1 ns, for example, becomes seconds -1 and nanos 999999999, so nanos stays
      // in 0 to 999999999 as the sort and modified() assume.
      std::int64_t seconds = r.modifiedUnixNanos / 1'000'000'000, nanos = r.modifiedUnixNanos % 1'000'000'000;
      if (nanos < 0) --seconds, nanos += 1'000'000'000;
      out.files.push_back({&entry, ext.substr(1), r.size, seconds, nanos, r.width, r.height, isVideoFile(ext)});
      continue;
    }
    struct stat st {};
    if (::fstatat(dirFd, entry.name.c_str(), &st, 0) != 0) continue;
    // Only regular files (links followed): opening a pipe or a device to read a header could hang.
    if (!S_ISREG(st.st_mode)) continue;
    // Files over kMaxMediaFileSize are still reported, by name, through skipped, so the interface
    // can tell the user.
    if (st.st_size > kMaxMediaFileSize) {
      out.skipped.push_back(entry.name);
      continue;
    }
    // A recorded pixel size of the same size and time spares reading the header.
    bool same = found.record != nullptr && found.record->size == st.st_size &&
                unixNanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) == found.record->modifiedUnixNanos;
    // A failed header read does not drop the file; it is listed with 0 by 0.
    Result<Dimensions> dimensions =
        same ? Result<Dimensions>(Dimensions{found.record->width, found.record->height})
        : isImageFile(ext) ? getImageDimensions(out.absDir + "/" + entry.name, ext)
                           : getVideoDimensions(out.absDir + "/" + entry.name, ext);
    out.files.push_back({&entry, ext.substr(1), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, dimensions ? dimensions->width : 0,
                         dimensions ? dimensions->height : 0, isVideoFile(ext)});
  }
  view.reset();
  // Ties on the second are broken by nanoseconds, and then by name, so two files with the same
  // time always list in the same order.
  std::sort(out.files.begin(), out.files.end(), [](const ListedFile& a, const ListedFile& b) {
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    if (a.nanos != b.nanos) return a.nanos > b.nanos;
    return a.entry->name < b.entry->name;
  });
  std::sort(out.skipped.begin(), out.skipped.end());
  return out;
}

// The record carries time and size as they were found at listing; the file is not read again.
MediaFile mediaRecord(const std::string& absDir, const ListedFile& item) {
  const std::string& name = item.entry->name;
  MediaFile file;
  file.ModTime = item.modified();
  file.ID = generateFileID(item.seconds, name);
  file.Filename = name;
  file.Path.reserve(absDir.size() + 1 + name.size());
  file.Path.append(absDir).append("/").append(name);
  file.Size = item.size;
  file.Extension = item.extension;
  file.Width = item.width;
  file.Height = item.height;
  file.MediaType = item.video ? "video" : "image";
  return file;
}

}  // namespace

// The skipped names are reported after the records are built, and the report runs without being
// waited for.
Result<std::vector<MediaFile>> FileService::GetMedia() {
  PICTAVO_TRY_ASSIGN(FolderListing listing, listFolder(config_.GetOutputDirectory(), known_.load()));
  std::vector<MediaFile> files;
  files.reserve(listing.files.size());
  for (const ListedFile& item : listing.files) files.push_back(mediaRecord(listing.absDir, item));
  if (!listing.skipped.empty()) reportSkipped(std::move(listing.skipped));
  return files;
}

// Does nothing when no event sink is set. The payload is a one-element array, such as
// [{"count":2,"files":["a.mp4","b.mp4"]}]. Exceptions are caught inside the posted task, so a
// failing emit is only logged.
void FileService::reportSkipped(std::vector<std::string> names) {
  EventSink* app = app_.load();
  if (app == nullptr) return;
  nlohmann::ordered_json payload{{"count", names.size()}, {"files", std::move(names)}};
  std::string data = jsonText(nlohmann::ordered_json::array({payload}));
  // The listing returns without waiting for the interface.
  events_.post([app, data = std::move(data)] {
    try {
      app->emit("files_skipped", data);
    } catch (const std::exception& e) {
      logPrintf("Error emitting %s event: %v", "files skipped", e.what());
    } catch (...) {
      logPrintf("Error emitting %s event: %v", "files skipped", "unknown failure");
    }
  });
}

// Each record comes with its /images/ address, built from the same escaped name as its ID.
Result<std::vector<MediaFileWithDynamicURL>> FileService::GetMediaWithDynamicURLs() {
  PICTAVO_TRY_ASSIGN(FolderListing listing, listFolder(config_.GetOutputDirectory(), known_.load()));
  std::vector<MediaFileWithDynamicURL> out;
  out.reserve(listing.files.size());
  for (const ListedFile& item : listing.files)
    out.push_back({mediaRecord(listing.absDir, item), mediaAddress(item.entry->name)});
  if (!listing.skipped.empty()) reportSkipped(std::move(listing.skipped));
  return out;
}

// Writes the same JSON as to_json(MediaFileWithDynamicURL) straight into one string, without
// building a JSON tree per file.
Result<JsonText> FileService::GetMediaWithDynamicURLsJSON() {
  PICTAVO_TRY_ASSIGN(FolderListing listing, listFolder(config_.GetOutputDirectory(), known_.load()));
  JsonText json;
  std::string& out = json.text;
  // About 350 bytes a record, and room for the answer's wrapping: one allocation.
  out.reserve(listing.files.size() * 384 + 64);
  out += '[';
  // id and path are reused across iterations so their buffers are kept, not allocated again.
  std::string id, path;
  for (const ListedFile& item : listing.files) {
    const std::string& name = item.entry->name;
    // The text is longer than "[" only after the first record, so the comma is placed between
    // records only.
    if (out.size() > 1) out += ',';
    id = generateFileID(item.seconds, name);
    path.assign(listing.absDir).append("/").append(name);
    // The members of to_json(MediaFileWithDynamicURL), in its order.
    out += "{\"id\":";
    appendJsonString(out, id);
    out += ",\"filename\":";
    appendJsonString(out, name);
    out += ",\"path\":";
    appendJsonString(out, path);
    out += ",\"size\":";
    out += std::to_string(item.size);
    out += ",\"mod_time\":\"";
    appendRfc3339Nano(out, item.modified());
    out += "\",\"extension\":";
    appendJsonString(out, item.extension);
    out += ",\"width\":";
    out += std::to_string(item.width);
    out += ",\"height\":";
    out += std::to_string(item.height);
    out += item.video ? ",\"media_type\":\"video\",\"dynamic_url\":" : ",\"media_type\":\"image\",\"dynamic_url\":";
    appendJsonString(out, mediaAddress(name));
    out += '}';
  }
  out += ']';
  if (!listing.skipped.empty()) reportSkipped(std::move(listing.skipped));
  return json;
}

// Gives one result per ID, in the order given; a repeated ID is acted on twice. The folder is
// listed once, and the path is checked before the action runs. An action reports success by
// returning "" and failure by returning error text.
BulkDeletionResult FileService::forEachListed(const std::vector<std::string>& ids, const FileAction& action) {
  BulkDeletionResult bulk;
  bulk.TotalCount = static_cast<std::int64_t>(ids.size());
  if (ids.empty()) return bulk;

  auto listing = GetMedia();
  if (!listing) {
    // When the listing fails, every ID is reported as failed with that error, and no action runs.
    for (const auto& id : ids)
      bulk.Results.push_back({id, "", false, format("failed to get image list: %v", listing.error())});
    bulk.FailureCount = bulk.TotalCount;
    return bulk;
  }
  std::unordered_map<std::string, const MediaFile*> byID;
  // The pointers point into *listing, which lives until this function returns.
  for (const auto& file : *listing) byID.emplace(file.ID, &file);

  for (const auto& id : ids) {
    DeletionResult result{id, "", false, ""};
    auto found = byID.find(id);
    if (found == byID.end()) {
      result.Error = format("image with ID %s not found", id);
    } else {
      const MediaFile& file = *found->second;
      result.Filename = file.Filename;
      if (auto checked = validatePathSecurity(file.Path); !checked) {
        result.Error = format("security validation failed: %v", checked.error());
      } else {
        result.Error = action(id, file);
        result.Success = result.Error.empty();
      }
    }
    ++(result.Success ? bulk.SuccessCount : bulk.FailureCount);
    bulk.Results.push_back(std::move(result));
  }
  return bulk;
}

// Whether trash is used is decided once for the whole batch. With trash, each moved file is
// recorded under its ID so RestoreImages can put it back; without trash, files are unlinked for
// good and cannot be restored.
BulkDeletionResult FileService::DeleteImages(const std::vector<std::string>& ids) {
  bool useTrash = trash_.available();
  return forEachListed(ids, [&](const std::string& id, const MediaFile& file) -> std::string {
    if (useTrash) {
      auto moved = trash_.moveToTrash(file.Path);
      if (!moved) return format("failed to move to trash: %v", moved.error());
      std::lock_guard lock(trashedMutex_);
      // insert_or_assign: a second trashing under the same ID replaces the earlier record.
      trashed_.insert_or_assign(id, Trashed{file.Path, *moved});
      return "";
    }
    if (::unlink(file.Path.c_str()) != 0) {
      int err = errno;
      return format("failed to delete file: %v", "remove " + file.Path + ": " + errnoText(err));
    }
    return "";
  });
}

BulkDeletionResult FileService::RemoveGenerationDetails(const std::vector<std::string>& ids) {
  return forEachListed(ids, [](const std::string&, const MediaFile& file) -> std::string {
    if (auto removed = removeGenerationDetails(file.Path); !removed)
      return format("failed to remove generation details: %v", removed.error());
    return "";
  });
}

std::string FileService::GetDeletionMode() { return trash_.available() ? "trash" : "permanent"; }

// Works only from trashed_, without a listing, so only files trashed through DeleteImages can be
// restored.
BulkDeletionResult FileService::RestoreImages(const std::vector<std::string>& ids) {
  BulkDeletionResult bulk;
  bulk.TotalCount = static_cast<std::int64_t>(ids.size());
  for (const auto& id : ids) {
    DeletionResult result{id, "", false, ""};
    std::optional<Trashed> entry;
    {
      // Taken out while it is put back, so that two restores of one file cannot both try.
      std::lock_guard lock(trashedMutex_);
      if (auto found = trashed_.find(id); found != trashed_.end()) {
        entry = std::move(found->second);
        trashed_.erase(found);
      }
    }
    if (!entry) {
      result.Error = format("nothing to restore for ID %s", id);
    } else {
      result.Filename = baseName(entry->original);
      if (auto restored = trash_.restore(entry->inTrash, entry->original); !restored) {
        result.Error = restored.error().text();
        // Still in the trash: the user may free the name and try again.
        std::lock_guard lock(trashedMutex_);
        // try_emplace keeps any entry stored under this ID in the meantime instead of overwriting
        // it.
        trashed_.try_emplace(id, std::move(*entry));
      } else {
        result.Success = true;
      }
    }
    ++(result.Success ? bulk.SuccessCount : bulk.FailureCount);
    bulk.Results.push_back(std::move(result));
  }
  return bulk;
}

// Runs the bulk path with one ID, so the error text is the same one the bulk result would show.
Status FileService::DeleteImage(const std::string& id) {
  BulkDeletionResult bulk = DeleteImages({id});
  if (bulk.FailureCount > 0) return fail(bulk.Results.front().Error);
  return ok();
}

// Lists the whole folder for each lookup and compares IDs one by one.
Result<std::string> FileService::GetImagePathFromId(const std::string& id) {
  auto listing = GetMedia();
  if (!listing) return errorf("failed to get images: %v", listing.error());
  for (const auto& file : *listing)
    if (file.ID == id) return file.Path;
  return errorf("image with ID %s not found", id);
}

Status FileService::OpenImageInDefaultViewer(const std::string& path) {
  PICTAVO_TRY(validatePathSecurity(path));
  // The checked, absolute form is what is opened: it starts with "/", so the command cannot read
  // it as one of its options, and it is the path the check approved.
  auto absPath = absolutePath(path);
  if (!absPath) return errorf("failed to get absolute path: %v", absPath.error());
  if (statFile(*absPath).kind == FileKind::Missing) return errorf("file does not exist: %s", path);
  return launcher_.start(defaultOpenCommand(), {*absPath});
}

Status FileService::OpenDirectoryInFileExplorer(const std::string& path) {
  // The absolute form is what the command receives, so its argument starts with "/".
  if (statFile(path).kind == FileKind::Missing) return errorf("directory does not exist: %s", path);
  auto absPath = absolutePath(path);
  if (!absPath) return errorf("failed to get absolute path: %v", absPath.error());
  return launcher_.start(defaultOpenCommand(), {*absPath});
}

Result<std::string> FileService::OpenDirectoryPicker() { return pickers_.chooseDirectory(); }
Result<std::string> FileService::OpenTextFilePicker() { return pickers_.chooseTextFile(); }
Result<std::string> FileService::OpenImageFilePicker() { return pickers_.chooseImageFile(); }
Result<std::vector<std::string>> FileService::OpenMultipleImageFilePicker() { return pickers_.chooseImageFiles(); }

// An empty choice from the picker changes nothing and is not an error. A path that does not exist,
// or one the configuration refuses, is reported.
Status FileService::UserSelectOutputDir() {
  PICTAVO_TRY_ASSIGN(std::string path, OpenDirectoryPicker());
  if (path.empty()) return ok();
  if (statFile(path).kind == FileKind::Missing) return errorf("selected directory does not exist: %s", path);
  if (!config_.SetOutputDirectory(path)) return errorf("failed to set selected directory: %s", path);
  return ok();
}

Result<std::string> FileService::ReadFileContent(const std::string& path) {
  auto content = readFile(path);
  if (!content) return errorf("failed to read file: %v", content.error());
  return content;
}

// Reads the whole file into memory. Example: "photo.PNG" gives "data:image/png;base64,…".
Result<std::string> FileService::GetFileWithDataURI(const std::string& path) {
  auto content = readFile(path);
  if (!content) return errorf("failed to read file: %v", content.error());
  return format("data:%s;base64,%s", dataURIContentType(toLower(extensionOf(path))), base64Encode(*content));
}

Result<std::string> FileService::SaveDataURIToTempFile(const std::string& dataURI) {
  auto decoded = ParseDataURI(dataURI);
  if (!decoded) return errorf("failed to parse data URI: %v", decoded.error());
  std::string ext = tempExtension(decoded->contentType);
  // Made absolute before the file exists, so that this failure leaves nothing behind.
  auto dir = absolutePath(tempDirectory());
  if (!dir) return errorf("failed to get absolute path: %v", dir.error());

  // A new file only (never an existing one or a planted link), readable by the owner alone.
  std::string path;
  int fd = -1;
  // Only a name collision (EEXIST) leads to another random name; any other error stops at once.
  // After 100 collisions the last errno is reported.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    path = joinPath(*dir, "dropped_image_" + randomDigits() + ext);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int err = errno;
    return errorf("failed to create temp file: %v", "open " + path + ": " + errnoText(err));
  }
  bool written = writeAll(fd, decoded->bytes);
  // errno is saved before close, which may change it, so the error reported is the write's.
  int err = errno;
  // A failed close can mean the data never reached the disk: treated as a failed write.
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) {
    ::unlink(path.c_str());
    return errorf("failed to write to temp file: %v", "write " + path + ": " + errnoText(err));
  }
  return path;
}

}  // namespace pictavo
