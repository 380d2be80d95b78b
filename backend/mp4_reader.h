#pragma once
// The picture size that an MP4 (ISO base media) file declares in its first track header.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/metadata_texts.h"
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

// The movie's free texts under the names libavformat gives them: "comment" (©cmt), "description"
// (desc, ©des) and "synopsis" (ldes), from the item list of the movie's user data
// (moov/udta/meta/ilst, each item's "data" box of UTF-8 text) and from QuickTime-style user data
// strings (moov/udta/©cmt). Only the first movie box is read, and only those boxes on the way to
// the texts: track tables are stepped over. Each text is taken whole while `budget` allows; the
// first that does not fit ends the walk, as does a damaged box (the texts found before it stay).
// Errors: the open or a read failure, a file that is not a regular file.
Result<std::vector<std::pair<std::string, std::string>>> readMovieTexts(const std::string& path, ReadBudget& budget);

}  // namespace pictavo
