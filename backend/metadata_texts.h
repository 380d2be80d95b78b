#pragma once
// The metadata texts that details are read from, taken out of a picture or clip by walking its own
// structure (PNG chunks, JPEG segments, RIFF chunks, MP4 boxes) under a byte budget per file, so a
// hostile file costs a bounded amount of memory and time whatever it holds: at most
// kMaxPngChunksWalked steps and `budget` bytes read or inflated for texts. The format is the file's
// own signature, never its name.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace pictavo {

// Our record, an XMP packet that repeats it and a prompt of the longest kind fit many times over.
inline constexpr std::size_t kMetadataReadBudget = 4 * 1024 * 1024;

enum class MediaFormat { PNG, JPEG, WebP, MP4 };

// PNG: the 8-byte signature; JPEG: FF D8 FF; WebP: "RIFF", a size, "WEBP"; MP4: a first box "ftyp".
std::optional<MediaFormat> sniffMediaFormat(std::string_view head);

struct MetadataTexts {
  MediaFormat format = MediaFormat::PNG;
  // PNG: the texts under the wanted keywords; MP4: "comment", "description" and "synopsis" (the
  // names libavformat gives them). In file order.
  std::vector<std::pair<std::string, std::string>> texts;
  // JPEG and WebP: the XMP packet. (A PNG keeps its packet in a text, "XML:com.adobe.xmp".)
  std::optional<std::string> xmp;
  // Bytes read or inflated for texts, kept or not; never more than the budget.
  std::size_t bytesTaken = 0;
  // A text did not fit in what was left of the budget, and reading stopped there.
  bool budgetReached = false;
};

// Errors: the open or a read failure, a file that is not a regular file, "not a PNG, JPEG, WebP or
// MP4 file". A file damaged or cut short yields the texts found before the damage.
Result<MetadataTexts> readMetadataTexts(const std::string& path, std::span<const std::string_view> pngKeywords,
                                        std::size_t budget = kMetadataReadBudget);

// The budget one file's reading draws on.
class ReadBudget {
 public:
  explicit ReadBudget(std::size_t bytes) : left_(bytes) {}
  // Whether `bytes` more may be taken; once one request fails, every later one does.
  bool take(std::size_t bytes) {
    if (reached_ || bytes > left_) {
      reached_ = true;
      return false;
    }
    left_ -= bytes;
    taken_ += bytes;
    return true;
  }
  std::size_t taken() const { return taken_; }
  bool reached() const { return reached_; }

 private:
  std::size_t left_;
  std::size_t taken_ = 0;
  bool reached_ = false;
};

}  // namespace pictavo
