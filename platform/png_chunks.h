#pragma once
// The chunks of a PNG file, found by their headers alone: each chunk says its own length, so the
// walk steps over image data and texts without reading or inflating them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/regular_file.h"

namespace pictavo {

inline constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// A 64 MiB picture stored in libpng's 8 KiB data chunks has 8192 of them; a file with far more
// chunks than that is not a picture, and the walk's time stays bounded.
inline constexpr std::size_t kMaxPngChunksWalked = std::size_t{1} << 17;

struct PngChunk {
  std::array<char, 4> type{};
  std::uint64_t offset = 0;  // of the chunk's length field: data starts 8 bytes later
  std::uint32_t length = 0;  // of its data; the chunk takes 12 bytes more (length, type, CRC)

  std::string_view typeName() const { return {type.data(), type.size()}; }
  std::uint64_t dataOffset() const { return offset + 8; }
  std::uint64_t end() const { return offset + 12 + length; }
};

// tEXt, zTXt and iTXt: the chunks that hold texts.
bool isPngTextChunk(std::string_view type);

// Calls `visit` with each chunk in file order until it returns false, IEND has been visited, or the
// next chunk would run past the end of the file (a file cut short keeps the chunks before the cut).
// Errors: a read failure, "not a PNG file", "too many PNG chunks".
Status walkPngChunks(const RegularFile& file, const std::function<bool(const PngChunk&)>& visit);

// The PNG `bytes` without its text chunks, every other byte kept in order (a damaged or cut tail
// too, for the decoder to find); nothing when there is no text chunk to leave out or `bytes` is no
// PNG.
std::optional<std::string> pngWithoutTexts(std::string_view bytes);

}  // namespace pictavo
