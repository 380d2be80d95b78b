#include "tools/standin/image_maker.h"

#include <vips/vips8>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/base64.h"

namespace pictavo::standin {
namespace {

using vips::VImage;

constexpr std::size_t kMaxDrawnText = 160;

std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Pango reads markup, so the prompt's own angle brackets and ampersands must be escaped.
std::string escapeMarkup(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Cuts at a character boundary so Pango never sees half a UTF-8 sequence.
std::string clipUtf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

// A diagonal blend between two darkish colours taken from the text's hash: different prompts give
// visibly different pictures, and white text stays readable on both ends.
VImage gradient(int width, int height, std::uint32_t seed) {
  auto channel = [&](int shift) { return 30.0 + static_cast<double>((seed >> shift) & 0x7F); };
  const std::vector<double> from = {channel(0), channel(7), channel(14)};
  const std::vector<double> to = {channel(21), channel(3), channel(10)};
  std::vector<double> span(3);
  for (int i = 0; i < 3; ++i) span[static_cast<std::size_t>(i)] = to[static_cast<std::size_t>(i)] - from[static_cast<std::size_t>(i)];

  VImage xy = VImage::xyz(width, height);
  VImage t = xy[0].linear(0.5 / std::max(1, width - 1), 0.0) + xy[1].linear(0.5 / std::max(1, height - 1), 0.0);
  return t.linear(span, from)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Below this no glyph is legible, so the picture is the gradient alone.
bool roomForText(Size size) { return size.width >= 24 && size.height >= 16; }

VImage drawText(VImage base, const std::string& text) {
  const int width = base.width();
  const int height = base.height();
  if (text.empty() || !roomForText({width, height})) return base;

  // "sans 12" at this dpi gives glyphs of roughly min(width, height) / 14 pixels.
  const int pixels = std::max(8, std::min(width, height) / 14);
  VImage mask = VImage::text(escapeMarkup(clipUtf8(text, kMaxDrawnText)).c_str(),
                             VImage::option()
                                 ->set("font", "sans 12")
                                 ->set("dpi", pixels * 6)
                                 ->set("width", std::max(1, width * 86 / 100))
                                 ->set("align", VIPS_ALIGN_CENTRE));
  const int maxHeight = std::max(1, height * 9 / 10);
  if (mask.height() > maxHeight) mask = mask.crop(0, 0, mask.width(), maxHeight);
  if (mask.width() > width) mask = mask.crop(0, 0, width, mask.height());
  mask = mask.embed((width - mask.width()) / 2, (height - mask.height()) / 2, width, height);
  return mask.ifthenelse(std::vector<double>{255, 255, 255}, base, VImage::option()->set("blend", true));
}

std::string encode(const VImage& image, ImageFormat format) {
  void* buffer = nullptr;
  std::size_t length = 0;
  switch (format) {
    case ImageFormat::Png:
      // Low compression: the stand-in should spend its time answering, not deflating gradients.
      image.write_to_buffer(".png", &buffer, &length, VImage::option()->set("compression", 1)->set("strip", true));
      break;
    case ImageFormat::Jpeg:
      image.write_to_buffer(".jpg", &buffer, &length, VImage::option()->set("Q", 85)->set("strip", true));
      break;
    case ImageFormat::Webp:
      image.write_to_buffer(".webp", &buffer, &length, VImage::option()->set("Q", 80)->set("strip", true));
      break;
  }
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

std::string cacheKey(const ImageRequest& r) {
  return std::to_string(r.size.width) + "x" + std::to_string(r.size.height) + "/" +
         std::to_string(static_cast<int>(r.format)) + "/" + r.variation + "/" + r.text;
}

bool probeText() {
  try {
    VImage probe = VImage::text("Pictavo", VImage::option()->set("font", "sans 12")->set("dpi", 72));
    return probe.width() > 0 && probe.avg() > 0.0;
  } catch (const vips::VError&) {
    return false;
  }
}

}  // namespace

std::string_view contentTypeOf(ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: return "image/jpeg";
    case ImageFormat::Webp: return "image/webp";
    case ImageFormat::Png: break;
  }
  return "image/png";
}

bool initImageLibrary(const char* argv0) {
  if (VIPS_INIT(argv0) != 0) return false;
  // Parallelism comes from concurrent requests; one vips worker per render keeps two cores responsive.
  vips_concurrency_set(1);
  vips_cache_set_max_mem(32u << 20);
  return true;
}

ImageMaker::ImageMaker(std::size_t cacheBytes) : cacheLimit_(cacheBytes), textAvailable_(probeText()) {}

Result<std::shared_ptr<const std::string>> ImageMaker::dataUri(const ImageRequest& asked) {
  // A picture too small for text is the same for every prompt, so it is rendered once per size and
  // format: tests and benchmarks that ask for tiny images pay almost nothing per request.
  ImageRequest request = asked;
  if (!roomForText(request.size)) {
    request.text.clear();
    request.variation.clear();
  }
  const std::string key = cacheKey(request);
  {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      recent_.splice(recent_.begin(), recent_, it->second);
      return it->second->second;
    }
  }

  std::string bytes;
  try {
    VImage picture = gradient(request.size.width, request.size.height,
                                 fnv1a(request.text + '\n' + request.variation));
    if (textAvailable_) {
      try {
        picture = drawText(picture, request.text);
      } catch (const vips::VError&) {
        // Text that Pango refuses (odd bytes, say) still gets its gradient.
      }
    }
    bytes = encode(picture, request.format);
  } catch (const vips::VError& e) {
    return fail(std::string("failed to render image: ") + e.what());
  }

  auto uri = std::make_shared<const std::string>("data:" + std::string(contentTypeOf(request.format)) +
                                                 ";base64," + base64Encode(bytes));
  std::lock_guard lock(mutex_);
  if (index_.contains(key) || uri->size() > cacheLimit_) return uri;
  recent_.emplace_front(key, uri);
  index_[key] = recent_.begin();
  cachedBytes_ += uri->size();
  while (cachedBytes_ > cacheLimit_ && !recent_.empty()) {
    cachedBytes_ -= recent_.back().second->size();
    index_.erase(recent_.back().first);
    recent_.pop_back();
  }
  return uri;
}

std::optional<Size> imageDimensions(std::string_view bytes) {
  try {
    // Only the header is read: the image object is dropped before any pixel is decoded.
    VImage image = VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                           VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    return Size{image.width(), image.height()};
  } catch (const vips::VError&) {
    return std::nullopt;
  }
}

}  // namespace pictavo::standin
