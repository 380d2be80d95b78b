#pragma once
// One file of the output folder as the media library lists it.
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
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

}  // namespace pictavo
