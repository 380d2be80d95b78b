#pragma once
// One file of the output folder as the media library lists it.
#include <chrono>
#include <cstdint>
#include <memory>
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

// What a cache of the output folder knows of its files, so that a listing need not stat or read
// every file again. Called from any thread.
class KnownFiles {
 public:
  struct Record {
    std::int64_t size = 0;
    std::int64_t modifiedUnixNanos = 0;
    std::int64_t width = 0, height = 0;
    // A symbolic link, or a file with other names: changes made through another name go unseen.
    bool linked = false;
  };
  struct Lookup {
    // Null when the file is unknown; valid until the view's next look-up.
    const Record* record = nullptr;
    // The file is as recorded now: the folder is watched and no change to it waits to be taken in.
    bool current = false;
  };
  // What is known of one folder, held steady while the view lives: keep it for one listing.
  class FolderView {
   public:
    virtual ~FolderView() = default;
    virtual Lookup find(const std::string& name) const = 0;
  };
  virtual ~KnownFiles() = default;
  // The folder as the listing names it (absolute, "" for the root).
  virtual std::unique_ptr<FolderView> view(const std::string& folder) = 0;
};

}  // namespace pictavo
