#include "backend/mp4_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace pictavo {
namespace {

// A crafted file could nest containers until memory runs out; real files nest three deep.
constexpr std::size_t kMaxDepth = 64;

class BoxFile {
 public:
  explicit BoxFile(int fd) : fd_(fd) {}
  ~BoxFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BoxFile(BoxFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  BoxFile(const BoxFile&) = delete;
  BoxFile& operator=(const BoxFile&) = delete;
  int fd() const { return fd_; }

  // Exactly `count` bytes at `offset`.
  Result<std::string> read(std::uint64_t offset, std::size_t count) const {
    std::string out(count, '\0');
    std::size_t done = 0;
    while (done < count) {
      ssize_t n = ::pread(fd_, out.data() + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("read: " + errnoText(errno));
      if (n == 0) return fail("unexpected end of file");
      done += static_cast<std::size_t>(n);
    }
    return out;
  }

 private:
  int fd_;
};

std::uint64_t bigEndian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (char c : bytes) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

bool isContainer(std::string_view type) { return type == "moov" || type == "trak" || type == "mdia"; }

// The track header's body (after the box header): version and flags, then the fields whose
// widths depend on the version, ending with width and height.
Result<VideoSize> decodeTrackHeader(const BoxFile& file, std::uint64_t body, std::uint64_t bodySize) {
  PICTAVO_TRY_ASSIGN(std::string version, file.read(body, 1));
  std::uint64_t need = 0;
  switch (version[0]) {
    case 0: need = 4 + 20 + 52 + 8; break;  // times and duration in 32 bits
    case 1: need = 4 + 32 + 52 + 8; break;  // in 64 bits
    default: return errorf("unsupported track header version %d", static_cast<int>(static_cast<unsigned char>(version[0])));
  }
  if (bodySize < need) return fail("track header too short");
  PICTAVO_TRY_ASSIGN(std::string size, file.read(body + need - 8, 8));
  return VideoSize{static_cast<std::uint32_t>(bigEndian(std::string_view(size).substr(0, 4)) >> 16),
                   static_cast<std::uint32_t>(bigEndian(std::string_view(size).substr(4, 4)) >> 16)};
}

struct BoxHeader {
  std::string type;
  std::uint64_t size = 0;        // the whole box, header included
  std::uint64_t headerSize = 0;
};

// The header of the box at `at`, which must end by `end` (its container's end).
Result<BoxHeader> readBoxHeader(const BoxFile& file, std::uint64_t at, std::uint64_t end) {
  if (end - at < 8) return fail("unexpected end of file");
  PICTAVO_TRY_ASSIGN(std::string header, file.read(at, 8));
  BoxHeader box{header.substr(4, 4), bigEndian(std::string_view(header).substr(0, 4)), 8};
  if (box.size == 1) {  // a 64-bit size follows the type
    if (end - at < 16) return fail("unexpected end of file");
    PICTAVO_TRY_ASSIGN(std::string large, file.read(at + 8, 8));
    box.size = bigEndian(large);
    box.headerSize = 16;
  } else if (box.size == 0) {  // the box runs to the end of its container
    box.size = end - at;
  }
  if (box.size < box.headerSize) return errorf("invalid size %d of box %s", box.size, box.type);
  if (box.size > end - at) return errorf("box %s runs past its container", box.type);
  return box;
}

Result<std::pair<BoxFile, std::uint64_t>> openBoxFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail("stat " + path + ": " + errnoText(err));
  }
  return std::pair<BoxFile, std::uint64_t>(std::piecewise_construct, std::forward_as_tuple(fd),
                                           std::forward_as_tuple(static_cast<std::uint64_t>(st.st_size)));
}

}  // namespace

Status checkBoxesWhole(const std::string& path) {
  PICTAVO_TRY_ASSIGN(auto opened, openBoxFile(path));
  const auto& [file, fileSize] = opened;
  bool movie = false;
  for (std::uint64_t at = 0; at < fileSize;) {
    PICTAVO_TRY_ASSIGN(BoxHeader box, readBoxHeader(file, at, fileSize));
    movie = movie || box.type == "moov";
    at += box.size;
  }
  if (!movie) return fail("no movie box");
  return ok();
}

Result<std::optional<VideoSize>> readFirstTrackSize(const std::string& path) {
  PICTAVO_TRY_ASSIGN(auto opened, openBoxFile(path));
  const auto& [file, fileSize] = opened;

  // The ends of the containers being walked, innermost last.
  std::vector<std::uint64_t> ends{fileSize};
  std::uint64_t at = 0;
  while (!ends.empty()) {
    if (at == ends.back()) {
      ends.pop_back();
      continue;
    }
    std::uint64_t end = ends.back();
    PICTAVO_TRY_ASSIGN(BoxHeader box, readBoxHeader(file, at, end));
    const std::uint64_t size = box.size, headerSize = box.headerSize;
    const std::string_view type = box.type;

    if (type == "tkhd") {
      PICTAVO_TRY_ASSIGN(VideoSize found, decodeTrackHeader(file, at + headerSize, size - headerSize));
      return found;
    }
    if (isContainer(type)) {
      if (ends.size() > kMaxDepth) return fail("boxes nested too deeply");
      ends.push_back(at + size);
      at += headerSize;
    } else {
      at += size;
    }
  }
  return std::nullopt;
}

}  // namespace pictavo
