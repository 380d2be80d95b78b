#include "backend/mp4_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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
  // A FIFO or device in a clip's place would be read without end.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(path + " is not a regular file");
  }
  return std::pair<BoxFile, std::uint64_t>(std::piecewise_construct, std::forward_as_tuple(fd),
                                           std::forward_as_tuple(static_cast<std::uint64_t>(st.st_size)));
}

// Boxes looked at by one walk for texts; real files have a few hundred on the way.
constexpr std::size_t kMaxBoxesWalked = std::size_t{1} << 16;

const char* movieTextName(std::string_view type) {
  if (type == "\xa9" "cmt") return "comment";
  if (type == "desc" || type == "\xa9" "des") return "description";
  if (type == "ldes") return "synopsis";
  return nullptr;
}

// One walk for texts: the boxes it may still look at, the budget, and what it found.
class MovieTextWalk {
 public:
  MovieTextWalk(const BoxFile& file, ReadBudget& budget) : file_(file), budget_(budget) {}

  // Calls `visit(box, at)` for each box in [begin, end) while it returns true. Ends quietly at a
  // damaged box, at the walk's step limit, or once the budget is reached.
  template <class Visit>
  Result<bool> eachBox(std::uint64_t begin, std::uint64_t end, Visit visit) {
    for (std::uint64_t at = begin; at < end && !stopped_;) {
      if (++steps_ > kMaxBoxesWalked) return stop();
      auto box = readBoxHeader(file_, at, end);
      if (!box) return stop();
      PICTAVO_TRY_ASSIGN(bool more, visit(*box, at));
      if (!more) return false;
      at += box->size;
    }
    return !stopped_;
  }

  // Takes `count` bytes at `offset` as the text `name`, if the budget allows.
  Result<bool> take(const char* name, std::uint64_t offset, std::uint64_t count) {
    if (count > SIZE_MAX || !budget_.take(static_cast<std::size_t>(count))) return stop();
    PICTAVO_TRY_ASSIGN(std::string text, file_.read(offset, static_cast<std::size_t>(count)));
    texts_.emplace_back(name, std::move(text));
    return true;
  }

  const BoxFile& file() const { return file_; }
  std::vector<std::pair<std::string, std::string>> texts() && { return std::move(texts_); }

 private:
  Result<bool> stop() {
    stopped_ = true;
    return false;
  }

  const BoxFile& file_;
  ReadBudget& budget_;
  std::size_t steps_ = 0;
  bool stopped_ = false;
  std::vector<std::pair<std::string, std::string>> texts_;
};

// An item of the list: its "data" box holds a type indicator (version byte, 24-bit type: 1 is
// UTF-8, 0 is implicit), a locale, then the value.
Result<bool> readListItem(MovieTextWalk& walk, const char* name, const BoxHeader& item, std::uint64_t at) {
  return walk.eachBox(at + item.headerSize, at + item.size, [&](const BoxHeader& box, std::uint64_t boxAt) -> Result<bool> {
    if (box.type != "data") return true;
    std::uint64_t body = boxAt + box.headerSize, bodySize = box.size - box.headerSize;
    if (bodySize < 8) return true;
    PICTAVO_TRY_ASSIGN(std::string indicator, walk.file().read(body, 4));
    std::uint64_t type = bigEndian(std::string_view(indicator).substr(1, 3));
    if (type != 0 && type != 1) return true;
    return walk.take(name, body + 8, bodySize - 8);
  });
}

Result<bool> readUserData(MovieTextWalk& walk, std::uint64_t begin, std::uint64_t end) {
  return walk.eachBox(begin, end, [&](const BoxHeader& box, std::uint64_t at) -> Result<bool> {
    std::uint64_t body = at + box.headerSize, bodyEnd = at + box.size;
    if (box.type == "meta") {
      // ISO's meta box is a full box (4 bytes of version and flags first), QuickTime's is not; its
      // handler box comes first either way.
      if (bodyEnd - body >= 8) {
        PICTAVO_TRY_ASSIGN(std::string peek, walk.file().read(body, 8));
        if (peek.substr(4, 4) != "hdlr") body += 4;
      }
      return walk.eachBox(body, bodyEnd, [&](const BoxHeader& list, std::uint64_t listAt) -> Result<bool> {
        if (list.type != "ilst") return true;
        return walk.eachBox(listAt + list.headerSize, listAt + list.size,
                            [&](const BoxHeader& item, std::uint64_t itemAt) -> Result<bool> {
                              const char* name = movieTextName(item.type);
                              return name ? readListItem(walk, name, item, itemAt) : Result<bool>(true);
                            });
      });
    }
    const char* name = movieTextName(box.type);
    if (name == nullptr || box.type[0] != '\xa9' || bodyEnd - body < 4) return true;
    // A QuickTime string: 16-bit length, 16-bit language, the text.
    PICTAVO_TRY_ASSIGN(std::string head, walk.file().read(body, 4));
    std::uint64_t length = bigEndian(std::string_view(head).substr(0, 2));
    if (length > bodyEnd - body - 4) return true;
    return walk.take(name, body + 4, length);
  });
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> readMovieTexts(const std::string& path, ReadBudget& budget) {
  PICTAVO_TRY_ASSIGN(auto opened, openBoxFile(path));
  const auto& [file, fileSize] = opened;
  MovieTextWalk walk(file, budget);
  auto inMovie = [&](const BoxHeader& child, std::uint64_t childAt) -> Result<bool> {
    if (child.type != "udta") return true;
    return readUserData(walk, childAt + child.headerSize, childAt + child.size);
  };
  PICTAVO_TRY(walk.eachBox(0, fileSize, [&](const BoxHeader& box, std::uint64_t at) -> Result<bool> {
    if (box.type != "moov") return true;
    auto read = walk.eachBox(at + box.headerSize, at + box.size, inMovie);
    if (!read) return read;
    return false;  // the first movie box is the movie
  }));
  return std::move(walk).texts();
}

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
