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

constexpr std::array<const char*, 7> kImageExtensions = {".jpg", ".jpeg", ".png", ".gif", ".webp", ".svg", ".bmp"};
constexpr std::array<const char*, 5> kVideoExtensions = {".mp4", ".webm", ".mov", ".avi", ".mkv"};

template <std::size_t N>
bool oneOf(const std::array<const char*, N>& set, const std::string& value) {
  return std::any_of(set.begin(), set.end(), [&](const char* item) { return value == item; });
}

struct Dimensions {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

Result<Dimensions> getImageDimensions(const std::string& path, const std::string& ext) {
  // Drawings have no pixel size of their own.
  if (ext == ".svg") return Dimensions{};
  PICTAVO_TRY_ASSIGN(ImageHeader header, readImageHeader(path));
  return Dimensions{header.width, header.height};
}

Result<Dimensions> getVideoDimensions(const std::string& path, const std::string& ext) {
  if (ext != ".mp4") return Dimensions{};
  PICTAVO_TRY_ASSIGN(std::optional<VideoSize> size, readFirstTrackSize(path));
  if (!size) return Dimensions{};
  return Dimensions{size->width, size->height};
}

struct DirectoryEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The folder's entries in the order of their names.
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
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}


std::string dataURIContentType(const std::string& ext) {
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";
}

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

void to_json(nlohmann::ordered_json& j, const DeletionResult& v) {
  j = nlohmann::ordered_json{{"image_id", v.ImageID}, {"filename", v.Filename}, {"success", v.Success}};
  if (!v.Error.empty()) j["error"] = v.Error;
}

void to_json(nlohmann::ordered_json& j, const BulkDeletionResult& v) {
  j = nlohmann::ordered_json{{"results", nlohmann::ordered_json::array()},
                             {"total_count", v.TotalCount},
                             {"success_count", v.SuccessCount},
                             {"failure_count", v.FailureCount}};
  for (const auto& r : v.Results) j["results"].push_back(r);
}

bool isImageFile(const std::string& ext) { return oneOf(kImageExtensions, ext); }
bool isVideoFile(const std::string& ext) { return oneOf(kVideoExtensions, ext); }
bool isMediaFile(const std::string& ext) { return isImageFile(ext) || isVideoFile(ext); }
std::string getMediaType(const std::string& ext) { return isVideoFile(ext) ? "video" : "image"; }

std::string generateFileID(std::int64_t seconds, const std::string& filename) {
  constexpr char kHex[] = "0123456789abcdef";
  // Magnitude in unsigned arithmetic, so the earliest representable second does not overflow.
  std::uint64_t magnitude = seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[magnitude & 15]);
    magnitude >>= 4;
  } while (magnitude != 0);
  return (seconds < 0 ? "-" : "") + digits + "_" + filename;
}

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

Status FileService::Initialize() { return makeDirectories(config_.GetOutputDirectory(), 0755); }

std::string FileService::GetOutputDirectory() { return config_.GetOutputDirectory(); }

Status FileService::validatePathSecurity(const std::string& path) {
  return pictavo::validatePathSecurity(path, config_.GetOutputDirectory());
}

Result<std::vector<MediaFile>> FileService::GetMedia() {
  std::string dir = config_.GetOutputDirectory();
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    int err = errno;
    return errorf("failed to read output directory %s: %v", dir, "open " + dir + ": " + errnoText(err));
  }
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{handle};
  auto entries = readDirectory(handle, dir);
  if (!entries) return errorf("failed to read output directory %s: %v", dir, entries.error());
  int dirFd = ::dirfd(handle);
  KnownDimensions* known = known_.load();

  std::vector<MediaFile> files;
  std::vector<std::string> skipped;
  std::optional<std::string> absDir;
  for (const auto& entry : *entries) {
    if (entry.type == DT_DIR) continue;
    std::string ext = toLower(extensionOf(entry.name));
    if (!isMediaFile(ext)) continue;
    struct stat st {};
    if (::fstatat(dirFd, entry.name.c_str(), &st, 0) != 0) continue;
    // Only regular files (links followed): opening a pipe or a device to read a header could hang.
    if (!S_ISREG(st.st_mode)) continue;
    if (st.st_size > kMaxMediaFileSize) {
      skipped.push_back(entry.name);
      continue;
    }
    if (!absDir) {
      auto made = absolutePath(dir);
      if (!made) return errorf("failed to get absolute path for %s: %v", joinPath(dir, entry.name), made.error());
      absDir = *made == "/" ? "" : *made;
    }
    std::string path = *absDir + "/" + entry.name;

    // What is already known spares reading the header: a large folder lists without opening every file.
    std::optional<std::pair<std::int64_t, std::int64_t>> recorded;
    if (known != nullptr)
      recorded = known->dimensionsOf(path, st.st_size, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec);
    Result<Dimensions> dimensions = recorded ? Result<Dimensions>(Dimensions{recorded->first, recorded->second})
                                   : isImageFile(ext) ? getImageDimensions(path, ext)
                                                      : getVideoDimensions(path, ext);
    MediaFile file;
    file.ModTime = modificationTime(st);
    file.ID = generateFileID(st.st_mtim.tv_sec, entry.name);
    file.Filename = entry.name;
    file.Path = std::move(path);
    file.Size = st.st_size;
    file.Extension = ext.substr(1);
    file.Width = dimensions ? dimensions->width : 0;
    file.Height = dimensions ? dimensions->height : 0;
    file.MediaType = getMediaType(ext);
    files.push_back(std::move(file));
  }
  std::stable_sort(files.begin(), files.end(), [](const MediaFile& a, const MediaFile& b) { return a.ModTime > b.ModTime; });
  if (!skipped.empty()) reportSkipped(std::move(skipped));
  return files;
}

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

Result<std::vector<MediaFileWithDynamicURL>> FileService::GetMediaWithDynamicURLs() {
  PICTAVO_TRY_ASSIGN(std::vector<MediaFile> files, GetMedia());
  std::vector<MediaFileWithDynamicURL> out;
  out.reserve(files.size());
  for (auto& file : files) {
    std::string url = "/images/" + file.Filename;
    out.push_back({std::move(file), std::move(url)});
  }
  return out;
}

BulkDeletionResult FileService::forEachListed(const std::vector<std::string>& ids, const FileAction& action) {
  BulkDeletionResult bulk;
  bulk.TotalCount = static_cast<std::int64_t>(ids.size());
  if (ids.empty()) return bulk;

  auto listing = GetMedia();
  if (!listing) {
    for (const auto& id : ids)
      bulk.Results.push_back({id, "", false, format("failed to get image list: %v", listing.error())});
    bulk.FailureCount = bulk.TotalCount;
    return bulk;
  }
  std::unordered_map<std::string, const MediaFile*> byID;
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

BulkDeletionResult FileService::DeleteImages(const std::vector<std::string>& ids) {
  bool useTrash = trash_.available();
  return forEachListed(ids, [&](const std::string& id, const MediaFile& file) -> std::string {
    if (useTrash) {
      auto moved = trash_.moveToTrash(file.Path);
      if (!moved) return format("failed to move to trash: %v", moved.error());
      std::lock_guard lock(trashedMutex_);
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

Status FileService::DeleteImage(const std::string& id) {
  BulkDeletionResult bulk = DeleteImages({id});
  if (bulk.FailureCount > 0) return fail(bulk.Results.front().Error);
  return ok();
}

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
  if (statFile(path).kind == FileKind::Missing) return errorf("directory does not exist: %s", path);
  auto absPath = absolutePath(path);
  if (!absPath) return errorf("failed to get absolute path: %v", absPath.error());
  return launcher_.start(defaultOpenCommand(), {*absPath});
}

Result<std::string> FileService::OpenDirectoryPicker() { return pickers_.chooseDirectory(); }
Result<std::string> FileService::OpenTextFilePicker() { return pickers_.chooseTextFile(); }
Result<std::string> FileService::OpenImageFilePicker() { return pickers_.chooseImageFile(); }
Result<std::vector<std::string>> FileService::OpenMultipleImageFilePicker() { return pickers_.chooseImageFiles(); }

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
