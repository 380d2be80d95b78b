#pragma once
// One file of the output folder as the media library lists it.
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace pictavo {

struct MediaFile {
  std::string ID;  // modification time in hex Unix seconds, "_", file name
  std::string Filename;
  std::string Path;
  std::int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime;
  std::string Extension;  // lower case, no dot
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::string MediaType;  // "image" or "video"
};

// The record as the interface receives it, members in field order; "mod_time" is RFC 3339 with
// fractional seconds and the local offset.
void to_json(nlohmann::ordered_json& j, const MediaFile& v);

// What can list the media library; the media library service implements it.
class MediaCatalog {
 public:
  virtual ~MediaCatalog() = default;
  virtual Result<std::vector<MediaFile>> GetMedia() = 0;
};

// Pixel sizes already known for files of the output folder, so that a listing need not read every
// file's header again. Called from any thread.
class KnownDimensions {
 public:
  virtual ~KnownDimensions() = default;
  // The pixel size recorded for this file when its size and modification time still match.
  virtual std::optional<std::pair<std::int64_t, std::int64_t>> dimensionsOf(const std::string& path, std::int64_t size,
                                                                            std::int64_t modifiedUnixNanos) = 0;
};

}  // namespace pictavo
