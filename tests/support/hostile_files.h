#pragma once
// Files made to hurt their readers, as tests and the fuzz corpus keep them.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace pictavo::testing {

// 125 bytes: an MP4 "ftyp" box, then a box whose header is a JPEG marker, then a data box of an
// item list. Named .jpg, .png or .webp it once made a metadata library spin for good, taking
// more memory all the time.
inline std::string stallingFile() {
  static constexpr unsigned char kBytes[] = {
      0x20, 0x00, 0x00, 0x00, 0x66, 0x74, 0x79, 0x70, 0x69, 0x73, 0x6f, 0x6d, 0x00, 0x00, 0x02, 0x00, 0x69, 0x73,
      0x6f, 0x6d, 0x69, 0x73, 0x6f, 0x2f, 0x74, 0x6d, 0x70, 0x2f, 0x70, 0x69, 0x63, 0x31, 0x00, 0x00, 0x00, 0x08,
      0x66, 0x72, 0x65, 0x65, 0x00, 0xff, 0xd8, 0xff, 0xe1, 0x09, 0xd2, 0xff, 0x69, 0x48, 0x00, 0x73, 0x74, 0x00,
      0x00, 0x39, 0x00, 0x2e, 0x34, 0x6c, 0x00, 0x00, 0x70, 0x69, 0x24, 0x65, 0x73, 0x00, 0x00, 0x00, 0x2c, 0x64,
      0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7b, 0x22, 0x70, 0x72, 0x6f, 0x6d, 0x70, 0x74, 0x22, 0x3a, 0x22,
      0x61, 0x20, 0x63, 0x6c, 0x69, 0x70, 0x22, 0x2c, 0x22, 0x73, 0x65, 0x65, 0x64, 0x22, 0x3a, 0x2f, 0x7d};
  return {reinterpret_cast<const char*>(kBytes), sizeof kBytes};
}

inline std::string pngChunk(std::string_view type, std::string_view data) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return be32(static_cast<std::uint32_t>(data.size())) + std::string(type) + std::string(data) + be32(static_cast<std::uint32_t>(crc));
}

// A zTXt chunk under `keyword` whose text inflates to `inflated` bytes of one letter.
inline std::string compressedTextChunk(std::string_view keyword, std::size_t inflated) {
  std::string text(inflated, 'a');
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), 9);
  packed.resize(size);
  return pngChunk("zTXt", std::string(keyword) + std::string(1, '\0') + std::string(1, '\0') + packed);
}

// The PNG `png` with `count` compressed texts of `inflated` bytes each put after its header chunk:
// a few hundred KiB that inflate to gigabytes for a reader that keeps every text.
inline std::string withCompressedTexts(const std::string& png, int count, std::size_t inflated,
                                       std::string_view keyword = "parameters") {
  std::string chunk = compressedTextChunk(keyword, inflated);
  std::string out = png.substr(0, 33);  // signature and IHDR
  for (int i = 0; i < count; ++i) out += chunk;
  return out + png.substr(33);
}

}  // namespace pictavo::testing
