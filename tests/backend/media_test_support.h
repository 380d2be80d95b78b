#pragma once
// Fixtures shared by the media library and image server tests.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "backend/config_provider.h"
#include "platform/image.h"

namespace pictavo::testing {

// Settings with only the output folder in use. Tests may queue answers that the next reads of the
// folder get before it falls back to the stored one, to move the folder between two reads.
class FolderConfig final : public ConfigProvider {
 public:
  explicit FolderConfig(std::string dir) : dir_(std::move(dir)) {}

  std::string GetOutputDirectory() override {
    std::lock_guard lock(mutex_);
    if (!next_.empty()) {
      std::string d = next_.front();
      next_.pop_front();
      return d;
    }
    return dir_;
  }
  Status SetOutputDirectory(const std::string& path) override {
    std::lock_guard lock(mutex_);
    if (refuseSet) return fail("refused");
    dir_ = path;
    return ok();
  }
  void queueReads(std::initializer_list<std::string> dirs) {
    std::lock_guard lock(mutex_);
    next_.insert(next_.end(), dirs);
  }
  bool refuseSet = false;
  bool embedDetails = true;
  bool GetEmbedGenerationDetails() override { return embedDetails; }

  ImageGeneratorSettings GetImageGeneratorSettings() override { return {}; }
  ImageTransformSettings GetImageTransformSettings() override { return {}; }
  std::string GetLLMBasePrompt() override { return ""; }
  std::int64_t GetLLMConcurrentReqs() override { return 0; }
  LLMProviderConfig GetLLMProviderConfig(const std::string&) override { return {}; }
  std::string GetLLMProxyURL() override { return ""; }
  std::string GetLanguage() override { return ""; }
  PromptFactorySettings GetPromptFactorySettings() override { return {}; }
  RetrySettings GetRetrySettings() override { return {}; }
  std::string GetSelectedLLMProvider() override { return ""; }
  std::string GetTheme() override { return ""; }
  UISettings GetUISettings() override { return {}; }
  VideoGeneratorSettings GetVideoGeneratorSettings() override { return {}; }
  WindowSettings GetWindowSettings() override { return {}; }
  bool HasLLMProviderKey(const std::string&) override { return false; }
  Status UpdateImageGeneratorSettings(ImageGeneratorSettings) override { return ok(); }
  Status UpdateImageTransformSettings(ImageTransformSettings) override { return ok(); }
  Status UpdateLLMBasePrompt(const std::string&) override { return ok(); }
  Status UpdateLLMConcurrentReqs(std::int64_t) override { return ok(); }
  Status UpdateLLMProviderConfig(const std::string&, const LLMProviderConfig&) override { return ok(); }
  Status UpdateLLMProxyURL(const std::string&) override { return ok(); }
  Status UpdateLanguage(const std::string&) override { return ok(); }
  Status UpdatePromptFactorySettings(const PromptFactorySettings&) override { return ok(); }
  Status UpdateSelectedLLMProvider(const std::string&) override { return ok(); }
  Status UpdateTheme(const std::string&) override { return ok(); }
  Status UpdateUISettings(const UISettings&) override { return ok(); }
  Status UpdateVideoGeneratorSettings(VideoGeneratorSettings) override { return ok(); }
  Status UpdateWindowSettings(WindowSettings) override { return ok(); }

 private:
  std::mutex mutex_;
  std::string dir_;
  std::deque<std::string> next_;
};

// A picture of the given size with a gradient (so encoders have something to do), encoded whole.
inline std::string encodedPicture(int width, int height, bool png, bool alpha = false) {
  int bands = alpha ? 4 : 3;
  std::string pixels(static_cast<std::size_t>(width) * height * bands, '\0');
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int b = 0; b < bands; ++b)
        pixels[(static_cast<std::size_t>(y) * width + x) * bands + b] = static_cast<char>(b == 3 ? 200 : (x * 7 + y * 3 + b * 50) & 255);
  auto image = Image::fromPixels(width, height, bands, pixels).value();
  return (png ? image.encodePNG() : image.encodeJPEG(90)).value();
}

// Sets a file's modification time to whole Unix seconds.
inline void setModifiedTime(const std::string& path, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// ISO base media boxes, written by hand: a type and a body, sized automatically.
inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string box(const std::string& type, const std::string& body) {
  return be32(static_cast<std::uint32_t>(8 + body.size())) + type + body;
}
// A track header whose last two fields are the given 16.16 width and height.
inline std::string tkhd(int version, std::uint32_t width16, std::uint32_t height16) {
  std::string body(1, static_cast<char>(version));
  body += std::string(3, '\0');                                  // flags
  body += std::string(version == 1 ? 32 : 20, '\x01');            // times, track id, reserved, duration
  body += std::string(52, '\0');                                  // reserved, layer, group, volume, matrix
  return box("tkhd", body + be32(width16) + be32(height16));
}
inline std::string trak(const std::string& header, const std::string& rest = "") {
  return box("trak", header + box("mdia", box("mdhd", std::string(24, '\0')) + rest));
}
inline std::string mp4(const std::string& moovBody) {
  return box("ftyp", std::string("isom\0\0\0\0isomiso2", 16)) + box("mdat", std::string(64, 'x')) + box("moov", moovBody);
}

// A Unix socket bound at `path`: it exists, but cannot be opened as a file.
class SocketFile {
 public:
  explicit SocketFile(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SocketFile() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

}  // namespace pictavo::testing
