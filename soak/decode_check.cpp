// pictavo-soak-decode: decodes pictures whole, every pixel, with the program's own decoders, so the
// soak can tell a complete result file from a damaged or partly written one (a header alone can
// look fine on a file that was cut short).
//
// Reads one path per line from standard input and answers one line per path, in order:
//   ok <width> <height> <path>
//   bad <path>: <reason>
// The decoder follows the file name's extension (.png, .jpg/.jpeg, .webp), as the application
// names its results by type; a file whose content is another format is reported as bad.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/image.h"
#include "platform/image_header.h"

namespace {

using namespace pictavo;

struct Kind {
  ImageDecoder decoder;
  ImageFormat format;
};

std::optional<Kind> kindOf(const std::string& path) {
  auto dot = path.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string ext = path.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return Kind{ImageDecoder::PNG, ImageFormat::PNG};
  if (ext == "jpg" || ext == "jpeg") return Kind{ImageDecoder::JPEG, ImageFormat::JPEG};
  if (ext == "webp") return Kind{ImageDecoder::WebP, ImageFormat::WebP};
  return std::nullopt;
}

std::string check(const std::string& path) {
  auto kind = kindOf(path);
  if (!kind) return "bad " + path + ": not a picture name (.png, .jpg, .jpeg, .webp)";
  auto bytes = readFile(path);
  if (!bytes) return "bad " + path + ": " + bytes.error().text();
  if (bytes->empty()) return "bad " + path + ": empty file";
  auto sniffed = sniffImageFormat(*bytes);
  if (!sniffed || *sniffed != kind->format)
    return "bad " + path + ": content is " + (sniffed ? imageFormatName(*sniffed) : "not a known picture format") +
           ", name says " + imageFormatName(kind->format);
  auto image = Image::decode(*bytes, kind->decoder);
  if (!image) return "bad " + path + ": " + image.error().text();
  return "ok " + std::to_string(image->width()) + " " + std::to_string(image->height()) + " " + path;
}

}  // namespace

int main() {
  if (auto ready = initImages(); !ready) {
    std::fprintf(stderr, "pictavo-soak-decode: %s\n", ready.error().text().c_str());
    return 2;
  }
  std::ios::sync_with_stdio(false);
  for (std::string path; std::getline(std::cin, path);) {
    if (path.empty()) continue;
    std::cout << check(path) << '\n';
  }
  std::cout.flush();
  return 0;
}
