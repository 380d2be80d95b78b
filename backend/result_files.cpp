#include "backend/result_files.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/mp4_reader.h"

namespace pictavo {
namespace {

namespace fs = std::filesystem;

// The extensions results are saved under, with how to check one whole.
enum class Check { PNG, JPEG, WebP, GIF, Boxes, None };
struct Candidate {
  const char* extension;
  Check check;
};
constexpr std::array kPictures = {Candidate{"png", Check::PNG},   Candidate{"jpg", Check::JPEG},
                                  Candidate{"webp", Check::WebP}, Candidate{"gif", Check::GIF},
                                  Candidate{"bmp", Check::None},  Candidate{"svg", Check::None}};
constexpr std::array kVideos = {Candidate{"mp4", Check::Boxes}, Candidate{"mov", Check::Boxes}, Candidate{"webm", Check::None},
                                Candidate{"avi", Check::None}, Candidate{"mkv", Check::None}};

// The first and last bytes of a file, read without the rest: a result is written from its start to
// its end, so one cut short lacks the end its format closes with. Decoding every candidate whole
// cost a resume of thousands of large results minutes.
struct Ends {
  std::string head, tail;
  std::uint64_t size = 0;
};

std::optional<Ends> readEnds(const std::string& path, std::size_t headBytes, std::size_t tailBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  Ends ends;
  bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= headBytes + tailBytes;
  if (read) {
    ends.size = static_cast<std::uint64_t>(st.st_size);
    ends.head.resize(headBytes);
    ends.tail.resize(tailBytes);
    read = ::pread(fd, ends.head.data(), headBytes, 0) == static_cast<ssize_t>(headBytes) &&
           ::pread(fd, ends.tail.data(), tailBytes, static_cast<off_t>(ends.size - tailBytes)) == static_cast<ssize_t>(tailBytes);
  }
  ::close(fd);
  if (!read) return std::nullopt;
  return ends;
}

std::uint32_t littleEndian32(std::string_view b) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[3])) << 24;
}

// Whether the file starts as its format starts and ends as its format ends.
bool hasBothEnds(const std::string& path, Check check) {
  using namespace std::string_view_literals;
  switch (check) {
    case Check::PNG: {
      // The signature and the header chunk; the closing IEND chunk (empty, with its fixed CRC).
      auto e = readEnds(path, 16, 12);
      return e && e->head == "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR"sv && e->tail == "\0\0\0\0IEND\xae\x42\x60\x82"sv;
    }
    case Check::JPEG: {
      auto e = readEnds(path, 3, 2);
      return e && e->head == "\xff\xd8\xff"sv && e->tail == "\xff\xd9"sv;
    }
    case Check::WebP: {
      // The RIFF container counts its own length.
      auto e = readEnds(path, 12, 0);
      return e && e->head.starts_with("RIFF") && e->head.substr(8) == "WEBP" &&
             std::uint64_t{littleEndian32(std::string_view(e->head).substr(4, 4))} + 8 == e->size;
    }
    case Check::GIF: {
      auto e = readEnds(path, 6, 1);
      return e && (e->head == "GIF87a" || e->head == "GIF89a") && e->tail == ";";
    }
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
    if (hasBothEnds(path.string(), candidate.check)) return path.string();
  }
  return {};
}

}  // namespace pictavo
