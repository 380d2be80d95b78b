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
enum class Check { Picture, Boxes };
struct Candidate {
  const char* extension;
  Check check;
  std::optional<ImageFormat> format;
};
constexpr std::array kPictures = {Candidate{"png", Check::Picture, ImageFormat::PNG},
                                  Candidate{"jpg", Check::Picture, ImageFormat::JPEG},
                                  Candidate{"webp", Check::Picture, ImageFormat::WebP},
                                  Candidate{"gif", Check::Picture, ImageFormat::GIF}};
constexpr std::array kVideos = {Candidate{"mp4", Check::Boxes, std::nullopt},
                                Candidate{"mov", Check::Boxes, std::nullopt}};

bool isWhole(const std::string& path, const Candidate& candidate) {
  if (candidate.check == Check::Boxes) return checkBoxesWhole(path).has_value();
  return Image::decodeFile(path, *candidate.format).has_value();
}

// A stored name must stay a file name inside the folder.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace

std::string findWholeResult(const std::string& folder, const std::string& prefix, ResultKind kind,
                            Clock::TimePoint notBefore) {
  if (folder.empty() || !isPlainName(prefix)) return {};
  const auto& candidates = kind == ResultKind::Image ? std::span<const Candidate>(kPictures) : std::span<const Candidate>(kVideos);
  for (const auto& candidate : candidates) {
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
