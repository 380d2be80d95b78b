/*
 * Finds PNG chunks from their 12-byte framing alone. walkPngChunks reads headers from a
 * RegularFile and reports each chunk to a visitor; pngWithoutTexts scans bytes in memory and
 * copies everything except text chunks. Both stop at IEND, at a damaged length, or at
 * kMaxPngChunksWalked chunks.
 */
#include "platform/png_chunks.h"

namespace pictavo {

bool isPngTextChunk(std::string_view type) { return type == "tEXt" || type == "zTXt" || type == "iTXt"; }

Status walkPngChunks(const RegularFile& file, const std::function<bool(const PngChunk&)>& visit) {
  PICTAVO_TRY_ASSIGN(std::string signature, file.readUpTo(0, kPngSignature.size()));
  if (signature != kPngSignature) return fail("not a PNG file");
  std::uint64_t at = kPngSignature.size();
  // Twelve bytes is the smallest chunk (length, type and CRC with no data); fewer remaining means
  // there are no more chunks.
  for (std::size_t walked = 0; at + 12 <= file.size(); ++walked) {
    if (walked == kMaxPngChunksWalked) return fail("too many PNG chunks");
    PICTAVO_TRY_ASSIGN(std::string header, file.read(at, 8));
    PngChunk chunk;
    for (int i = 0; i < 4; ++i)
      chunk.length = chunk.length << 8 | static_cast<unsigned char>(header[static_cast<std::size_t>(i)]);
    header.copy(chunk.type.data(), 4, 4);
    chunk.offset = at;
    // Lengths are 31-bit; a larger one is damage, as is a chunk that runs past the file.
    if (chunk.length > 0x7fffffffU || chunk.end() > file.size()) break;
    if (!visit(chunk) || chunk.typeName() == "IEND") break;
    at = chunk.end();
  }
  return {};
}

std::optional<std::string> pngWithoutTexts(std::string_view bytes) {
  if (!bytes.starts_with(kPngSignature)) return std::nullopt;
  std::optional<std::string> out;
  std::size_t at = kPngSignature.size(), kept = 0;  // bytes before `kept` are copied, or left out
  for (std::size_t walked = 0; walked < kMaxPngChunksWalked && bytes.size() - at >= 12; ++walked) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(bytes[at + i]);
    std::string_view type = bytes.substr(at + 4, 4);
    // Comparing against bytes.size() - at - 12, rather than computing at + 12 + length, keeps this
    // check free of overflow. The loop condition already guarantees at least 12 bytes remain.
    if (length > 0x7fffffffU || length > bytes.size() - at - 12) break;
    std::size_t end = at + 12 + length;
    if (isPngTextChunk(type)) {
      if (!out) out.emplace();
      // kept starts at 0, so the first copy includes the signature. Each copy takes the bytes
      // since the last removed chunk, then moves kept past this one.
      out->append(bytes.substr(kept, at - kept));
      kept = end;
    }
    if (type == "IEND") break;
    at = end;
  }
  // Everything after the last text chunk is copied whole, including any damaged or unwalked tail.
  if (out) out->append(bytes.substr(kept));
  return out;
}

}  // namespace pictavo
