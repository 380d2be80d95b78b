#pragma once
// A result image's centre crop to exactly 16:9 or 9:16, and scaling to a target height: in memory
// before the result is saved, or rewriting a saved file in place. A file keeps its name and format
// (JPEG, PNG or WebP); SVG files are left alone. Nothing is kept between calls, so one resizer
// serves any number of workers on different files.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"

namespace pictavo {

class Image;

// What a result is given before it is saved: a crop to 16:9, to 9:16, or to the one of the two
// that matches the picture's own orientation (squares count as portrait), then a resize.
enum class CropTarget { None, Landscape169, Portrait916, OwnOrientation };
struct ImageShaping {
  CropTarget crop = CropTarget::None;
  std::int64_t targetHeight = 0;  // 0: no resize
};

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

  // `bytes`, an encoded image of type `ext` (".png", ".jpg", ".webp"), cropped and then resized as
  // `shaping` asks, in memory: decoded once and encoded once, and only when a step changes it. A
  // step that cannot be done is logged with `name` and left out, keeping the picture as the other
  // steps leave it, as the calls above leave a file; other types (SVG, GIF) come back as they were.
  std::string ShapeImage(std::string bytes, const std::string& ext, const ImageShaping& shaping,
                         const std::string& name) const;

 private:
  Result<std::string> cropToRatio(const std::string& path, bool portrait) const;
  static Result<Image> loadImage(const std::string& path);
  Status saveImage(const Image& image, const std::string& path, const std::string& ext) const;
  Result<std::string> encode(const Image& image, const std::string& ext) const;
  // Nothing when the picture already has the ratio or the size.
  static Result<std::optional<Image>> cropped(const Image& image, bool portrait, const std::string& name);
  static Result<std::optional<Image>> resized(const Image& image, int targetHeight, const std::string& name);
};

ImageResizer NewImageResizer();

}  // namespace pictavo
