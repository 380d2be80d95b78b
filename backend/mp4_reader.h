#pragma once
// The picture size that an MP4 (ISO base media) file declares in its first track header.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"

namespace pictavo {

struct VideoSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const VideoSize&) const = default;
};

// Walks the boxes in file order, depth first, opening only "moov", "trak" and "mdia", and stops at
// the first "tkhd" (versions 0 and 1): its width and height are 16.16 fixed point, of which the
// integer part is taken. The first track decides, whatever its kind: an audio track declares 0 by 0.
// nullopt when the walk ends without a track header. Errors: the open or a read failure, a box that
// is cut short or runs past its parent, a track header of another version or too short for its own.
Result<std::optional<VideoSize>> readFirstTrackSize(const std::string& path);

// Whether the file's top-level boxes fill it exactly and include the movie box: a file cut short
// while it was written fails ("box mdat runs past its container").
Status checkBoxesWhole(const std::string& path);

}  // namespace pictavo
