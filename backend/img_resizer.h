#pragma once
// Rewrites a saved result image in place: a centre crop to exactly 16:9 or 9:16, and scaling to a
// target height. The file keeps its name and format (JPEG, PNG or WebP); SVG files are left alone.
// Nothing is kept between calls, so one resizer serves any number of workers on different files.
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace pictavo {

class Image;

struct ImageDimensions {
  int width = 0;
  int height = 0;
  bool operator==(const ImageDimensions&) const = default;
};

class ImageResizer {
 public:
  int JPEGQuality = 90;

  // The tallest target accepted. A typo such as 108000 would otherwise ask for gigabytes of pixels
  // and could take the whole process, and every batch running in it, down.
  static constexpr std::int64_t MaxTargetHeight = 8192;

  // Scales the whole image to height `targetHeight` (1 to MaxTargetHeight), keeping the aspect ratio
  // (or snapping to exactly 16:9 / 9:16 when the image is within a rounding error of it). Returns `path`.
  Result<std::string> ResizeImageToTarget(const std::string& path, std::int64_t targetHeight) const;
  // Cuts the surplus columns or rows, the smaller half on the left or top. Returns `path`.
  Result<std::string> CropTo169(const std::string& path) const;
  Result<std::string> CropTo916(const std::string& path) const;
  Result<ImageDimensions> GetImageDimensions(const std::string& path) const;

 private:
  Result<std::string> cropToRatio(const std::string& path, bool portrait) const;
  static Result<Image> loadImage(const std::string& path);
  Status saveImage(const Image& image, const std::string& path, const std::string& ext) const;
};

ImageResizer NewImageResizer();

}  // namespace pictavo
