#pragma once
// Media as data URIs: validation of local paths, reading files into data URIs, parsing data URIs,
// saving their bytes, and the extension / content-type tables.
#include <string>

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
