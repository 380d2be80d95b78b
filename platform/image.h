#pragma once
// Raster images over libvips. libvips stays inside image.cpp so that including this header costs
// nothing; an Image is a cheap, immutable handle whose operations return new images.
//
// Decoded images are always 8-bit sRGB with 3 bands, or 4 when they carry alpha (straight, not
// premultiplied): the form every encoder here writes, so no operation has to care about grey,
// 16-bit or CMYK sources.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/image_header.h"

namespace pictavo {

// Starts libvips once for the process. Safe to call from any thread, any number of times; the
// other functions here call it themselves, so calling it early only moves the start-up cost.
Status initImages();

// Starts libvips and runs the decoders, the resampler and the encoders that thumbnails use once
// on a tiny picture. The first real pictures (a screen of thumbnails just after start) then find
// that code loaded and set up rather than each paying for it.
Status warmUpImages();

// The decoder is the caller's choice (by file extension, typically), never guessed from the bytes.
enum class ImageDecoder {
  JPEG,
  PNG,
  WebP,
  // A second WebP attempt that treats the file as opaque whatever its header's alpha flag says,
  // for files whose alpha data cannot be decoded.
  WebPIgnoringAlphaFlag,
};

// Catmull-Rom is the cubic kernel of support 2.
enum class ResampleKernel { CatmullRom, Lanczos3 };

struct ImageSize {
  int width = 0;
  int height = 0;
  bool operator==(const ImageSize&) const = default;
};

class Image {
 public:
  // Decodes every pixel now, so that a damaged file fails here rather than half-way through a
  // later encode. Error texts are the decoder's own ("not a PNG file", "VipsJpeg: Premature end
  // of input file").
  static Result<Image> decode(std::string_view bytes, ImageDecoder decoder);
  // Reads the header only.
  static Result<ImageSize> readSize(std::string_view bytes, ImageDecoder decoder);
  // Decodes the file whole with the decoder of `format` (GIF: its first frame). With `jpegShrink`
  // 2, 4 or 8 a JPEG is decoded at that fraction of its size by the codec itself, far cheaper than
  // decoding every pixel and resampling; other formats ignore it.
  static Result<Image> decodeFile(const std::string& path, ImageFormat format, int jpegShrink = 1);
  // From interleaved 8-bit rows; 3 bands are RGB, 4 are RGBA with straight alpha.
  static Result<Image> fromPixels(int width, int height, int bands, std::string_view pixels);

  int width() const;
  int height() const;
  int bands() const;
  bool hasAlpha() const;
  // Interleaved 8-bit rows, the layout fromPixels takes.
  Result<std::string> pixels() const;

  // A pixel-for-pixel copy of the rectangle; it must lie inside the image.
  Result<Image> crop(int left, int top, int width, int height) const;
  // Scales the whole image to exactly width × height (up or down). Colour is filtered premultiplied
  // by alpha, so fully transparent pixels do not bleed their (invisible) colour into the edges.
  Result<Image> resize(int width, int height, ResampleKernel kernel) const;
  // Composites onto white and drops alpha, in 16-bit arithmetic on colour values first multiplied by
  // alpha: with c16 = c × 257 and a16 = alpha × 257 the result is the top byte of
  // c16 × a16 / 65535 + (65535 − a16). Opaque pixels keep their value.
  Result<Image> flattenOntoWhite() const;

  // Baseline (not progressive) JPEG; the image must be opaque (flattenOntoWhite first).
  Result<std::string> encodeJPEG(int quality) const;
  // Default compression; alpha is kept.
  Result<std::string> encodePNG() const;
  Result<std::string> encodeWebPLossless() const;
  // Lossy at `quality` (1 to 100); alpha is kept.
  Result<std::string> encodeWebP(int quality) const;

 private:
  struct Impl;
  friend struct ImageAccess;
  explicit Image(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace pictavo
