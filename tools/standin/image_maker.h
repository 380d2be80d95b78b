#pragma once
// Real pictures for the image operations: a gradient whose colours follow the prompt, with the prompt
// drawn on it. libvips stays inside image_maker.cpp so the rest of the stand-in builds without it.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.h"
#include "tools/standin/fault_markers.h"

namespace pictavo::standin {

struct ImageRequest {
  Size size;
  ImageFormat format = ImageFormat::Png;
  std::string text;       // drawn on the picture
  std::string variation;  // with the text, picks the colours (the seed, say)
};

std::string_view contentTypeOf(ImageFormat format);

class ImageMaker {
 public:
  // Renders are cached by (size, format, text) up to `cacheBytes` of data URIs, so a batch that
  // repeats a prompt costs one render.
  explicit ImageMaker(std::size_t cacheBytes = 64u << 20);

  // The picture as a "data:image/...;base64," URI. Pictures under 24x16 carry no text and do not
  // depend on it.
  Result<std::shared_ptr<const std::string>> dataUri(const ImageRequest& asked);

  // Whether text can be drawn here (fonts and Pango present); without it pictures are plain gradients.
  bool textAvailable() const { return textAvailable_; }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const std::string>>;

  std::mutex mutex_;
  std::list<Entry> recent_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t cachedBytes_ = 0;
  std::size_t cacheLimit_;
  bool textAvailable_ = false;
};

// Width and height of an encoded picture, read from its header; nothing when it is not one.
std::optional<Size> imageDimensions(std::string_view bytes);

// Initialises libvips for this process; call once from main before any thread starts.
bool initImageLibrary(const char* argv0);

}  // namespace pictavo::standin
