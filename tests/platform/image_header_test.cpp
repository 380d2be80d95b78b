#include "platform/image_header.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform/image.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using testing::TempDir;

std::string le16(unsigned v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(unsigned v) { return le16(v & 0xffff) + le16(v >> 16); }
std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(unsigned v) { return be16(v >> 16) + be16(v & 0xffff); }

std::string encoded(int width, int height, const char* kind) {
  std::string pixels(static_cast<std::size_t>(width) * height * 3, '\x80');
  auto image = Image::fromPixels(width, height, 3, pixels).value();
  std::string k = kind;
  return (k == "png" ? image.encodePNG() : k == "jpeg" ? image.encodeJPEG(80) : image.encodeWebPLossless()).value();
}

std::string bmp(unsigned infoSize, int width, int height) {
  std::string info = infoSize == 12 ? le32(12) + le16(static_cast<unsigned>(width)) + le16(static_cast<unsigned>(height)) + le16(1) + le16(24)
                                    : le32(infoSize) + le32(static_cast<unsigned>(width)) + le32(static_cast<unsigned>(height)) +
                                          le16(1) + le16(24) + std::string(infoSize - 16, '\0');
  return "BM" + le32(0) + le32(0) + le32(14 + static_cast<unsigned>(info.size())) + info;
}

std::string tiff(bool little, unsigned width, unsigned height) {
  auto u16 = little ? le16 : be16;
  auto u32 = little ? le32 : be32;
  std::string entries = u16(2) + u16(256) + u16(3) + u32(1) + u16(width) + u16(0) + u16(257) + u16(4) + u32(1) + u32(height);
  return std::string(little ? "II*\0" : "MM\0*", 4) + u32(8) + entries + u32(0);
}

TEST(ImageHeader, SizesTable) {
  TempDir dir;
  std::string jpeg = encoded(33, 17, "jpeg");
  // Metadata larger than the first read in front of the frame header.
  std::string bigExif = "\xff\xd8" + std::string("\xff\xe1") + be16(60000) + std::string(59998, 'e') + jpeg.substr(2);
  std::string vp8 = "RIFF" + le32(30) + "WEBPVP8 " + le32(18) + std::string("\x10\x02\x00", 3) + "\x9d\x01\x2a" + le16(321) + le16(123) + std::string(10, '\0');
  std::string vp8x = "RIFF" + le32(30) + "WEBPVP8X" + le32(10) + std::string(4, '\0') + std::string("\x3f\x01\x00\x1f\x00\x00", 6) + std::string(8, '\0');
  struct Case {
    std::string label, bytes, want;  // "format WxH" or the error
  } cases[] = {
      {"png", encoded(40, 30, "png"), "png 40x30"},
      {"jpeg", jpeg, "jpeg 33x17"},
      {"jpeg with large metadata", bigExif, "jpeg 33x17"},
      {"webp lossless", encoded(7, 9, "webp"), "webp 7x9"},
      {"webp lossy", vp8, "webp 321x123"},
      {"webp extended", vp8x, "webp 320x32"},
      {"gif", std::string("GIF87a", 6) + le16(300) + le16(200) + std::string(10, '\0'), "gif 300x200"},
      {"bmp", bmp(40, 64, 48), "bmp 64x48"},
      {"bmp stored top-down", bmp(40, 64, -48), "bmp 64x48"},
      {"bmp core header", bmp(12, 5, 6), "bmp 5x6"},
      {"tiff little-endian", tiff(true, 800, 600), "tiff 800x600"},
      {"tiff big-endian", tiff(false, 1024, 70000), "tiff 1024x70000"},
      {"text", "hello, world", "unknown image format"},
      {"empty", "", "unknown image format"},
      {"png cut short", encoded(4, 4, "png").substr(0, 20), "invalid PNG header"},
      {"png of zero width", encoded(4, 4, "png").substr(0, 16) + be32(0) + be32(4), "invalid PNG header"},
      {"jpeg without a frame", std::string("\xff\xd8\xff\xd9", 4), "invalid JPEG header"},
      {"jpeg cut in its metadata", bigExif.substr(0, 5000), "invalid JPEG header"},
      {"webp of unknown chunk", "RIFF" + le32(30) + "WEBPXXXX" + std::string(20, '\0'), "invalid WEBP header"},
  };
  for (const auto& c : cases) {
    dir.write("f", c.bytes);
    auto got = readImageHeader(dir.file("f"));
    std::string text = got ? std::string(imageFormatName(got->format)) + " " + std::to_string(got->width) + "x" + std::to_string(got->height)
                           : got.error().text();
    EXPECT_EQ(text, c.want) << c.label;
  }
  EXPECT_EQ(readImageHeader(dir.file("none")).error().text(), "open " + dir.file("none") + ": no such file or directory");
}

// The hand-written readers agree with libvips' own header readers on what the encoders write.
TEST(ImageHeader, AgreesWithTheDecoders) {
  TempDir dir;
  struct Case {
    std::string kind;
    ImageDecoder decoder;
  } cases[] = {{"png", ImageDecoder::PNG}, {"jpeg", ImageDecoder::JPEG}, {"webp", ImageDecoder::WebP}};
  for (const auto& c : cases) {
    for (auto [w, h] : {std::pair{1, 1}, std::pair{17, 3}, std::pair{640, 480}, std::pair{3, 2000}}) {
      std::string bytes = encoded(w, h, c.kind.c_str());
      dir.write("f", bytes);
      auto ours = readImageHeader(dir.file("f")).value();
      auto theirs = Image::readSize(bytes, c.decoder).value();
      EXPECT_EQ((ImageSize{ours.width, ours.height}), theirs) << c.kind << " " << w << "x" << h;
    }
  }
}

// A FIFO put where a picture was (between listing a folder and opening the file) must not hold
// the reader: an open that waits for a writer would wait for good.
TEST(ImageHeader, OtherThanARegularFileIsRefusedWithoutBlocking) {
  TempDir dir;
  std::string fifo = dir.file("a.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir.path(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    auto reading = std::async(std::launch::async, [&] { return readImageHeader(path); });
    if (reading.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
      // A writer that comes and goes lets the blocked reader on, so the test ends.
      ::close(::open(path.c_str(), O_WRONLY));
      ADD_FAILURE() << "reading the header blocked";
    }
    auto got = reading.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), path + " is not a regular file");
  }
}

}  // namespace
}  // namespace pictavo
