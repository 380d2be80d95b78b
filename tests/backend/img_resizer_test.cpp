/*
 * Tests ImageResizer, which rewrites image files in place by cropping them to 16:9 or 9:16 and
 * resizing them to a target height. It also tests the in-memory ShapeImage path and the Image
 * layer's flattening of alpha onto white. Helpers build pixel buffers in which each pixel encodes
 * its own coordinates, encode them by file extension and write them into a TempDir, so a crop can
 * be checked by reading its corner pixels back. Cases check result dimensions and the log lines
 * caught by LogCapture, and that skipped or failed operations leave both bytes and modification
 * time unchanged. They also cover decoder choice by extension, PNG transparency and permissions,
 * lossless WebP rewrites, a WebP with unreadable alpha, and threads sharing one resizer.
 */
#include "backend/img_resizer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips8>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/image.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Every pixel names its own position: x = R | (G & 15) << 8, y = B | (G >> 4) << 8 (both below 4096),
// so a crop can be checked by reading its corners.
std::string positionPixels(int width, int height, int bands) {
  std::string pixels;
  // The size is known in advance (width × height × bands), so one allocation serves the whole
  // image.
  pixels.reserve(static_cast<std::size_t>(width) * height * bands);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixels += static_cast<char>(x & 255);
      // The second byte holds x's high bits in its low nibble and y's high bits in its high
      // nibble. For example, x = 1931 gives R = 139 and G's low nibble 7, and 7 × 256 + 139 =
      // 1931. Both coordinates must stay below 4096 or the nibbles overflow into each other.
      pixels += static_cast<char>((x >> 8) | (y >> 8) << 4);
      pixels += static_cast<char>(y & 255);
      // A four-band image gets an opaque alpha; positions are read from the first three bands
      // only.
      if (bands == 4) pixels += static_cast<char>(255);
    }
  }
  return pixels;
}

struct Position {
  int x, y;
  bool operator==(const Position&) const = default;
};

Position positionAt(const std::string& pixels, int width, int bands, int x, int y) {
  auto at = [&](int band) {
    return static_cast<unsigned char>(pixels[(static_cast<std::size_t>(y) * width + x) * bands + band]);
  };
  // Reverses positionPixels: R plus G's low nibble × 256 gives x, and B plus G's high nibble × 256
  // gives y.
  return {at(0) | (at(1) & 15) << 8, at(2) | (at(1) >> 4) << 8};
}

std::string encodeAs(const Image& image, const std::string& ext) {
  // PNG and lossless WebP keep the position pixels exact. Every other extension becomes JPEG at
  // quality 90, which is lossy, so exact position checks are only made on PNG and WebP.
  Result<std::string> bytes = ext == ".png"    ? image.encodePNG()
                              : ext == ".webp" ? image.encodeWebPLossless()
                                               : image.encodeJPEG(90);
  // Throwing lets a helper that returns a value report an encoder failure, which gtest records as
  // an uncaught exception in the test.
  if (!bytes) throw std::runtime_error(bytes.error().text());
  return *bytes;
}

ImageDecoder decoderFor(const std::string& path) {
  // The match is case-sensitive, so ".JPEG" and any unknown extension fall through to the JPEG
  // decoder.
  if (path.ends_with(".png")) return ImageDecoder::PNG;
  if (path.ends_with(".webp")) return ImageDecoder::WebP;
  return ImageDecoder::JPEG;
}

void writeImage(const TempDir& dir, const std::string& name, const std::string& pixels, int width, int height,
                int bands = 3) {
  auto image = Image::fromPixels(width, height, bands, pixels);
  ASSERT_TRUE(image) << image.error().text();
  // The extension is taken from the last dot and includes it, matching what encodeAs compares
  // against.
  dir.write(name, encodeAs(*image, name.substr(name.rfind('.'))));
}

void writeImage(const TempDir& dir, const std::string& name, int width, int height) {
  writeImage(dir, name, positionPixels(width, height, 3), width, height);
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Image readImage(const std::string& path, ImageDecoder decoder) {
  std::string bytes = readBytes(path);
  auto image = Image::decode(bytes, decoder);
  if (!image) throw std::runtime_error(image.error().text());
  return *image;
}

Image readImage(const std::string& path) { return readImage(path, decoderFor(path)); }

timespec modifiedAt(const std::string& path) {
  // The stat result is not checked; on failure the zero-initialised struct yields a zero time.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Nanosecond modification time lets the "untouched" checks catch a rewrite made within the same
  // second.
  return st.st_mtim;
}

bool sameTime(timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

TEST(ImageResizer, NewImageResizerUsesQuality90) { EXPECT_EQ(NewImageResizer().JPEGQuality, 90); }

// Crops are checked on PNG files, which keep the position pixels exact.
TEST(ImageResizer, CropCases) {
  // These worked cases pin the crop rules. 1931×1080 keeps height 1080 and width 1920; the 11
  // surplus columns split as 5 left and 6 right, so the odd column goes to the right. 1921 and
  // 1923 are close enough to count as 16:9 and are skipped. A 1000×1000 portrait crop keeps 562
  // columns (1000 × 9 ÷ 16 = 562.5, truncated) and removes 219 from each side.
  struct Case {
    int width, height;
    bool portrait;
    int wantWidth, wantHeight, left, top;  // left/top: surplus removed before the kept rectangle
    std::string log;                       // "%s" stands for the path
  } cases[] = {
      {1920, 1080, false, 1920, 1080, 0, 0, "Image already has 16:9 aspect ratio (1920x1080), skipping crop"},
      {1921, 1080, false, 1921, 1080, 0, 0, "Image already has 16:9 aspect ratio (1921x1080), skipping crop"},
      {1923, 1080, false, 1923, 1080, 0, 0, "Image already has 16:9 aspect ratio (1923x1080), skipping crop"},
      {1931, 1080, false, 1920, 1080, 5, 0,
       "Cropping image from 1931x1080 to 1920x1080 (16:9 aspect ratio), removing 5px from left and 6px from right: %s"},
      {1024, 1024, false, 1024, 576, 0, 224,
       "Cropping image from 1024x1024 to 1024x576 (16:9 aspect ratio), removing 224px from top and 224px from bottom: %s"},
      {1024, 1024, true, 576, 1024, 224, 0,
       "Cropping image from 1024x1024 to 576x1024 (9:16 aspect ratio), removing 224px from left and 224px from right: %s"},
      {1080, 1920, true, 1080, 1920, 0, 0, "Image already has 9:16 aspect ratio (1080x1920), skipping crop"},
      {1000, 1000, true, 562, 1000, 219, 0,
       "Cropping image from 1000x1000 to 562x1000 (9:16 aspect ratio), removing 219px from left and 219px from right: %s"},
      // Odd surplus: the extra row goes to the bottom.
      {600, 1201, true, 600, 1066, 0, 67,
       "Cropping image from 600x1201 to 600x1066 (9:16 aspect ratio), removing 67px from top and 68px from bottom: %s"},
  };
  ImageResizer resizer = NewImageResizer();
  for (const auto& c : cases) {
    SCOPED_TRACE(format("%dx%d portrait=%v", c.width, c.height, c.portrait));
    TempDir dir;
    writeImage(dir, "result.png", c.width, c.height);
    std::string path = dir.file("result.png");
    std::string before = dir.read("result.png");
    timespec modified = modifiedAt(path);
    LogCapture log;

    auto got = c.portrait ? resizer.CropTo916(path) : resizer.CropTo169(path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, path);
    // A line ending in "%s" has the file path filled in; the "already" lines carry no path.
    EXPECT_TRUE(log.contains(c.log.ends_with("%s") ? format(c.log, path) : c.log)) << ::testing::PrintToString(log.lines());

    // A skipped crop must leave the bytes and the modification time untouched, showing the file
    // was never rewritten.
    bool untouched = c.wantWidth == c.width && c.wantHeight == c.height;
    if (untouched) {
      EXPECT_EQ(dir.read("result.png"), before);
      EXPECT_TRUE(sameTime(modifiedAt(path), modified));
      continue;
    }
    EXPECT_TRUE(log.contains(format("Successfully cropped image to %s: %s", c.portrait ? "9:16" : "16:9", path)));
    Image cropped = readImage(path);
    ASSERT_EQ((ImageDimensions{cropped.width(), cropped.height()}), (ImageDimensions{c.wantWidth, c.wantHeight}));
    std::string pixels = *cropped.pixels();
    // The top-left pixel must name the first kept column and row, and the bottom-right must name
    // that offset plus the kept size minus one. Together they show the kept rectangle was neither
    // shifted nor scaled.
    EXPECT_EQ(positionAt(pixels, c.wantWidth, 3, 0, 0), (Position{c.left, c.top}));
    EXPECT_EQ(positionAt(pixels, c.wantWidth, 3, c.wantWidth - 1, c.wantHeight - 1),
              (Position{c.left + c.wantWidth - 1, c.top + c.wantHeight - 1}));
  }
}

TEST(ImageResizer, ResizeCases) {
  // Widths come from width × target ÷ height, truncated. For example, 1000×700 to 1080 gives
  // 1542.86, kept as 1542. Near 16:9 or 9:16 the exact 1920 or 1080 replaces the proportional
  // width.
  struct Case {
    std::string name;
    int width, height, target, wantWidth;
    std::string detected;  // the ratio line, if any
  } cases[] = {
      {"a.jpg", 1280, 720, 1080, 1920, "Detected 16:9 aspect ratio, using exact dimensions: 1920x1080"},
      // Proportionally 1918 wide; within the 16:9 band the exact width wins.
      {"b.jpg", 1279, 720, 1080, 1920, "Detected 16:9 aspect ratio, using exact dimensions: 1920x1080"},
      {"c.jpg", 1000, 700, 1080, 1542, ""},
      {"d.JPEG", 1792, 1024, 720, 1260, ""},
      // Proportionally 1081 wide; within the 9:16 band.
      {"e.png", 721, 1280, 1920, 1080, "Detected 9:16 aspect ratio, using exact dimensions: 1080x1920"},
      {"f.webp", 800, 600, 300, 400, ""},
  };
  ImageResizer resizer = NewImageResizer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeImage(dir, c.name, c.width, c.height);
    std::string path = dir.file(c.name);
    LogCapture log;

    auto got = resizer.ResizeImageToTarget(path, c.target);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, path);
    auto dims = resizer.GetImageDimensions(path);
    ASSERT_TRUE(dims) << dims.error().text();
    EXPECT_EQ(*dims, (ImageDimensions{c.wantWidth, c.target}));
    if (!c.detected.empty()) {
      EXPECT_TRUE(log.contains(c.detected));
    }
    // The logged ratio is that of the source image, printed to four places.
    EXPECT_TRUE(log.contains(format("Resizing image from %dx%d to %dx%d (aspect ratio: %.4f): %s", c.width, c.height,
                                    c.wantWidth, c.target, static_cast<double>(c.width) / c.height, path)));
    EXPECT_TRUE(log.contains("Successfully resized image: " + path));
    // The JPEG save line is expected for .jpg and .JPEG names alike, because this check tests only
    // whether the name ends in png or webp.
    EXPECT_EQ(log.contains("Saved JPEG image with quality 90"), !c.name.ends_with("png") && !c.name.ends_with("webp"));
    // The source files here have three bands, and a resize must not add an alpha band.
    EXPECT_EQ(readImage(path).bands(), 3);
  }
}

TEST(ImageResizer, ResizeToCurrentSizeLeavesFileAlone) {
  TempDir dir;
  writeImage(dir, "same.jpg", 1920, 1080);
  std::string path = dir.file("same.jpg");
  std::string before = dir.read("same.jpg");
  timespec modified = modifiedAt(path);
  LogCapture log;

  auto got = NewImageResizer().ResizeImageToTarget(path, 1080);
  ASSERT_TRUE(got) << got.error().text();
  // When the width derived for the target (1920 for 1080) already matches, the file is not
  // rewritten.
  EXPECT_TRUE(log.contains("Image already has target dimensions 1920x1080, skipping resize"));
  EXPECT_EQ(dir.read("same.jpg"), before);
  EXPECT_TRUE(sameTime(modifiedAt(path), modified));
}

TEST(ImageResizer, FailuresLeaveFileUnchanged) {
  TempDir dir;
  writeImage(dir, "photo.jpg", 64, 64);
  std::string jpeg = dir.read("photo.jpg");
  dir.write("anim.gif", "GIF89a\x01\x00\x01\x00");
  dir.write("scan.BMP", "BM not really");
  dir.write("fake.png", jpeg);
  dir.write("noise.jpg", "this is not an image");
  dir.write("noise.webp", "RIFF\x04\x00\x00\x00WEBPjunk");
  dir.write("cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  ImageResizer resizer = NewImageResizer();
  // Each operation reduced to its error, if any.
  using Op = std::function<Status(const std::string&)>;
  // Reduces any Result to a Status by dropping its value, so operations with different return
  // types fit one table.
  auto status = [](const auto& result) -> Status {
    if (!result) return std::unexpected(result.error());
    return ok();
  };
  auto resizeTo = [&](std::int64_t target) -> Op {
    // target is captured by value because resizeTo's parameter ends when it returns; resizer is
    // captured by reference and outlives the table.
    return [&, target](const std::string& p) { return status(resizer.ResizeImageToTarget(p, target)); };
  };
  Op resize = resizeTo(32);
  Op crop169 = [&](const std::string& p) { return status(resizer.CropTo169(p)); };
  Op crop916 = [&](const std::string& p) { return status(resizer.CropTo916(p)); };
  Op dims = [&](const std::string& p) { return status(resizer.GetImageDimensions(p)); };
  struct Case {
    Op op;
    std::string name, want;  // want ending in "..." is a prefix
  } cases[] = {
      {resizeTo(0), "photo.jpg", "invalid target height: 0"},
      {resizeTo(-5), "photo.jpg", "invalid target height: -5"},
      {resizeTo(8193), "photo.jpg", "invalid target height: 8193"},
      {resizeTo(108000), "photo.jpg", "invalid target height: 108000"},
      // 2^32 + 32: cut to an int it would be a harmless 32.
      {resizeTo(4294967328), "photo.jpg", "invalid target height: 4294967328"},
      {resize, "missing.jpg", "image file does not exist: $"},
      {crop169, "missing.jpg", "image file does not exist: $"},
      {crop916, "missing.jpg", "image file does not exist: $"},
      {dims, "missing.jpg", "image file does not exist: $"},
      {resize, "anim.gif", "failed to load image: unsupported image format: .gif"},
      {crop169, "anim.gif", "failed to load image for cropping: unsupported image format: .gif"},
      {crop916, "anim.gif", "failed to load image for cropping: unsupported image format: .gif"},
      {dims, "anim.gif", "failed to load image: unsupported image format: .gif"},
      {resize, "scan.BMP", "failed to load image: unsupported image format: .bmp"},
      // Decoded by the extension, not by what the bytes look like.
      {crop169, "fake.png", "failed to load image for cropping: failed to decode PNG image: not a PNG file"},
      {dims, "fake.png", "failed to load image: failed to decode PNG image: not a PNG file"},
      {resize, "noise.jpg", "failed to load image: failed to decode JPEG image: not a JPEG file"},
      {crop916, "noise.webp", "failed to load image for cropping: failed to decode WebP image: ..."},
      {resize, "cut.jpg", "failed to load image: failed to decode JPEG image: ..."},
      {crop169, "cut.jpg", "failed to load image for cropping: failed to decode JPEG image: ..."},
  };
  for (const auto& c : cases) {
    std::string path = dir.file(c.name);
    std::string before = dir.read(c.name);
    Status got = c.op(path);
    ASSERT_FALSE(got) << c.name;
    std::string want = c.want;
    // A trailing "$" stands for the full path of the file under test.
    if (want.ends_with("$")) want = want.substr(0, want.size() - 1) + path;
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(got.error().text().starts_with(want)) << got.error().text();
      EXPECT_GT(got.error().text().size(), want.size()) << "the decoder's reason is missing";
    } else {
      EXPECT_EQ(got.error().text(), want);
    }
    // A failure must not touch the file: even half-written output would change these bytes.
    EXPECT_EQ(dir.read(c.name), before) << c.name;
  }
}

TEST(ImageResizer, SVGIsSkippedByRewritesAndCannotBeMeasured) {
  TempDir dir;
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>)";
  dir.write("logo.svg", svg);
  dir.write("LOGO.SVG", svg);
  ImageResizer resizer = NewImageResizer();
  for (const std::string name : {"logo.svg", "LOGO.SVG"}) {
    std::string path = dir.file(name);
    LogCapture log;
    // Each rewrite of an SVG returns the path unchanged and only logs a skip, whatever the case of
    // the extension.
    EXPECT_EQ(resizer.ResizeImageToTarget(path, 1080), path);
    EXPECT_EQ(resizer.CropTo169(path), path);
    EXPECT_EQ(resizer.CropTo916(path), path);
    // Exactly three lines, in call order, show that no other step ran or logged.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Skipping SVG file: " + path,
                                                     "Skipping SVG file for 16:9 crop: " + path,
                                                     "Skipping SVG file for 9:16 crop: " + path}));
    EXPECT_EQ(dir.read(name), svg);
  }
  auto dims = resizer.GetImageDimensions(dir.file("logo.svg"));
  ASSERT_FALSE(dims);
  // Measuring needs a decoded image, so dimensions are not available for SVG even though rewrites
  // skip it quietly.
  EXPECT_EQ(dims.error().text(), "failed to load image: unsupported image format: .svg");
}

// Left half: fully transparent red; right half: opaque green.
std::string halfTransparentPixels(int width, int height) {
  std::string pixels;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      pixels += x < width / 2 ? std::string("\xFF\x00\x00\x00", 4) : std::string("\x00\xFF\x00\xFF", 4);
  return pixels;
}

TEST(ImageResizer, PNGKeepsTransparencyAndPermissions) {
  TempDir dir;
  // 400×300 crops to 400×225 (300 − 400 × 9 ÷ 16 = 75 rows removed). Resizing to 150 then gives
  // 400 × 150 ÷ 225 = 266.67, truncated to 266.
  writeImage(dir, "cut-out.png", halfTransparentPixels(400, 300), 400, 300, 4);
  std::string path = dir.file("cut-out.png");
  ::chmod(path.c_str(), 0600);
  ImageResizer resizer = NewImageResizer();

  ASSERT_TRUE(resizer.CropTo169(path));
  ASSERT_TRUE(resizer.ResizeImageToTarget(path, 150));

  Image result = readImage(path);
  ASSERT_EQ(result.bands(), 4);
  ASSERT_EQ((ImageDimensions{result.width(), result.height()}), (ImageDimensions{266, 150}));
  std::string pixels = *result.pixels();
  auto pixel = [&](int x, int y) { return pixels.substr((static_cast<std::size_t>(y) * 266 + x) * 4, 4); };
  // Column 10 lies in the transparent half and must stay fully transparent; column 255 lies in the
  // green half and must stay exactly opaque green.
  EXPECT_EQ(pixel(10, 75)[3], '\0');
  EXPECT_EQ(pixel(255, 75), std::string("\x00\xFF\x00\xFF", 4));
  // Along the edge, the invisible red must not tint the partly transparent pixels.
  for (int x = 0; x < 266; ++x) {
    std::string p = pixel(x, 75);
    auto red = static_cast<unsigned char>(p[0]), alpha = static_cast<unsigned char>(p[3]);
    if (alpha > 0 && alpha < 255) {
      // A red level of up to 2 leaves room for rounding in the resampled edge pixels.
      EXPECT_LE(red, 2) << "x=" << x << " alpha=" << int(alpha);
    }
  }
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mode is masked to its permission bits, so both rewrites must have kept the 0600 set before
  // cropping.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ImageLayer, FlattenOntoWhiteUsesPremultipliedSixteenBitArithmetic) {
  // Opaque pixels keep their colour, and fully transparent ones become white. At alpha 1, white
  // comes out 254, not 255, so the expected values follow the arithmetic exactly rather than an
  // ideal blend.
  struct Case {
    std::array<int, 4> rgba;
    std::array<int, 3> want;
  } cases[] = {
      {{255, 0, 0, 128}, {191, 127, 127}},
      {{200, 100, 77, 64}, {204, 198, 196}},
      {{100, 100, 100, 192}, {119, 119, 119}},
      {{10, 250, 255, 255}, {10, 250, 255}},  // opaque pixels keep their value
      {{0, 0, 0, 0}, {255, 255, 255}},
      {{255, 255, 255, 1}, {254, 254, 254}},
  };
  std::string pixels;
  for (const auto& c : cases)
    for (int v : c.rgba) pixels += static_cast<char>(v);
  // The six cases form one row of six pixels, so pixel i of the result is case i.
  auto image = Image::fromPixels(static_cast<int>(std::size(cases)), 1, 4, pixels);
  ASSERT_TRUE(image) << image.error().text();
  auto flat = image->flattenOntoWhite();
  ASSERT_TRUE(flat) << flat.error().text();
  ASSERT_EQ(flat->bands(), 3);
  std::string got = *flat->pixels();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    for (int b = 0; b < 3; ++b)
      EXPECT_EQ(static_cast<unsigned char>(got[i * 3 + b]), cases[i].want[b]) << "case " << i << " band " << b;

  // And through a JPEG file: an area of half-transparent red comes back as that colour, opaque.
  std::string red;
  for (int i = 0; i < 16 * 16; ++i) red += std::string("\xFF\x00\x00\x80", 4);
  auto jpeg = Image::fromPixels(16, 16, 4, red)->flattenOntoWhite()->encodeJPEG(100);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  auto decoded = Image::decode(*jpeg, ImageDecoder::JPEG);
  ASSERT_TRUE(decoded) << decoded.error().text();
  ASSERT_EQ(decoded->bands(), 3);
  std::string centre = decoded->pixels()->substr((8 * 16 + 8) * 3, 3);
  // JPEG is lossy, so the flattened colour is only expected within 2 of the values the first case
  // gives.
  EXPECT_NEAR(static_cast<unsigned char>(centre[0]), 191, 2);
  EXPECT_NEAR(static_cast<unsigned char>(centre[1]), 127, 2);
  EXPECT_NEAR(static_cast<unsigned char>(centre[2]), 127, 2);

  // encodeJPEG refuses a four-band image; callers must flatten first.
  EXPECT_FALSE(image->encodeJPEG(90)) << "alpha must be flattened before JPEG";
}

TEST(ImageResizer, WebPIsRewrittenLosslessly) {
  // Pseudo-random colour and alpha (never 0, whose colour a WebP encoder may drop).
  const int width = 64, height = 48;
  std::string pixels;
  std::uint32_t state = 12345;
  for (int i = 0; i < width * height * 4; ++i) {
    // A fixed seed makes the noise the same on every run, so a failure can be reproduced.
    state = state * 1103515245 + 12345;
    auto value = static_cast<unsigned char>(state >> 16);
    // Only alpha bytes (every fourth) are lifted from 0 to 1; colour bytes may be 0.
    pixels += static_cast<char>(i % 4 == 3 && value == 0 ? 1 : value);
  }
  TempDir dir;
  writeImage(dir, "noise.webp", pixels, width, height, 4);
  std::string path = dir.file("noise.webp");
  LogCapture log;

  // 64 × 9 ÷ 16 = 36, so 12 rows go, 6 from the top and 6 from the bottom.
  ASSERT_TRUE(NewImageResizer().CropTo169(path));  // 64×36, 6 rows off the top
  EXPECT_TRUE(log.contains("Saved WebP image in lossless mode"));
  Image cropped = readImage(path);
  ASSERT_EQ((ImageDimensions{cropped.width(), cropped.height()}), (ImageDimensions{64, 36}));
  // An exact byte match over rows 6 to 41, alpha included, shows the rewrite was lossless and kept
  // the alpha band.
  EXPECT_EQ(*cropped.pixels(), pixels.substr(6 * width * 4, 36 * width * 4));
}

// A lossy WebP whose header promises alpha but whose alpha chunk names an unknown compression.
std::string webpWithBrokenAlpha(int width, int height) {
  // vips must be started before a VImage can be built.
  EXPECT_TRUE(initImages());
  vips::VImage image = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 4))
                           .new_from_image(std::vector<double>{200, 60, 30, 128})
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // The fixture is saved lossy so the alpha travels in its own chunk.
  VipsBlob* blob = image.webpsave_buffer(vips::VImage::option()->set("Q", 80));
  std::size_t size = 0;
  const void* data = vips_blob_get(blob, &size);
  std::string bytes(static_cast<const char*>(data), size);
  // The blob's bytes are copied into the string before the reference is released.
  vips_area_unref(VIPS_AREA(blob));
  std::size_t alpha = bytes.find("ALPH");
  EXPECT_NE(alpha, std::string::npos);
  // Offset 8 skips the chunk's four-byte tag and four-byte size, landing on its first payload
  // byte.
  bytes[alpha + 8] = 3;
  return bytes;
}

TEST(ImageResizer, WebPWithUnreadableAlphaIsReadAsOpaque) {
  TempDir dir;
  dir.write("flagged.webp", webpWithBrokenAlpha(320, 320));
  std::string path = dir.file("flagged.webp");
  // The direct decoder must fail on this file; otherwise the checks below would not reach the
  // resizer's second way of reading it.
  ASSERT_FALSE(Image::decode(dir.read("flagged.webp"), ImageDecoder::WebP)) << "the fixture must defeat the first decoder";
  ImageResizer resizer = NewImageResizer();

  // The resizer still reads the file, as 320×320 and without alpha, where the direct decode above
  // fails.
  EXPECT_EQ(resizer.GetImageDimensions(path), (ImageDimensions{320, 320}));
  auto got = resizer.CropTo169(path);
  ASSERT_TRUE(got) << got.error().text();
  Image cropped = readImage(path);
  EXPECT_EQ((ImageDimensions{cropped.width(), cropped.height()}), (ImageDimensions{320, 180}));
  // The rewritten file has three bands, so the unreadable alpha is dropped rather than kept.
  EXPECT_EQ(cropped.bands(), 3);
}

// A result still in memory: crop, then resize, with the picture decoded and encoded once.
TEST(ImageResizer, ShapeImageCropsThenResizesInMemory) {
  auto encoded = [](int width, int height, const std::string& ext) {
    return encodeAs(*Image::fromPixels(width, height, 3, positionPixels(width, height, 3)), ext);
  };
  struct Case {
    const char* name;
    int width, height;
    std::string ext;
    ImageShaping shaping;
    int wantWidth, wantHeight;  // 0: the bytes come back unchanged
  } cases[] = {
      {"crop then resize", 1600, 1000, ".png", {CropTarget::Landscape169, 540}, 960, 540},
      {"portrait crop of a square", 200, 200, ".png", {CropTarget::Portrait916, 0}, 112, 200},
      {"own orientation, wide", 300, 200, ".png", {CropTarget::OwnOrientation, 90}, 160, 90},
      {"own orientation, square is portrait", 200, 200, ".webp", {CropTarget::OwnOrientation, 0}, 112, 200},
      {"JPEG encoded once", 300, 600, ".jpg", {CropTarget::Portrait916, 320}, 180, 320},
      {"nothing asked", 300, 200, ".png", {}, 0, 0},
      {"already there", 320, 180, ".png", {CropTarget::Landscape169, 180}, 0, 0},
      {"a typo in the height still crops", 1600, 1000, ".png", {CropTarget::Landscape169, 108000}, 1600, 900},
  };
  ImageResizer resizer = NewImageResizer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = encoded(c.width, c.height, c.ext);
    LogCapture log;
    std::string got = resizer.ShapeImage(bytes, c.ext, c.shaping, "result" + c.ext);
    // A width of 0 means nothing had to change, and the exact input bytes must come back.
    if (c.wantWidth == 0) {
      EXPECT_EQ(got, bytes);
      continue;
    }
    auto image = Image::decode(got, c.ext == ".png" ? ImageDecoder::PNG : c.ext == ".webp" ? ImageDecoder::WebP : ImageDecoder::JPEG);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ((ImageDimensions{image->width(), image->height()}), (ImageDimensions{c.wantWidth, c.wantHeight}));
    // At most one JPEG save shows the picture was encoded once, not once per step.
    EXPECT_LE(log.count("Saved JPEG image with quality 90"), 1u);
  }
  // Types it cannot decode come back as they were.
  std::string gif = "GIF89a\x01\x00\x01\x00";
  // Bytes it cannot decode, by type or by content, are returned as given rather than as an error.
  EXPECT_EQ(resizer.ShapeImage(gif, ".gif", {CropTarget::Landscape169, 100}, "anim.gif"), gif);
  std::string broken = "not a picture";
  EXPECT_EQ(resizer.ShapeImage(broken, ".png", {CropTarget::Landscape169, 100}, "broken.png"), broken);
}

TEST(ImageResizer, WorkersShareOneResizer) {
  TempDir dir;
  for (int i = 0; i < 4; ++i) writeImage(dir, format("worker-%d.jpg", i), 512, 512);
  ImageResizer resizer = NewImageResizer();
  // Each thread writes only its own slot, so the vector needs no lock. A slot keeps its default
  // value unless a step fails.
  std::vector<Status> results(4);
  {
    // Leaving this scope destroys the jthreads, which joins them, so every result is written
    // before it is read.
    std::vector<std::jthread> workers;
    for (int i = 0; i < 4; ++i) {
      workers.emplace_back([&, i] {
        std::string path = dir.file(format("worker-%d.jpg", i));
        if (auto cropped = resizer.CropTo169(path); !cropped) results[i] = std::unexpected(cropped.error());
        else if (auto resized = resizer.ResizeImageToTarget(path, 180); !resized) results[i] = std::unexpected(resized.error());
      });
    }
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().text();
    // 512×512 crops to 512×288, and 512 × 180 ÷ 288 gives 320.
    EXPECT_EQ(resizer.GetImageDimensions(dir.file(format("worker-%d.jpg", i))), (ImageDimensions{320, 180}));
  }
}

}  // namespace
}  // namespace pictavo
