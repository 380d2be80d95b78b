#include "platform/image.h"

#include <vips/vips8>

#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/png_chunks.h"
#include "platform/regular_file.h"

namespace pictavo {

using vips::VError;
using vips::VImage;

struct Image::Impl {
  VImage image;
};

// The one way in and out of the handle for this file's helpers.
struct ImageAccess {
  static Image wrap(VImage image) { return Image(std::make_shared<const Image::Impl>(Image::Impl{std::move(image)})); }
  static const VImage& of(const Image& image) { return image.impl_->image; }
};

Image::Image(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

namespace {

void dropLibraryWarning(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// libvips keeps its messages in one process-wide buffer that is never emptied by the C++ binding.
// Take the text, clear the buffer for the next failure, and fold the lines into one.
std::string vipsText(const VError& e, std::string_view fallback) {
  std::string raw = e.what();
  vips_error_clear();
  std::string text;
  std::string_view rest = raw;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || text.find(line) != std::string::npos) continue;
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text.empty() ? std::string(fallback) : text;
}

// Borrows caller-owned bytes without copying; libvips must be done with them before they go.
class BorrowedBlob {
 public:
  explicit BorrowedBlob(std::string_view bytes) : blob_(vips_blob_new(nullptr, bytes.data(), bytes.size())) {}
  ~BorrowedBlob() { vips_area_unref(VIPS_AREA(blob_)); }
  BorrowedBlob(const BorrowedBlob&) = delete;
  BorrowedBlob& operator=(const BorrowedBlob&) = delete;
  VipsBlob* get() const { return blob_; }

 private:
  VipsBlob* blob_;
};

std::string takeBlob(VipsBlob* blob) {
  std::size_t size = 0;
  const void* data = vips_blob_get(blob, &size);
  std::string bytes(static_cast<const char*>(data), size);
  vips_area_unref(VIPS_AREA(blob));
  return bytes;
}

const char* formatName(ImageDecoder decoder) {
  switch (decoder) {
    case ImageDecoder::JPEG: return "JPEG";
    case ImageDecoder::PNG: return "PNG";
    case ImageDecoder::WebP:
    case ImageDecoder::WebPIgnoringAlphaFlag: return "WebP";
  }
  return "image";
}

// libvips answers some foreign data with an empty message (the PNG loader only warns), so the
// signature is checked here to give every decoder the same plain text for the wrong kind of file.
bool hasSignature(std::string_view bytes, ImageDecoder decoder) {
  switch (decoder) {
    case ImageDecoder::JPEG: return bytes.starts_with("\xFF\xD8\xFF");
    case ImageDecoder::PNG: return bytes.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8));
    case ImageDecoder::WebP:
    case ImageDecoder::WebPIgnoringAlphaFlag:
      return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
  }
  return false;
}

// The extended header ("VP8X" chunk first) carries the alpha flag in bit 4 of its first byte.
std::string withoutAlphaFlag(std::string_view bytes) {
  std::string copy(bytes);
  if (copy.size() >= 21 && copy.compare(12, 4, "VP8X") == 0) copy[20] = static_cast<char>(copy[20] & ~0x10);
  return copy;
}

// A PNG with texts is read into memory to leave them out (see stripTexts); past this size the copy
// would cost more than any picture here is worth.
constexpr std::uint64_t kMaxPngCopyBytes = 256ULL * 1024 * 1024;

// libpng, as libvips sets it up, inflates every compressed text (up to 50 MiB each) and keeps each
// one as image metadata: a file of a few hundred KiB holding many compressed texts would take
// gigabytes. No picture needs its texts, so the decoder never sees them. Returns the bytes to
// decode, kept in `copy` when they had to change.
std::string_view stripTexts(std::string_view bytes, ImageDecoder decoder, std::string& copy) {
  if (decoder != ImageDecoder::PNG) return bytes;
  if (auto stripped = pngWithoutTexts(bytes)) return copy = std::move(*stripped);
  return bytes;
}

// The PNG file without its texts, or nothing when it has none (the decoder then reads the file).
Result<std::optional<std::string>> pngFileWithoutTexts(const std::string& path) {
  PICTAVO_TRY_ASSIGN(RegularFile file, RegularFile::open(path));
  bool texts = false;
  PICTAVO_TRY(walkPngChunks(file, [&](const PngChunk& chunk) {
    texts = isPngTextChunk(chunk.typeName());
    return !texts;
  }));
  if (!texts) return std::nullopt;
  if (file.size() > kMaxPngCopyBytes) return errorf("PNG file of %d bytes with texts is too large to read", file.size());
  PICTAVO_TRY_ASSIGN(std::string bytes, file.read(0, static_cast<std::size_t>(file.size())));
  return pngWithoutTexts(bytes);
}

VImage load(std::string_view bytes, ImageDecoder decoder) {
  BorrowedBlob blob(bytes);
  // Fail on damaged data instead of handing back grey where the pixels should be.
  auto options = VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
  switch (decoder) {
    case ImageDecoder::JPEG: return VImage::jpegload_buffer(blob.get(), options);
    case ImageDecoder::PNG: return VImage::pngload_buffer(blob.get(), options);
    case ImageDecoder::WebP:
    case ImageDecoder::WebPIgnoringAlphaFlag: return VImage::webpload_buffer(blob.get(), options);
  }
  throw VError("unknown decoder");
}

// Grey, 16-bit and CMYK sources become 8-bit sRGB, alpha (if any) carried along.
VImage toEightBitSRGB(VImage image) {
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR)
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  if (image.bands() > 4) image = image.extract_band(0, VImage::option()->set("n", 4));
  return image;
}

// Index (colour << 8 | alpha) → flattened colour; see flattenOntoWhite in the header.
const std::array<unsigned char, 65536>& flattenTable() {
  static const std::array<unsigned char, 65536> table = [] {
    std::array<unsigned char, 65536> t{};
    for (std::uint32_t s = 0; s < 256; ++s) {
      for (std::uint32_t a = 0; a < 256; ++a) {
        std::uint32_t a16 = a * 257;
        std::uint32_t c = (s * 257 * a16 / 65535) >> 8;  // the colour multiplied by alpha, 8 bits
        std::uint32_t c16 = c * 257;
        t[s << 8 | a] = static_cast<unsigned char>((c16 * a16 / 65535 + (65535 - a16)) >> 8);
      }
    }
    return t;
  }();
  return table;
}

VipsKernel vipsKernel(ResampleKernel kernel) {
  switch (kernel) {
    case ResampleKernel::CatmullRom: return VIPS_KERNEL_CUBIC;
    case ResampleKernel::Lanczos3: return VIPS_KERNEL_LANCZOS3;
  }
  return VIPS_KERNEL_CUBIC;
}

}  // namespace

Status initImages() {
  static std::once_flag once;
  static Status started;
  std::call_once(once, [] {
    if (VIPS_INIT("pictavo") != 0) {
      started = fail("failed to start libvips: " + std::string(vips_error_buffer()));
      vips_error_clear();
      return;
    }
    // Nothing is reused between calls, and a cached buffer loader could hand back an image whose
    // memory the caller has already freed.
    vips_cache_set_max(0);
    // Failures reach callers as errors; libvips' warnings would only repeat them on stderr, outside
    // the log's format.
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, dropLibraryWarning, nullptr);
  });
  return started;
}

Status warmUpImages() {
  PICTAVO_TRY(initImages());
  constexpr int kSide = 16;
  for (int bands : {3, 4}) {
    PICTAVO_TRY_ASSIGN(Image picture, Image::fromPixels(kSide, kSide, bands, std::string(kSide * kSide * bands, '\x80')));
    PICTAVO_TRY_ASSIGN(std::string encoded, bands == 3 ? picture.encodeJPEG(85) : picture.encodeWebP(85));
    PICTAVO_TRY_ASSIGN(Image decoded, Image::decode(encoded, bands == 3 ? ImageDecoder::JPEG : ImageDecoder::WebP));
    PICTAVO_TRY(decoded.resize(kSide / 2, kSide / 2, ResampleKernel::Lanczos3));
  }
  return {};
}

Result<Image> Image::decode(std::string_view bytes, ImageDecoder decoder) {
  PICTAVO_TRY(initImages());
  if (!hasSignature(bytes, decoder)) return fail(format("not a %s file", formatName(decoder)));
  std::string patched;
  if (decoder == ImageDecoder::WebPIgnoringAlphaFlag) bytes = patched = withoutAlphaFlag(bytes);
  bytes = stripTexts(bytes, decoder, patched);
  try {
    // copy_memory runs the decoder to the end while `bytes` is still alive.
    return ImageAccess::wrap(toEightBitSRGB(load(bytes, decoder)).copy_memory());
  } catch (const VError& e) {
    return fail(vipsText(e, format("invalid %s data", formatName(decoder))));
  }
}

Result<ImageSize> Image::readSize(std::string_view bytes, ImageDecoder decoder) {
  PICTAVO_TRY(initImages());
  if (!hasSignature(bytes, decoder)) return fail(format("not a %s file", formatName(decoder)));
  std::string patched;
  if (decoder == ImageDecoder::WebPIgnoringAlphaFlag) bytes = patched = withoutAlphaFlag(bytes);
  bytes = stripTexts(bytes, decoder, patched);
  try {
    VImage header = load(bytes, decoder);
    return ImageSize{header.width(), header.height()};
  } catch (const VError& e) {
    return fail(vipsText(e, format("invalid %s data", formatName(decoder))));
  }
}

Result<Image> Image::decodeFile(const std::string& path, ImageFormat kind, int jpegShrink) {
  PICTAVO_TRY(initImages());
  const char* file = path.c_str();
  std::optional<std::string> withoutTexts;
  if (kind == ImageFormat::PNG) {
    auto stripped = pngFileWithoutTexts(path);
    if (!stripped) return fail(stripped.error().text());
    withoutTexts = std::move(*stripped);
  }
  try {
    if (withoutTexts) return ImageAccess::wrap(toEightBitSRGB(load(*withoutTexts, ImageDecoder::PNG)).copy_memory());
    // Made only once a loader below takes it: a loader call owns and frees its options.
    auto options = VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
    VImage loaded;
    switch (kind) {
      case ImageFormat::JPEG:
        loaded = VImage::jpegload(file, options->set("shrink", jpegShrink == 2 || jpegShrink == 4 || jpegShrink == 8 ? jpegShrink : 1));
        break;
      case ImageFormat::PNG: loaded = VImage::pngload(file, options); break;
      case ImageFormat::GIF: loaded = VImage::gifload(file, options); break;
      case ImageFormat::TIFF: loaded = VImage::tiffload(file, options); break;
      case ImageFormat::WebP: loaded = VImage::webpload(file, options); break;
      // libvips reads bitmaps through ImageMagick only.
      case ImageFormat::BMP: loaded = VImage::magickload(file, options); break;
    }
    return ImageAccess::wrap(toEightBitSRGB(loaded).copy_memory());
  } catch (const VError& e) {
    return fail(vipsText(e, format("invalid %s data", imageFormatName(kind))));
  }
}

Result<Image> Image::fromPixels(int width, int height, int bands, std::string_view pixels) {
  PICTAVO_TRY(initImages());
  if (width <= 0 || height <= 0 || (bands != 3 && bands != 4))
    return errorf("invalid image shape %dx%d with %d bands", width, height, bands);
  if (pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(bands))
    return errorf("%d bytes of pixels do not fill %dx%d with %d bands", pixels.size(), width, height, bands);
  try {
    VipsImage* copy = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, bands,
                                                      VIPS_FORMAT_UCHAR);
    if (copy == nullptr) throw VError();
    VImage image(copy);
    return ImageAccess::wrap(image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
  } catch (const VError& e) {
    return fail(vipsText(e, "cannot build image"));
  }
}

int Image::width() const { return impl_->image.width(); }
int Image::height() const { return impl_->image.height(); }
int Image::bands() const { return impl_->image.bands(); }
bool Image::hasAlpha() const { return impl_->image.bands() == 4; }

Result<std::string> Image::pixels() const {
  try {
    std::size_t size = 0;
    void* data = impl_->image.write_to_memory(&size);
    std::string bytes(static_cast<const char*>(data), size);
    g_free(data);
    return bytes;
  } catch (const VError& e) {
    return fail(vipsText(e, "cannot read pixels"));
  }
}

Result<Image> Image::crop(int left, int top, int cropWidth, int cropHeight) const {
  if (left < 0 || top < 0 || cropWidth <= 0 || cropHeight <= 0 || left > width() - cropWidth ||
      top > height() - cropHeight)
    return errorf("crop %dx%d at %d,%d lies outside the %dx%d image", cropWidth, cropHeight, left, top, width(),
                  height());
  try {
    return ImageAccess::wrap(impl_->image.extract_area(left, top, cropWidth, cropHeight));
  } catch (const VError& e) {
    return fail(vipsText(e, "cannot crop"));
  }
}

Result<Image> Image::resize(int newWidth, int newHeight, ResampleKernel kernel) const {
  if (newWidth <= 0 || newHeight <= 0) return errorf("invalid image size %dx%d", newWidth, newHeight);
  try {
    VImage in = impl_->image;
    // libvips filters each band on its own; premultiplying keeps the colour of invisible pixels out.
    if (hasAlpha()) in = in.premultiply();
    VImage out = in.resize(static_cast<double>(newWidth) / width(),
                           VImage::option()
                               ->set("vscale", static_cast<double>(newHeight) / height())
                               ->set("kernel", vipsKernel(kernel)));
    // The scale factors are rounded to an output size; make it the requested one whatever the rounding.
    if (out.width() != newWidth || out.height() != newHeight)
      out = out.embed(0, 0, newWidth, newHeight, VImage::option()->set("extend", VIPS_EXTEND_COPY));
    // Casting truncates; round first so a float result does not drift one level darker.
    if (hasAlpha()) out = out.unpremultiply().rint().cast(VIPS_FORMAT_UCHAR);
    return ImageAccess::wrap(out);
  } catch (const VError& e) {
    return fail(vipsText(e, "cannot resize"));
  }
}

Result<Image> Image::flattenOntoWhite() const {
  if (!hasAlpha()) return *this;
  try {
    const auto& table = flattenTable();
    VImage lut = VImage::new_from_memory(const_cast<unsigned char*>(table.data()), table.size(),
                                         static_cast<int>(table.size()), 1, 1, VIPS_FORMAT_UCHAR);
    const VImage& image = impl_->image;
    VImage colour = image.extract_band(0, VImage::option()->set("n", 3)).cast(VIPS_FORMAT_USHORT);
    VImage alpha = image.extract_band(3).cast(VIPS_FORMAT_USHORT);
    VImage flat = ((colour << 8) | alpha).maplut(lut);
    return ImageAccess::wrap(flat.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
  } catch (const VError& e) {
    return fail(vipsText(e, "cannot flatten"));
  }
}

Result<std::string> Image::encodeJPEG(int quality) const {
  if (hasAlpha()) return fail("JPEG has no alpha channel: flatten the image first");
  try {
    return takeBlob(impl_->image.jpegsave_buffer(
        VImage::option()->set("Q", quality)->set("interlace", false)->set("optimize_coding", false)));
  } catch (const VError& e) {
    return fail(vipsText(e, "cannot encode JPEG"));
  }
}

Result<std::string> Image::encodePNG() const {
  try {
    return takeBlob(impl_->image.pngsave_buffer());
  } catch (const VError& e) {
    return fail(vipsText(e, "cannot encode PNG"));
  }
}

Result<std::string> Image::encodeWebP(int quality) const {
  try {
    return takeBlob(impl_->image.webpsave_buffer(VImage::option()->set("Q", quality)));
  } catch (const VError& e) {
    return fail(vipsText(e, "cannot encode WebP"));
  }
}

Result<std::string> Image::encodeWebPLossless() const {
  try {
    return takeBlob(impl_->image.webpsave_buffer(VImage::option()->set("lossless", true)));
  } catch (const VError& e) {
    return fail(vipsText(e, "cannot encode WebP"));
  }
}

}  // namespace pictavo
