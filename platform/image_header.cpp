#include "platform/image_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/files.h"
#include "platform/regular_file.h"

namespace pictavo {
namespace {

constexpr std::size_t kHeadSize = 4096;

// The file's first bytes in memory, and reads further on when a header lies beyond them.
class HeaderSource {
 public:
  HeaderSource(int fd, std::string head) : fd_(fd), head_(std::move(head)) {}
  std::string_view head() const { return head_; }
  // Exactly `count` bytes at `offset`, or nothing when the file ends first or cannot be read.
  std::optional<std::string> read(std::uint64_t offset, std::size_t count) const {
    if (offset + count <= head_.size()) return head_.substr(offset, count);
    if (head_.size() < kHeadSize) return std::nullopt;  // the whole file is already in memory
    std::string out(count, '\0');
    std::size_t done = 0;
    while (done < count) {
      ssize_t n = ::pread(fd_, out.data() + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return out;
  }

 private:
  int fd_;
  std::string head_;
};

std::uint32_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8 | static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 | static_cast<unsigned char>(b[at]);
}
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16;
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

Result<ImageHeader> invalid(ImageFormat format) {
  std::string name = imageFormatName(format);
  for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
  return fail("invalid " + name + " header");
}

Result<ImageHeader> sized(ImageFormat format, std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return invalid(format);
  return ImageHeader{format, static_cast<int>(width), static_cast<int>(height)};
}

Result<ImageHeader> readPNG(std::string_view h) {
  // Signature, then the IHDR chunk: length 13, type, width, height (big-endian).
  if (h.size() < 24 || be32(h, 8) != 13 || h.substr(12, 4) != "IHDR") return invalid(ImageFormat::PNG);
  return sized(ImageFormat::PNG, be32(h, 16), be32(h, 20));
}

Result<ImageHeader> readGIF(std::string_view h) {
  // The logical screen, which every frame is drawn on.
  if (h.size() < 10) return invalid(ImageFormat::GIF);
  return sized(ImageFormat::GIF, le16(h, 6), le16(h, 8));
}

Result<ImageHeader> readBMP(std::string_view h) {
  if (h.size() < 26) return invalid(ImageFormat::BMP);
  std::uint32_t infoSize = le32(h, 14);
  if (infoSize == 12) return sized(ImageFormat::BMP, le16(h, 18), le16(h, 20));  // OS/2 core header
  if (infoSize < 40) return invalid(ImageFormat::BMP);
  // A negative height marks rows stored top-down.
  auto height = static_cast<std::int32_t>(le32(h, 22));
  return sized(ImageFormat::BMP, static_cast<std::int32_t>(le32(h, 18)), std::llabs(static_cast<long long>(height)));
}

Result<ImageHeader> readWebP(std::string_view h) {
  if (h.size() < 30) return invalid(ImageFormat::WebP);
  std::string_view chunk = h.substr(12, 4);
  if (chunk == "VP8 ") {
    // Frame tag (3 bytes, bit 0 clear on a key frame), start code, 14-bit width and height.
    if ((static_cast<unsigned char>(h[20]) & 1) != 0 || h.substr(23, 3) != "\x9d\x01\x2a") return invalid(ImageFormat::WebP);
    return sized(ImageFormat::WebP, le16(h, 26) & 0x3fff, le16(h, 28) & 0x3fff);
  }
  if (chunk == "VP8L") {
    // Signature byte, then width - 1 and height - 1 in 14 bits each.
    if (static_cast<unsigned char>(h[20]) != 0x2f) return invalid(ImageFormat::WebP);
    std::uint32_t bits = le32(h, 21);
    return sized(ImageFormat::WebP, (bits & 0x3fff) + 1, (bits >> 14 & 0x3fff) + 1);
  }
  if (chunk == "VP8X") return sized(ImageFormat::WebP, le24(h, 24) + 1, le24(h, 27) + 1);  // the canvas
  return invalid(ImageFormat::WebP);
}

bool isStartOfFrame(unsigned char marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

Result<ImageHeader> readJPEG(const HeaderSource& source) {
  // Walk the segments after SOI until a start-of-frame; each segment says its own length, so large
  // metadata (EXIF, ICC profiles) is stepped over without being read.
  std::uint64_t at = 2;
  for (int segments = 0; segments < 10000; ++segments) {
    auto marker = source.read(at, 2);
    if (!marker) return invalid(ImageFormat::JPEG);
    if (static_cast<unsigned char>((*marker)[0]) != 0xff) {  // stray byte before a marker
      ++at;
      continue;
    }
    auto code = static_cast<unsigned char>((*marker)[1]);
    if (code == 0xff || code == 0x00 || code == 0x01 || code == 0xd8 || (code >= 0xd0 && code <= 0xd7)) {
      at += code == 0xff ? 1 : 2;  // fill byte, or a marker without a segment
      continue;
    }
    if (code == 0xd9 || code == 0xda) return invalid(ImageFormat::JPEG);  // image data before any frame header
    auto length = source.read(at + 2, 2);
    if (!length || be16(*length, 0) < 2) return invalid(ImageFormat::JPEG);
    if (isStartOfFrame(code)) {
      auto frame = source.read(at + 4, 5);  // precision, height, width
      if (!frame) return invalid(ImageFormat::JPEG);
      return sized(ImageFormat::JPEG, be16(*frame, 3), be16(*frame, 1));
    }
    at += 2 + be16(*length, 0);
  }
  return invalid(ImageFormat::JPEG);
}

Result<ImageHeader> readTIFF(const HeaderSource& source) {
  std::string_view h = source.head();
  bool little = h[0] == 'I';
  auto u16 = [&](std::string_view b, std::size_t at) { return little ? le16(b, at) : be16(b, at); };
  auto u32 = [&](std::string_view b, std::size_t at) { return little ? le32(b, at) : be32(b, at); };
  // The first image file directory: a count, then 12-byte entries (tag, type, count, value).
  std::uint32_t ifd = u32(h, 4);
  auto count = source.read(ifd, 2);
  if (!count) return invalid(ImageFormat::TIFF);
  auto entries = source.read(ifd + 2, std::size_t{12} * u16(*count, 0));
  if (!entries) return invalid(ImageFormat::TIFF);
  std::int64_t width = 0, height = 0;
  for (std::size_t e = 0; e + 12 <= entries->size(); e += 12) {
    std::uint32_t tag = u16(*entries, e), type = u16(*entries, e + 2);
    std::int64_t value = type == 3 ? u16(*entries, e + 8) : type == 4 ? u32(*entries, e + 8) : -1;
    if (tag == 256) width = value;
    if (tag == 257) height = value;
  }
  return sized(ImageFormat::TIFF, width, height);
}

}  // namespace

const char* imageFormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::JPEG: return "jpeg";
    case ImageFormat::PNG: return "png";
    case ImageFormat::GIF: return "gif";
    case ImageFormat::BMP: return "bmp";
    case ImageFormat::TIFF: return "tiff";
    case ImageFormat::WebP: return "webp";
  }
  return "image";
}

std::optional<ImageFormat> sniffImageFormat(std::string_view h) {
  if (h.starts_with("\xff\xd8")) return ImageFormat::JPEG;
  if (h.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return ImageFormat::PNG;
  if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) return ImageFormat::GIF;
  // The four reserved bytes after the file size are zero in every bitmap writer's output.
  if (h.size() >= 10 && h.starts_with("BM") && h.substr(6, 4) == std::string_view("\0\0\0\0", 4)) return ImageFormat::BMP;
  if (h.size() >= 8 && (h.starts_with(std::string_view("II*\0", 4)) || h.starts_with(std::string_view("MM\0*", 4))))
    return ImageFormat::TIFF;
  if (h.size() >= 16 && h.starts_with("RIFF") && h.substr(8, 4) == "WEBP") return ImageFormat::WebP;
  return std::nullopt;
}

Result<ImageHeader> readImageHeader(const std::string& path) {
  PICTAVO_TRY_ASSIGN(RegularFile file, RegularFile::open(path));
  PICTAVO_TRY_ASSIGN(std::string head, file.readUpTo(0, kHeadSize));

  auto format = sniffImageFormat(head);
  if (!format) return fail("unknown image format");
  HeaderSource source(file.fd(), std::move(head));
  switch (*format) {
    case ImageFormat::JPEG: return readJPEG(source);
    case ImageFormat::PNG: return readPNG(source.head());
    case ImageFormat::GIF: return readGIF(source.head());
    case ImageFormat::BMP: return readBMP(source.head());
    case ImageFormat::TIFF: return readTIFF(source);
    case ImageFormat::WebP: return readWebP(source.head());
  }
  return fail("unknown image format");
}

}  // namespace pictavo
