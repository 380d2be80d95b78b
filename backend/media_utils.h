#pragma once
// Media as data URIs: validation of local paths, reading files into data URIs, parsing data URIs,
// saving their bytes, and the extension / content-type tables.
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace pictavo {

struct DecodedDataURI {
  std::string contentType;
  std::string bytes;
};

Status ValidateImagePath(const std::string& path);
Status ValidateVideoPath(const std::string& path);
Result<std::string> LoadImageAsDataURI(const std::string& path);
Result<std::string> LoadVideoAsDataURI(const std::string& path);
Result<DecodedDataURI> ParseDataURI(const std::string& dataURI);
// The rule the two savers below apply to a result's base name ("invalid file name: ..."): it must
// name a file directly inside the output folder.
Status CheckResultBaseName(const std::string& baseName);
// Writes the decoded bytes to "<outputDir>/<baseName>.<ext>" and returns that path. The file is
// replaced atomically, so no partly written result ever carries the final name.
Result<std::string> SaveImageFromDataURI(const std::string& dataURI, const std::string& outputDir,
                                         const std::string& baseName);
Result<std::string> SaveVideoFromDataURI(const std::string& dataURI, const std::string& outputDir,
                                         const std::string& baseName);
// "<outputDir>/<baseName>.<ext>", the path a result is saved under, once the name is checked to stay
// inside the folder; the folder is made when missing.
Result<std::string> PrepareResultPath(const std::string& outputDir, const std::string& baseName, const std::string& ext);
// Puts the finished result `bytes` ("image", "video": `kind`) at `path` atomically.
Status SaveResultBytes(std::string_view bytes, const std::string& path, const char* kind);

// A result's bytes in a hidden file of their own beside the file `target` they are meant for, for
// work that reads from a file; removed when dropped. A kill leaves it behind as
// isAtomicTemporaryName describes it, which no listing shows.
class TemporaryResultFile {
 public:
  static Result<TemporaryResultFile> write(const std::string& target, std::string_view bytes);
  TemporaryResultFile(TemporaryResultFile&& other) noexcept;
  TemporaryResultFile& operator=(TemporaryResultFile&&) = delete;
  ~TemporaryResultFile();
  const std::string& path() const { return path_; }

 private:
  explicit TemporaryResultFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Writes the decoded bytes to a new "upload-<random>.<ext>" file in the temporary folder, created
// exclusively and readable by the owner only. The caller deletes it.
Result<std::string> saveDataURIToTemp(const std::string& dataURI);

class UploadService;
// What a request carries for one media value: a "file:" reference unchanged, a local file or data
// URI uploaded to the storage service when `upload` is configured, else the media inline.
Result<std::string> PrepareMediaForAPI(const std::string& media, UploadService* upload);

std::string GetImageContentType(const std::string& ext);
std::string GetContentTypeFromExtension(const std::string& ext);
std::string GetVideoContentType(const std::string& ext);
std::string GetExtensionFromContentType(const std::string& contentType);
std::string GetExtensionFromVideoContentType(const std::string& contentType);

}  // namespace pictavo
