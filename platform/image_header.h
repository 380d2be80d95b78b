#pragma once
// Pixel sizes from image file headers, without decoding and without libvips.
//
// Listing a media folder reads the header of every picture in it. Opening each file through
// libvips costs 60-120 µs (loader objects, several opens), several times the cost of the stat and
// the single read that the header needs; these readers look at the first bytes of the file only
// (JPEG walks its segment headers with a few more reads).
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace pictavo {

enum class ImageFormat { JPEG, PNG, GIF, BMP, TIFF, WebP };

// "jpeg", "png", "gif", "bmp", "tiff", "webp".
const char* imageFormatName(ImageFormat format);

// The format whose signature begins `head`, if any of the six.
std::optional<ImageFormat> sniffImageFormat(std::string_view head);

struct ImageHeader {
  ImageFormat format = ImageFormat::PNG;
  int width = 0;
  int height = 0;
};

// Recognises the format by content (not by name) and reads the pixel size from its header.
// Errors: the open or read failure, "unknown image format", or "invalid <FORMAT> header".
Result<ImageHeader> readImageHeader(const std::string& path);

}  // namespace pictavo
