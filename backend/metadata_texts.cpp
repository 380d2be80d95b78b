#include "backend/metadata_texts.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "backend/mp4_reader.h"
#include "platform/png_chunks.h"
#include "platform/regular_file.h"

namespace pictavo {
namespace {

// Steps of a JPEG or RIFF walk; real files have a few dozen segments or chunks before the pixels.
constexpr std::size_t kMaxStepsWalked = std::size_t{1} << 16;
// The longest PNG keyword is 79 bytes, with its terminating NUL 80.
constexpr std::size_t kPngKeywordSpace = 80;
constexpr std::string_view kJpegXmpSignature{"http://ns.adobe.com/xap/1.0/\0", 29};

std::uint32_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8 | static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
std::uint32_t le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The zlib stream inflated, each piece drawn from the budget before it is kept; nothing when the
// stream is damaged or the budget runs out first.
std::optional<std::string> inflateWithin(std::string_view compressed, ReadBudget& budget) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char piece[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(piece);
    z.avail_out = sizeof piece;
    rc = inflate(&z, Z_NO_FLUSH);
    std::size_t made = sizeof piece - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    if (!budget.take(made)) {
      rc = Z_MEM_ERROR;
      break;
    }
    out.append(piece, made);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// A PNG text chunk's data: keyword, NUL, then (tEXt) the text, (zTXt) a method byte and the
// compressed text, or (iTXt) a compression flag, a method byte, a language tag, a translated
// keyword (each NUL-ended) and the text, compressed or not.
std::optional<std::string> pngChunkText(std::string_view type, std::string_view data, ReadBudget& budget) {
  std::size_t nul = data.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  std::string_view rest = data.substr(nul + 1);
  if (type == "tEXt") return std::string(rest);
  if (type == "zTXt") {
    if (rest.empty() || rest[0] != 0) return std::nullopt;
    return inflateWithin(rest.substr(1), budget);
  }
  if (rest.size() < 2) return std::nullopt;
  bool compressed = rest[0] != 0;
  if (compressed && rest[1] != 0) return std::nullopt;
  rest.remove_prefix(2);
  for (int field = 0; field < 2; ++field) {  // language tag, translated keyword
    std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
  if (!compressed) return std::string(rest);
  return inflateWithin(rest, budget);
}

Status readPngTexts(const RegularFile& file, std::span<const std::string_view> keywords, ReadBudget& budget,
                    MetadataTexts& out) {
  Status failed;
  PICTAVO_TRY(walkPngChunks(file, [&](const PngChunk& chunk) {
    if (!isPngTextChunk(chunk.typeName()) || chunk.length == 0) return true;
    auto head = file.read(chunk.dataOffset(), std::min<std::size_t>(chunk.length, kPngKeywordSpace));
    if (!head) {
      failed = std::unexpected(head.error());
      return false;
    }
    std::string_view keyword = std::string_view(*head).substr(0, head->find('\0'));
    if (keyword.size() == head->size() ||
        std::find(keywords.begin(), keywords.end(), keyword) == keywords.end())
      return true;
    // The data and its CRC; a chunk whose CRC fails is damaged, and passed over as libpng would.
    if (!budget.take(chunk.length)) return false;
    auto data = file.read(chunk.dataOffset(), std::size_t{chunk.length} + 4);
    if (!data) {
      failed = std::unexpected(data.error());
      return false;
    }
    std::string_view bytes(*data);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.type.data()), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), chunk.length);
    if (crc != be32(bytes, chunk.length)) return true;
    auto text = pngChunkText(chunk.typeName(), bytes.substr(0, chunk.length), budget);
    if (budget.reached()) return false;
    if (text) out.texts.emplace_back(keyword, std::move(*text));
    return true;
  }));
  return failed;
}

// Walks the segments after SOI up to the image data and takes the first XMP packet (APP1).
Status readJpegXmp(const RegularFile& file, ReadBudget& budget, MetadataTexts& out) {
  std::uint64_t at = 2;
  for (std::size_t steps = 0; steps < kMaxStepsWalked && at + 4 <= file.size(); ++steps) {
    PICTAVO_TRY_ASSIGN(std::string marker, file.read(at, 4));
    if (static_cast<unsigned char>(marker[0]) != 0xff) return {};  // not a marker: damage
    auto code = static_cast<unsigned char>(marker[1]);
    if (code == 0xff) {  // fill byte
      at += 1;
      continue;
    }
    if (code == 0x01 || (code >= 0xd0 && code <= 0xd8)) {  // markers without a segment
      at += 2;
      continue;
    }
    if (code == 0xd9 || code == 0xda) return {};  // end of image, or the image data
    std::uint32_t length = be16(marker, 2);
    if (length < 2 || at + 2 + length > file.size()) return {};
    std::uint32_t payload = length - 2;
    if (code == 0xe1 && payload >= kJpegXmpSignature.size()) {
      PICTAVO_TRY_ASSIGN(std::string signature, file.read(at + 4, kJpegXmpSignature.size()));
      if (signature == kJpegXmpSignature) {
        std::size_t size = payload - kJpegXmpSignature.size();
        if (!budget.take(size)) return {};
        PICTAVO_TRY_ASSIGN(std::string packet, file.read(at + 4 + kJpegXmpSignature.size(), size));
        out.xmp = std::move(packet);
        return {};
      }
    }
    at += 2 + length;
  }
  return {};
}

// Walks the RIFF chunks (each padded to an even size) and takes the "XMP " chunk.
Status readWebPXmp(const RegularFile& file, ReadBudget& budget, MetadataTexts& out) {
  PICTAVO_TRY_ASSIGN(std::string riff, file.read(0, 12));
  std::uint64_t end = std::min<std::uint64_t>(file.size(), std::uint64_t{8} + le32(riff, 4));
  std::uint64_t at = 12;
  for (std::size_t steps = 0; steps < kMaxStepsWalked && at + 8 <= end; ++steps) {
    PICTAVO_TRY_ASSIGN(std::string header, file.read(at, 8));
    std::uint64_t size = le32(header, 4);
    if (size > end - at - 8) return {};
    if (header.compare(0, 4, "XMP ") == 0) {
      if (!budget.take(size)) return {};
      PICTAVO_TRY_ASSIGN(std::string packet, file.read(at + 8, size));
      out.xmp = std::move(packet);
      return {};
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace

std::optional<MediaFormat> sniffMediaFormat(std::string_view head) {
  if (head.starts_with(kPngSignature)) return MediaFormat::PNG;
  if (head.starts_with("\xff\xd8\xff")) return MediaFormat::JPEG;
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return MediaFormat::WebP;
  if (head.size() >= 8 && head.substr(4, 4) == "ftyp") return MediaFormat::MP4;
  return std::nullopt;
}

Result<MetadataTexts> readMetadataTexts(const std::string& path, std::span<const std::string_view> pngKeywords,
                                        std::size_t budget) {
  PICTAVO_TRY_ASSIGN(RegularFile file, RegularFile::open(path));
  PICTAVO_TRY_ASSIGN(std::string head, file.readUpTo(0, 12));
  auto format = sniffMediaFormat(head);
  if (!format) return fail("not a PNG, JPEG, WebP or MP4 file");
  MetadataTexts out;
  out.format = *format;
  ReadBudget within(budget);
  switch (*format) {
    case MediaFormat::PNG: PICTAVO_TRY(readPngTexts(file, pngKeywords, within, out)); break;
    case MediaFormat::JPEG: PICTAVO_TRY(readJpegXmp(file, within, out)); break;
    case MediaFormat::WebP: PICTAVO_TRY(readWebPXmp(file, within, out)); break;
    case MediaFormat::MP4: {
      PICTAVO_TRY_ASSIGN(out.texts, readMovieTexts(path, within));
      break;
    }
  }
  out.bytesTaken = within.taken();
  out.budgetReached = within.reached();
  return out;
}

}  // namespace pictavo
