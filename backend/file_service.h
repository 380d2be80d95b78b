#pragma once
// The media library: the output folder listed with identifiers, sizes, times and pixel sizes;
// deletion by identifier; opening files and folders in the system's applications; the native
// pickers; files read for the interface; and dropped pictures saved as temporary files.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/config_provider.h"
#include "backend/media_file.h"
#include "platform/error.h"
#include "platform/json_text.h"
#include "platform/event_sink.h"
#include "platform/pickers.h"
#include "platform/process_launcher.h"
#include "platform/serial_executor.h"
#include "platform/trash.h"

namespace pictavo {

// Files above this size are left out of listings and reported as skipped.
inline constexpr std::int64_t kMaxMediaFileSize = 104'857'600;

struct MediaFileWithDynamicURL {
  MediaFile File;
  std::string DynamicURL;  // mediaAddress of the file name, where the image server serves it
};

struct DeletionResult {
  std::string ImageID;
  std::string Filename;  // empty when the identifier was not found
  bool Success = false;
  std::string Error;  // left out of JSON when empty
};

struct BulkDeletionResult {
  std::vector<DeletionResult> Results;
  std::int64_t TotalCount = 0;
  std::int64_t SuccessCount = 0;
  std::int64_t FailureCount = 0;
};

void to_json(nlohmann::ordered_json& j, const MediaFileWithDynamicURL& v);
void to_json(nlohmann::ordered_json& j, const DeletionResult& v);
void to_json(nlohmann::ordered_json& j, const BulkDeletionResult& v);

// Media kinds by lower-cased extension, dot included.
bool isImageFile(const std::string& ext);  // .jpg .jpeg .png .gif .webp .svg .bmp
bool isVideoFile(const std::string& ext);  // .mp4 .webm .mov .avi .mkv
bool isMediaFile(const std::string& ext);
std::string getMediaType(const std::string& ext);  // "video" for the video kinds, else "image"

// The modification time in whole Unix seconds as lower-case hex, "_", and the file name in the form
// of mediaNameText.
std::string generateFileID(std::int64_t modifiedUnixSeconds, const std::string& filename);

// How a file name appears in identifiers and "/images/" addresses: the name itself when it is valid
// UTF-8. A name that is not (JSON, and so the page, cannot carry its bytes) is written as "/"
// followed by the name with "%" and every byte that is not part of a valid UTF-8 character as "%XX"
// (upper-case hex). No file name contains "/", so this form never stands for another file.
std::string mediaNameText(const std::string& filename);
// The file name that mediaNameText wrote as `text`: `text` itself when it does not begin with "/";
// nothing when it begins with "/" but is not that form of a name that is not valid UTF-8.
std::optional<std::string> mediaNameFromText(std::string_view text);
// "/images/" and the name in the form of mediaNameText: where the image server serves the file.
std::string mediaAddress(const std::string& filename);
// True when `text` is valid UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool isValidUtf8(std::string_view text);

// Passes when `path`, made absolute and clean, is the output folder or lies inside it; the two are
// compared as text, links are not followed.
Status validatePathSecurity(const std::string& path, const std::string& outputDir);

class FileService final : public MediaCatalog {
 public:
  // `launcher` starts the system's "open" command, `pickers` shows the native pickers; deleted files
  // go to `trash` when it is available, else they are removed for good.
  FileService(ConfigProvider& config, ProcessLauncher& launcher, Pickers& pickers, Trash& trash = noTrash())
      : config_(config), launcher_(launcher), pickers_(pickers), trash_(trash) {}
  // Waits until every "files_skipped" event still queued has been sent.
  ~FileService() = default;
  FileService(const FileService&) = delete;
  FileService& operator=(const FileService&) = delete;

  // Creates the output folder with its missing parents.
  Status Initialize();
  // Where "files_skipped" goes; without one, no event is sent.
  void SetApp(EventSink* app) { app_.store(app); }
  // Asked what it knows of a file before the file is looked at; set once at start-up (null: nobody).
  void setKnownFiles(KnownFiles* known) { known_.store(known); }
  std::string GetOutputDirectory();

  // Newest first.
  Result<std::vector<MediaFile>> GetMedia() override;
  Result<std::vector<MediaFileWithDynamicURL>> GetMediaWithDynamicURLs();
  // The same listing as the JSON text its records convert to, written straight from the folder's
  // entries: the page's copy of a 100,000-file library without 100,000 records built first.
  Result<JsonText> GetMediaWithDynamicURLsJSON();
  Status DeleteImage(const std::string& id);
  // Into the trash when there is one, else removed for good.
  BulkDeletionResult DeleteImages(const std::vector<std::string>& ids);
  // Strips the generation details from each file, answering per file as DeleteImages does.
  BulkDeletionResult RemoveGenerationDetails(const std::vector<std::string>& ids);
  // "trash" when deleted files can be restored, "permanent" when deleting removes them.
  std::string GetDeletionMode();
  // Puts files that this run moved to the trash back where they were, by the identifiers they had
  // (unchanged once back: the modification time travels with the file). Never replaces a file.
  BulkDeletionResult RestoreImages(const std::vector<std::string>& ids);
  Result<std::string> GetImagePathFromId(const std::string& id);

  Status OpenImageInDefaultViewer(const std::string& path);
  Status OpenDirectoryInFileExplorer(const std::string& path);
  Result<std::string> OpenDirectoryPicker();
  Status UserSelectOutputDir();
  Result<std::string> OpenTextFilePicker();
  Result<std::string> OpenImageFilePicker();
  Result<std::vector<std::string>> OpenMultipleImageFilePicker();

  Result<std::string> ReadFileContent(const std::string& path);
  Result<std::string> GetFileWithDataURI(const std::string& path);
  // A new "dropped_image_<random digits><ext>" file in the temporary folder, owner-only; its
  // absolute path.
  Result<std::string> SaveDataURIToTempFile(const std::string& dataURI);

 private:
  Status validatePathSecurity(const std::string& path);
  // Error text, or "" when the action succeeded.
  using FileAction = std::function<std::string(const std::string& id, const MediaFile& file)>;
  // Finds each identifier in a fresh listing, checks its path, then runs `action` on it.
  BulkDeletionResult forEachListed(const std::vector<std::string>& ids, const FileAction& action);
  void reportSkipped(std::vector<std::string> names);

  ConfigProvider& config_;
  ProcessLauncher& launcher_;
  Pickers& pickers_;
  Trash& trash_;
  std::atomic<EventSink*> app_{nullptr};
  std::atomic<KnownFiles*> known_{nullptr};

  struct Trashed {
    std::string original, inTrash;
  };
  std::mutex trashedMutex_;  // guards trashed_
  // What this run moved to the trash, by the identifier each file had; only kept in memory.
  std::unordered_map<std::string, Trashed> trashed_;
  // Sends "files_skipped" off the listing caller's thread; last, so it drains before the rest goes.
  SerialExecutor events_;
};

// A service over the system's launcher and pickers.
std::unique_ptr<FileService> NewFileService(ConfigProvider& config);

}  // namespace pictavo
