/*
 * Implements the resizer's file paths and its in-memory path. A file is checked to exist, skipped
 * if SVG, decoded by its lower-cased extension, passed through cropped or resized, and written
 * back in its own format only when that step produced a new image. ShapeImage runs the same
 * crop-then-resize steps on encoded bytes, decoding and encoding at most once and returning the
 * input bytes whenever a step fails. cropped and resized return an empty optional when the picture
 * already matches, which lets every caller skip the encode. JPEGQuality is the only value read
 * from the object.
 */
#include "backend/img_resizer.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "platform/image.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace pictavo {
namespace {

bool isSVG(const std::string& ext) { return ext == ".svg"; }
bool isJPEG(const std::string& ext) { return ext == ".jpg" || ext == ".jpeg"; }

Status requireFile(const std::string& path) {
  if (statFile(path).kind == FileKind::Missing) return errorf("image file does not exist: %s", path);
  return ok();
}

// A rewritten file keeps the permissions the user or the saver gave it.
mode_t permissionsOf(const std::string& path) {
  struct stat st {};
  // When the file cannot be stat'ed, the rewrite falls back to 0644. Otherwise only the permission
  // bits, setuid, setgid and sticky included, are kept, and the file-type bits are dropped.
  if (::stat(path.c_str(), &st) != 0) return 0644;
  return st.st_mode & 07777;
}

// Products in 64 bits: a tall image times a large target would overflow an int.
int scaled(int value, int multiplier, int divisor) {
  // The product is formed in 64 bits, then divided with truncation and narrowed back to int. For
  // example, scaled(1080, 16, 9) = 17280 / 9 = 1920, and scaled(1000, 16, 9) = 16000 / 9 = 1777.
  return static_cast<int>(static_cast<std::int64_t>(value) * multiplier / divisor);
}

// Hands `bytes` to `read` with the decoder the extension `ext` (lower case) names.
template <class T>
Result<T> decodeBytes(std::string_view bytes, const std::string& ext, Result<T> (*read)(std::string_view, ImageDecoder)) {
  // JPEG and PNG each get one decode attempt. A failure is wrapped with the format name, so the
  // caller's message shows which decoder failed.
  if (isJPEG(ext)) {
    auto decoded = read(bytes, ImageDecoder::JPEG);
    if (!decoded) return errorf("failed to decode JPEG image: %v", decoded.error());
    return decoded;
  }
  if (ext == ".png") {
    auto decoded = read(bytes, ImageDecoder::PNG);
    if (!decoded) return errorf("failed to decode PNG image: %v", decoded.error());
    return decoded;
  }
  if (ext == ".webp") {
    // The strict WebP decoder is tried first. The lenient one runs only if it fails, and only the
    // second error is reported.
    if (auto decoded = read(bytes, ImageDecoder::WebP)) return decoded;
    // Some encoders flag alpha on files whose alpha data is unreadable; the colour is still good.
    auto decoded = read(bytes, ImageDecoder::WebPIgnoringAlphaFlag);
    if (!decoded) return errorf("failed to decode WebP image: %v", decoded.error());
    return decoded;
  }
  // Any other extension, such as .gif, .svg or none at all, ends here as an error. The rewriting
  // paths return SVG before calling, so for SVG only GetImageDimensions reaches this.
  return errorf("unsupported image format: %s", ext);
}

// Reads the file and decodes it by its extension.
template <class T>
Result<T> decodeFile(const std::string& path, Result<T> (*read)(std::string_view, ImageDecoder)) {
  PICTAVO_TRY_ASSIGN(std::string bytes, readFile(path));
  // The extension is lower-cased, so "PHOTO.JPG" decodes as JPEG.
  return decodeBytes(bytes, toLower(extensionOf(path)), read);
}

const char* ratioName(bool portrait) { return portrait ? "9:16" : "16:9"; }

}  // namespace

ImageResizer NewImageResizer() { return ImageResizer{.JPEGQuality = 90}; }

Result<Image> ImageResizer::loadImage(const std::string& path) { return decodeFile(path, &Image::decode); }

Result<std::string> ImageResizer::encode(const Image& image, const std::string& ext) const {
  std::string encoded;
  if (isJPEG(ext)) {
    // JPEG has no alpha, so the image is flattened onto white first. A flatten error ends up in
    // the same "failed to encode JPEG" message as an encode error.
    auto flat = image.flattenOntoWhite();
    auto jpeg = flat ? flat->encodeJPEG(JPEGQuality) : std::unexpected(flat.error());
    if (!jpeg) return errorf("failed to encode JPEG: %v", jpeg.error());
    encoded = std::move(*jpeg);
  } else if (ext == ".png") {
    auto png = image.encodePNG();
    if (!png) return errorf("failed to encode PNG: %v", png.error());
    encoded = std::move(*png);
  } else if (ext == ".webp") {
    // WebP is written lossless only; unlike JPEG, it has no quality setting here.
    auto webp = image.encodeWebPLossless();
    if (!webp) return errorf("failed to encode WebP: %v", webp.error());
    encoded = std::move(*webp);
  } else {
    return errorf("unsupported save format: %s", ext);
  }
  // These lines are logged only after a successful encode, and PNG gets no message.
  if (isJPEG(ext)) logPrintf("Saved JPEG image with quality %d", JPEGQuality);
  if (ext == ".webp") logPrintf("Saved WebP image in lossless mode");
  return encoded;
}

Status ImageResizer::saveImage(const Image& image, const std::string& path, const std::string& ext) const {
  // Encoded whole into memory first, so a failure leaves the old file as it was.
  PICTAVO_TRY_ASSIGN(std::string encoded, encode(image, ext));
  // The mode is read from the existing file before the write, so the replaced file keeps its
  // permissions.
  return writeFileAtomically(path, encoded, permissionsOf(path), Durability::Replaced);
}

Result<std::optional<Image>> ImageResizer::resized(const Image& image, int targetHeight, const std::string& name) {
  int width = image.width(), height = image.height();
  // The proportional width is computed first. For example, 4000x3000 to height 1080 gives
  // 4000*1080/3000 = 1440.
  int newWidth = scaled(width, targetHeight, height);
  double ratio = static_cast<double>(width) / static_cast<double>(height);
  // Within a rounding error of 16:9 or 9:16, the exact ratio wins over the proportional width.
  if (ratio >= 1.77 && ratio <= 1.78) {
    // For example, 1280x721 (ratio 1.775) to height 1080 would give a proportional width of 1917;
    // the exact width 1080*16/9 = 1920 is used instead.
    newWidth = scaled(targetHeight, 16, 9);
    logPrintf("Detected 16:9 aspect ratio, using exact dimensions: %dx%d", newWidth, targetHeight);
  } else if (ratio >= 0.562 && ratio <= 0.566) {
    // The band 0.562 to 0.566 surrounds 9/16 = 0.5625. For example, 721x1280 to height 1920 gives
    // 1920*9/16 = 1080 instead of 721*1920/1280 = 1081.
    newWidth = scaled(targetHeight, 9, 16);
    logPrintf("Detected 9:16 aspect ratio, using exact dimensions: %dx%d", newWidth, targetHeight);
  }
  // The resize is skipped only when both the height and the chosen width already match. The empty
  // result lets callers avoid re-encoding and leave the file untouched.
  if (height == targetHeight && newWidth == width) {
    logPrintf("Image already has target dimensions %dx%d, skipping resize", width, height);
    return std::nullopt;
  }
  logPrintf("Resizing image from %dx%d to %dx%d (aspect ratio: %.4f): %s", width, height, newWidth, targetHeight,
            ratio, name);
  PICTAVO_TRY_ASSIGN(Image out, image.resize(newWidth, targetHeight, ResampleKernel::CatmullRom));
  return std::optional<Image>(std::move(out));
}

Result<std::optional<Image>> ImageResizer::cropped(const Image& image, bool portrait, const std::string& name) {
  const char* ratioText = ratioName(portrait);
  int width = image.width(), height = image.height();
  // Each target side is derived from the other side. For example, a landscape crop of 1000x1000
  // gives targetWidth 1777 and targetHeight 1000*9/16 = 562.
  int targetWidth = portrait ? scaled(height, 9, 16) : scaled(height, 16, 9);
  int targetHeight = portrait ? scaled(width, 16, 9) : scaled(width, 9, 16);
  // One pixel either way is what integer sizes allow; such images count as already there.
  if (std::abs(width - targetWidth) <= 1 || std::abs(height - targetHeight) <= 1) {
    logPrintf("Image already has %s aspect ratio (%dx%d), skipping crop", ratioText, width, height);
    return std::nullopt;
  }
  double ratio = static_cast<double>(width) / static_cast<double>(height);
  // An image wider than the target ratio loses columns; otherwise it loses rows. For example, a
  // landscape crop of 4000x3000 (ratio 1.333, below 1.778) keeps 4000*9/16 = 2250 rows, with top =
  // 750/2 = 375 and 375 cut from the bottom.
  bool cutColumns = portrait ? ratio > 9.0 / 16.0 : ratio > 16.0 / 9.0;
  int left = 0, top = 0, keptWidth = width, keptHeight = height;
  if (cutColumns) {
    int surplus = width - targetWidth;
    // An odd surplus puts the extra pixel on the right, or on the bottom below: a surplus of 5
    // gives 2 on the left and 3 on the right.
    left = surplus / 2;
    keptWidth = targetWidth;
    logPrintf("Cropping image from %dx%d to %dx%d (%s aspect ratio), removing %dpx from left and %dpx from right: %s",
              width, height, keptWidth, height, ratioText, left, surplus - left, name);
  } else {
    int surplus = height - targetHeight;
    top = surplus / 2;
    keptHeight = targetHeight;
    logPrintf("Cropping image from %dx%d to %dx%d (%s aspect ratio), removing %dpx from top and %dpx from bottom: %s",
              width, height, width, keptHeight, ratioText, top, surplus - top, name);
  }
  // One of left and top stays 0, and that axis keeps its full extent.
  PICTAVO_TRY_ASSIGN(Image out, image.crop(left, top, keptWidth, keptHeight));
  return std::optional<Image>(std::move(out));
}

Result<std::string> ImageResizer::ResizeImageToTarget(const std::string& path, std::int64_t target) const {
  // Checked in 64 bits, before any narrowing: a height beyond int's range must not wrap to a valid one.
  if (target <= 0 || target > MaxTargetHeight) return errorf("invalid target height: %d", target);
  // A missing file fails before the extension is examined, so an SVG path must exist too.
  PICTAVO_TRY(requireFile(path));
  std::string ext = toLower(extensionOf(path));
  if (isSVG(ext)) {
    logPrintf("Skipping SVG file: %s", path);
    // SVG comes back as success, and the file is unchanged.
    return path;
  }
  auto image = loadImage(path);
  if (!image) return errorf("failed to load image: %v", image.error());
  // The cast to int comes after the 1..MaxTargetHeight check, so the value fits here.
  auto changed = resized(*image, static_cast<int>(target), path);
  // An empty optional means the size already matched, and the file is not rewritten.
  if (changed && !*changed) return path;
  // A resize error is routed into the save branch, so it surfaces as "failed to save resized
  // image".
  Status saved = changed ? saveImage(**changed, path, ext) : Status(std::unexpected(changed.error()));
  if (!saved) return errorf("failed to save resized image: %v", saved.error());
  logPrintf("Successfully resized image: %s", path);
  return path;
}

Result<std::string> ImageResizer::CropTo169(const std::string& path) const { return cropToRatio(path, false); }

Result<std::string> ImageResizer::CropTo916(const std::string& path) const { return cropToRatio(path, true); }

Result<std::string> ImageResizer::cropToRatio(const std::string& path, bool portrait) const {
  PICTAVO_TRY(requireFile(path));
  std::string ext = toLower(extensionOf(path));
  if (isSVG(ext)) {
    logPrintf("Skipping SVG file for %s crop: %s", ratioName(portrait), path);
    return path;
  }
  auto image = loadImage(path);
  if (!image) return errorf("failed to load image for cropping: %v", image.error());
  auto changed = cropped(*image, portrait, path);
  if (changed && !*changed) return path;
  // As in ResizeImageToTarget, a crop error is reported under the save message, and the file stays
  // as it was.
  Status saved = changed ? saveImage(**changed, path, ext) : Status(std::unexpected(changed.error()));
  if (!saved) return errorf("failed to save cropped image: %v", saved.error());
  logPrintf("Successfully cropped image to %s: %s", ratioName(portrait), path);
  return path;
}

std::string ImageResizer::ShapeImage(std::string bytes, const std::string& ext, const ImageShaping& shaping,
                                     const std::string& name) const {
  // A zero height means no resize. A negative height is not treated as zero: it goes to the range
  // check below.
  bool resize = shaping.targetHeight != 0;
  // When nothing is asked, the bytes return without the extension even being looked at.
  if (shaping.crop == CropTarget::None && !resize) return bytes;
  // An out-of-range height turns off only the resize; a requested crop still runs.
  if (resize && (shaping.targetHeight < 0 || shaping.targetHeight > MaxTargetHeight)) {
    logPrintf("Resolution correction skipped for %s: invalid target height: %d", name, shaping.targetHeight);
    resize = false;
  }
  if (isSVG(ext)) {
    logPrintf("Skipping SVG file: %s", name);
    return bytes;
  }
  // Types other than SVG that are not supported, such as GIF, fail to decode here and come back
  // unchanged.
  auto image = decodeBytes(std::string_view(bytes), ext, &Image::decode);
  if (!image) {
    logPrintf("Aspect ratio and resolution correction skipped for %s: failed to load image: %v", name, image.error());
    return bytes;
  }
  bool changed = false;
  if (shaping.crop != CropTarget::None) {
    // OwnOrientation picks 9:16 for tall or square pictures, so 1000x1000 is cropped to 9:16, and
    // 16:9 for wide ones.
    bool portrait = shaping.crop == CropTarget::Portrait916 ||
                    (shaping.crop == CropTarget::OwnOrientation && image->height() >= image->width());
    auto cut = cropped(*image, portrait, name);
    if (!cut) {
      logPrintf("%s crop failed for %s, keeping uncropped image: %v", ratioName(portrait), name, cut.error());
    } else if (*cut) {
      *image = std::move(**cut);
      changed = true;
    }
  }
  if (resize) {
    // The resize runs on the cropped picture, so the target height applies after the crop.
    auto scaledImage = resized(*image, static_cast<int>(shaping.targetHeight), name);
    if (!scaledImage) {
      logPrintf("Resolution correction failed for %s, keeping the image as it is: %v", name, scaledImage.error());
    } else if (*scaledImage) {
      *image = std::move(**scaledImage);
      changed = true;
    }
  }
  // When neither step changed anything, the original bytes are returned and no re-encode happens.
  if (!changed) return bytes;
  auto encoded = encode(*image, ext);
  if (!encoded) {
    // An encode failure discards both steps' work and returns the original bytes.
    logPrintf("Aspect ratio and resolution correction lost for %s: %v", name, encoded.error());
    return bytes;
  }
  return std::move(*encoded);
}

Result<ImageDimensions> ImageResizer::GetImageDimensions(const std::string& path) const {
  PICTAVO_TRY(requireFile(path));
  // The header is enough for the size.
  auto size = decodeFile(path, &Image::readSize);
  if (!size) return errorf("failed to load image: %v", size.error());
  return ImageDimensions{size->width, size->height};
}

}  // namespace pictavo
