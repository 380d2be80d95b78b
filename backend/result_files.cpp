#include "backend/result_files.h"

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "backend/mp4_reader.h"
#include "platform/image.h"

namespace pictavo {
namespace {

namespace fs = std::filesystem;

// The extensions results are saved under, with how to check one whole.
enum class Check { Picture, Boxes, None };
struct Candidate {
  const char* extension;
  Check check;
  std::optional<ImageFormat> format;
};
constexpr std::array kPictures = {Candidate{"png", Check::Picture, ImageFormat::PNG},
                                  Candidate{"jpg", Check::Picture, ImageFormat::JPEG},
                                  Candidate{"webp", Check::Picture, ImageFormat::WebP},
                                  Candidate{"gif", Check::Picture, ImageFormat::GIF},
                                  Candidate{"bmp", Check::None, std::nullopt},
                                  Candidate{"svg", Check::None, std::nullopt}};
constexpr std::array kVideos = {Candidate{"mp4", Check::Boxes, std::nullopt}, Candidate{"mov", Check::Boxes, std::nullopt},
                                Candidate{"webm", Check::None, std::nullopt}, Candidate{"avi", Check::None, std::nullopt},
                                Candidate{"mkv", Check::None, std::nullopt}};

bool isWhole(const std::string& path, const Candidate& candidate) {
  switch (candidate.check) {
    case Check::Picture: return Image::decodeFile(path, *candidate.format).has_value();
    case Check::Boxes: return checkBoxesWhole(path).has_value();
    case Check::None: return false;
  }
  return false;
}

// A stored name must stay a file name inside the folder.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::span<const Candidate> candidatesFor(ResultKind kind) {
  return kind == ResultKind::Image ? std::span<const Candidate>(kPictures) : std::span<const Candidate>(kVideos);
}

}  // namespace

bool hasResultNamed(const std::string& folder, const std::string& prefix, ResultKind kind) {
  if (!isPlainName(prefix)) return false;
  for (const auto& candidate : candidatesFor(kind)) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(fs::path(folder) / (prefix + "." + candidate.extension), ec))) return true;
  }
  return false;
}

std::string findWholeResult(const std::string& folder, const std::string& prefix, ResultKind kind,
                            Clock::TimePoint notBefore) {
  if (folder.empty() || !isPlainName(prefix)) return {};
  for (const auto& candidate : candidatesFor(kind)) {
    fs::path path = fs::path(folder) / (prefix + "." + candidate.extension);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
    auto modified = fs::last_write_time(path, ec);
    if (ec || std::chrono::file_clock::to_sys(modified) < notBefore) continue;
    if (isWhole(path.string(), candidate)) return path.string();
  }
  return {};
}

}  // namespace pictavo
