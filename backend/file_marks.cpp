#include "backend/file_marks.h"

#include <fcntl.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// libexiv2 0.27 still hands out std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include "backend/generation_details.h"
#include "backend/metadata_texts.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/png_chunks.h"
#include "platform/random.h"
#include "platform/regular_file.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace pictavo {
namespace {

constexpr const char* kRatingKey = "Xmp.xmp.Rating";
constexpr const char* kLabelKey = "Xmp.xmp.Label";
constexpr const char* kSourceTypeKey = "Xmp.iptcExt.DigitalSourceType";
constexpr const char* kPickLabel = "Pick";
constexpr int kRejectedRating = -1;
constexpr std::string_view kPngXmpKeyword = "XML:com.adobe.xmp";
// The box type of XMP in ISO base media files, as the XMP standard names it.
constexpr std::array<unsigned char, 16> kXmpUuid = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                                    0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};
// Top-level boxes of a real clip are a handful; a file with far more is not one.
constexpr std::size_t kMaxTopLevelBoxes = 4096;
// Pictures are rewritten in memory; the library lists nothing larger than 100 MiB.
constexpr std::int64_t kMaxImageFileBytes = 256LL * 1024 * 1024;

void startLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
  });
}

std::string lowerExtension(const std::string& path) { return toLower(extensionOf(path)); }

bool isPickLabel(const std::string& label) {
  return label.size() == 4 && std::equal(label.begin(), label.end(), "pick", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// ---- reading --------------------------------------------------------------------------------------

Result<Exiv2::XmpData> decodePacket(const std::string& packet) {
  startLibraries();
  // XMP has no document type; one that declares any could expand entities without bound.
  if (packet.find("<!DOCTYPE") != std::string::npos || packet.find("<!ENTITY") != std::string::npos)
    return fail("the XMP packet declares a document type");
  Exiv2::XmpData xmp;
  try {
    if (int rc = Exiv2::XmpParser::decode(xmp, packet); rc != 0) return errorf("the XMP packet does not parse (%d)", rc);
  } catch (const std::exception& e) {
    return errorf("the XMP packet does not parse: %v", e.what());
  }
  return xmp;
}

FileMarks marksOf(const Exiv2::XmpData& xmp) {
  FileMarks marks;
  if (auto it = xmp.findKey(Exiv2::XmpKey(kRatingKey)); it != xmp.end()) {
    // Written as a whole number by every tool seen, but typed as a real number.
    std::string text = it->toString();
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() && std::isfinite(value)) {
      if (value < 0) marks.flag = MarkFlag::Reject;
      else marks.rating = static_cast<int>(std::lround(std::min<double>(value, kMaxRating)));
    }
  }
  if (auto it = xmp.findKey(Exiv2::XmpKey(kLabelKey)); it != xmp.end() && marks.flag != MarkFlag::Reject &&
                                                     isPickLabel(it->toString()))
    marks.flag = MarkFlag::Pick;
  return marks;
}

// A box header at the top level of an MP4 file.
struct Box {
  std::string type;
  std::uint64_t at = 0, size = 0;
  std::uint32_t headerSize = 8;
  bool toEnd = false;  // declared size 0: the box runs to the end of the file
  bool xmp = false;    // a uuid box of the XMP type
};

std::uint64_t bigEndian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (char c : bytes) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

// The top-level boxes, which must fill the file exactly.
Result<std::vector<Box>> topLevelBoxes(const RegularFile& file) {
  std::vector<Box> boxes;
  const std::uint64_t end = file.size();
  for (std::uint64_t at = 0; at < end;) {
    if (boxes.size() == kMaxTopLevelBoxes) return fail("too many boxes");
    if (end - at < 8) return fail("the file ends inside a box header");
    PICTAVO_TRY_ASSIGN(std::string header, file.read(at, 8));
    Box box{header.substr(4, 4), at, bigEndian(std::string_view(header).substr(0, 4))};
    if (box.size == 1) {
      if (end - at < 16) return fail("the file ends inside a box header");
      PICTAVO_TRY_ASSIGN(std::string large, file.read(at + 8, 8));
      box.size = bigEndian(large);
      box.headerSize = 16;
    } else if (box.size == 0) {
      box.size = end - at;
      box.toEnd = true;
    }
    if (box.size < box.headerSize) return errorf("box %v has an invalid size", box.type);
    if (box.size > end - at) return errorf("box %v runs past the end of the file", box.type);
    if (box.type == "uuid" && box.size >= box.headerSize + 16) {
      PICTAVO_TRY_ASSIGN(std::string uuid, file.read(at + box.headerSize, 16));
      box.xmp = std::equal(kXmpUuid.begin(), kXmpUuid.end(), uuid.begin(),
                           [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
    }
    boxes.push_back(box);
    at += box.size;
  }
  if (std::none_of(boxes.begin(), boxes.end(), [](const Box& b) { return b.type == "moov"; }))
    return fail("no movie box");
  return boxes;
}

// The packet of the first XMP box, if there is one.
Result<std::optional<std::string>> mp4XmpPacket(const RegularFile& file, const std::vector<Box>& boxes) {
  for (const Box& box : boxes) {
    if (!box.xmp) continue;
    std::uint64_t size = box.size - box.headerSize - 16;
    if (size > kMetadataReadBudget) return fail("the XMP packet is too large");
    PICTAVO_TRY_ASSIGN(std::string packet, file.read(box.at + box.headerSize + 16, static_cast<std::size_t>(size)));
    return std::optional<std::string>(std::move(packet));
  }
  return std::optional<std::string>();
}

Result<std::optional<std::string>> readXmpPacket(const std::string& path) {
  PICTAVO_TRY_ASSIGN(RegularFile file, RegularFile::open(path));
  PICTAVO_TRY_ASSIGN(std::string head, file.readUpTo(0, 12));
  auto format = sniffMediaFormat(head);
  if (!format) return fail("not a PNG, JPEG, WebP or MP4 file");
  if (*format == MediaFormat::MP4) {
    PICTAVO_TRY_ASSIGN(auto boxes, topLevelBoxes(file));
    return mp4XmpPacket(file, boxes);
  }
  const std::string_view keywords[] = {kPngXmpKeyword};
  PICTAVO_TRY_ASSIGN(MetadataTexts found, readMetadataTexts(path, keywords));
  if (found.budgetReached) return fail("the XMP packet is too large");
  for (auto& [key, text] : found.texts)
    if (key == kPngXmpKeyword) return std::optional<std::string>(std::move(text));
  return std::move(found.xmp);
}

// ---- writing --------------------------------------------------------------------------------------

void eraseKey(Exiv2::XmpData& xmp, const char* key) {
  for (auto it = xmp.findKey(Exiv2::XmpKey(key)); it != xmp.end(); it = xmp.findKey(Exiv2::XmpKey(key))) xmp.erase(it);
}

void setXmpText(Exiv2::XmpData& xmp, const char* key, const std::string& text) {
  eraseKey(xmp, key);
  Exiv2::XmpTextValue value;
  value.value_ = text;
  xmp.add(Exiv2::XmpKey(key), &value);
}

void applyMarks(Exiv2::XmpData& xmp, const FileMarks& marks) {
  eraseKey(xmp, kRatingKey);
  if (marks.flag == MarkFlag::Reject) setXmpText(xmp, kRatingKey, std::to_string(kRejectedRating));
  else if (marks.rating > 0) setXmpText(xmp, kRatingKey, std::to_string(marks.rating));
  if (marks.flag == MarkFlag::Pick) {
    setXmpText(xmp, kLabelKey, kPickLabel);
  } else if (auto it = xmp.findKey(Exiv2::XmpKey(kLabelKey)); it != xmp.end() && isPickLabel(it->toString())) {
    // Other tools' labels (colours, say) are theirs to keep.
    eraseKey(xmp, kLabelKey);
  }
}

// Replaces `path` with what `write` puts into a new file beside it, which gets the old file's mode
// and times: a file's id and its place among the newest follow its modification time, and a mark
// changes neither.
Status replaceKeepingTimes(const std::string& path, const struct stat& old, const std::function<Status(int fd)>& write) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string temp = joinPath(dir, "." + baseName(path) + ".tmp-" + randomHex(8));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errorf("open %v: %v", temp, errnoText(errno));
  bool renamed = false;
  std::unique_ptr<int, std::function<void(int*)>> cleanup(&fd, [&](int* f) {
    if (*f >= 0) ::close(*f);
    if (!renamed) ::unlink(temp.c_str());
  });
  PICTAVO_TRY(write(fd));
  if (::fchmod(fd, old.st_mode & 07777) != 0) return errorf("chmod %v: %v", temp, errnoText(errno));
  const struct timespec times[2] = {old.st_atim, old.st_mtim};
  if (::futimens(fd, times) != 0) return errorf("set times of %v: %v", temp, errnoText(errno));
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return errorf("close %v: %v", temp, errnoText(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return errorf("rename %v: %v", path, errnoText(errno));
  renamed = true;
  return ok();
}

Status writeBytes(int fd, std::string_view bytes, const std::string& what) {
  if (!writeAll(fd, bytes)) return errorf("write %v: %v", what, errnoText(errno));
  return ok();
}

Result<std::string> imageWithMarks(const std::string& bytes, const FileMarks& marks) {
  try {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()));
    if (!image.get()) return fail("unknown image format");
    image->readMetadata();
    applyMarks(image->xmpData(), marks);
    // With no properties left, libexiv2 would write back the packet it read.
    if (image->xmpData().empty()) image->clearXmpPacket();
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.seek(0, Exiv2::BasicIo::beg);
    Exiv2::DataBuf data = io.read(static_cast<long>(io.size()));
    return std::string(reinterpret_cast<const char*>(data.pData_), static_cast<std::size_t>(data.size_));
  } catch (const std::exception& e) {
    return errorf("%v", e.what());
  }
}

// Copies `count` bytes at `offset` of `in` to `fd`, a piece at a time.
Status copyRange(const RegularFile& in, std::uint64_t offset, std::uint64_t count, int fd, const std::string& what) {
  constexpr std::uint64_t kPiece = 1 << 20;
  for (std::uint64_t done = 0; done < count;) {
    std::size_t n = static_cast<std::size_t>(std::min(kPiece, count - done));
    PICTAVO_TRY_ASSIGN(std::string piece, in.read(offset + done, n));
    PICTAVO_TRY(writeBytes(fd, piece, what));
    done += n;
  }
  return ok();
}

// The XMP packet with the marks applied; "" when no property is left.
Result<std::string> packetWithMarks(const std::optional<std::string>& packet, const FileMarks& marks) {
  Exiv2::XmpData xmp;
  if (packet) {
    PICTAVO_TRY_ASSIGN(xmp, decodePacket(*packet));
  }
  applyMarks(xmp, marks);
  std::string encoded;
  if (xmp.empty()) return encoded;
  try {
    if (int rc = Exiv2::XmpParser::encode(encoded, xmp, Exiv2::XmpParser::useCompactFormat); rc != 0)
      return errorf("failed to encode XMP (%d)", rc);
  } catch (const std::exception& e) {
    return errorf("failed to encode XMP: %v", e.what());
  }
  return encoded;
}

// The iTXt chunk of an XMP packet: keyword, no compression, no language, no translated keyword.
std::string pngXmpChunk(const std::string& packet) {
  std::string data = std::string(kPngXmpKeyword) + std::string("\0\0\0\0\0", 5) + packet;
  std::string out;
  auto put32 = [&](std::uint32_t v) {
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>(v >> shift & 0xff);
  };
  put32(static_cast<std::uint32_t>(data.size()));
  out += "iTXt";
  out += data;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(out.data() + 4), out.size() - 4);
  put32(static_cast<std::uint32_t>(crc));
  return out;
}

// A PNG rewritten chunk by chunk, streamed from the file: the XMP text is put in place of the old
// one (or after IHDR), other XMP texts are left out, and every other chunk and byte is copied as
// it is. A PNG whose chunks do not reach IEND is refused.
Status writePngMarks(const std::string& path, const struct stat& st, const std::optional<std::string>& packet,
                     const FileMarks& marks) {
  PICTAVO_TRY_ASSIGN(RegularFile file, RegularFile::open(path));
  std::vector<PngChunk> chunks;
  std::vector<bool> xmpChunk;
  Status failed = ok();
  PICTAVO_TRY(walkPngChunks(file, [&](const PngChunk& chunk) {
    bool xmp = false;
    if (isPngTextChunk(chunk.typeName()) && chunk.length > kPngXmpKeyword.size()) {
      auto head = file.read(chunk.dataOffset(), kPngXmpKeyword.size() + 1);
      if (!head) {
        failed = std::unexpected(head.error());
        return false;
      }
      xmp = std::string_view(*head) == std::string(kPngXmpKeyword) + '\0';
    }
    chunks.push_back(chunk);
    xmpChunk.push_back(xmp);
    return true;
  }));
  PICTAVO_TRY(failed);
  if (chunks.empty() || chunks.front().typeName() != "IHDR") return fail("IHDR is not the first chunk");
  if (chunks.back().typeName() != "IEND") return fail("no IEND chunk");
  PICTAVO_TRY_ASSIGN(std::string encoded, packetWithMarks(packet, marks));
  const std::string chunk = encoded.empty() ? std::string() : pngXmpChunk(encoded);
  const bool hadXmp = std::find(xmpChunk.begin(), xmpChunk.end(), true) != xmpChunk.end();
  return replaceKeepingTimes(path, st, [&](int fd) -> Status {
    PICTAVO_TRY(writeBytes(fd, kPngSignature, path));
    bool placed = false;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const PngChunk& c = chunks[i];
      if (xmpChunk[i]) {
        if (!placed) PICTAVO_TRY(writeBytes(fd, chunk, path));
        placed = true;
        continue;
      }
      PICTAVO_TRY(copyRange(file, c.offset, c.end() - c.offset, fd, path));
      if (i == 0 && !hadXmp) {
        PICTAVO_TRY(writeBytes(fd, chunk, path));
        placed = true;
      }
    }
    // Whatever follows IEND stays too.
    std::uint64_t end = chunks.back().end();
    return copyRange(file, end, file.size() - end, fd, path);
  });
}

Status writeImageMarks(const std::string& path, const struct stat& st, const FileMarks& marks) {
  if (st.st_size > kMaxImageFileBytes) return fail("file too large");
  PICTAVO_TRY_ASSIGN(std::string bytes, readFile(path));
  PICTAVO_TRY_ASSIGN(bytes, imageWithMarks(bytes, marks));
  return replaceKeepingTimes(path, st, [&](int fd) { return writeBytes(fd, bytes, path); });
}

std::string boxHeader(std::uint64_t size, std::string_view type, bool large) {
  std::string out;
  auto put = [&](std::uint64_t v, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xff);
  };
  put(large ? 1 : size, 4);
  out.append(type);
  if (large) put(size, 8);
  return out;
}

// The clip's boxes are copied byte for byte (so no offset into the media data moves); an XMP box at
// the end is left out, one elsewhere becomes a "free" box of the same size, and the new XMP box is
// appended.
Status writeVideoMarks(const std::string& path, const struct stat& st, const FileMarks& marks) {
  PICTAVO_TRY_ASSIGN(RegularFile file, RegularFile::open(path));
  auto boxes = topLevelBoxes(file);
  if (!boxes) return errorf("damaged video: %v", boxes.error());
  PICTAVO_TRY_ASSIGN(auto packet, mp4XmpPacket(file, *boxes));
  Exiv2::XmpData xmp;
  if (packet) {
    PICTAVO_TRY_ASSIGN(xmp, decodePacket(*packet));
  }
  applyMarks(xmp, marks);
  // The box says what made the clip, as a picture's XMP does; only our own record can tell.
  if (xmp.findKey(Exiv2::XmpKey(kSourceTypeKey)) == xmp.end()) {
    auto details = readGenerationDetails(path);
    if (details && *details && !(*details)->digitalSourceType.empty())
      setXmpText(xmp, kSourceTypeKey, (*details)->digitalSourceType);
  }
  std::string encoded;
  if (!xmp.empty()) {
    try {
      if (int rc = Exiv2::XmpParser::encode(encoded, xmp, Exiv2::XmpParser::useCompactFormat); rc != 0)
        return errorf("failed to encode XMP (%d)", rc);
    } catch (const std::exception& e) {
      return errorf("failed to encode XMP: %v", e.what());
    }
  }
  return replaceKeepingTimes(path, st, [&](int fd) -> Status {
    for (std::size_t i = 0; i < boxes->size(); ++i) {
      const Box& box = (*boxes)[i];
      bool last = i + 1 == boxes->size();
      if (box.xmp && last) continue;
      if (box.xmp) {
        std::string header = boxHeader(box.size, "free", box.headerSize == 16);
        PICTAVO_TRY(writeBytes(fd, header, path));
        PICTAVO_TRY(writeBytes(fd, std::string(static_cast<std::size_t>(box.size - header.size()), '\0'), path));
        continue;
      }
      if (box.toEnd) {
        // A box that ran to the end of the file must now say its size, as a box follows it; its
        // header keeps its length so that nothing after it moves.
        if (box.size > 0xffffffffULL) return errorf("box %v runs to the end of a file too large to mark", box.type);
        PICTAVO_TRY(writeBytes(fd, boxHeader(box.size, box.type, false), path));
        PICTAVO_TRY(copyRange(file, box.at + 8, box.size - 8, fd, path));
        continue;
      }
      PICTAVO_TRY(copyRange(file, box.at, box.size, fd, path));
    }
    if (encoded.empty()) return ok();
    std::string box = boxHeader(8 + 16 + encoded.size(), "uuid", false);
    box.append(reinterpret_cast<const char*>(kXmpUuid.data()), kXmpUuid.size());
    box += encoded;
    return writeBytes(fd, box, path);
  });
}

}  // namespace

std::string_view flagName(MarkFlag flag) {
  switch (flag) {
    case MarkFlag::Pick: return "pick";
    case MarkFlag::Reject: return "reject";
    case MarkFlag::None: break;
  }
  return "none";
}

std::optional<MarkFlag> flagFromName(std::string_view name) {
  if (name == "none") return MarkFlag::None;
  if (name == "pick") return MarkFlag::Pick;
  if (name == "reject") return MarkFlag::Reject;
  return std::nullopt;
}

Result<FileMarks> marksFromXmp(const std::string& packet) {
  PICTAVO_TRY_ASSIGN(Exiv2::XmpData xmp, decodePacket(packet));
  return marksOf(xmp);
}

Result<FileMarks> readFileMarks(const std::string& path) {
  auto packet = readXmpPacket(path);
  if (!packet) return errorf("failed to read marks of %v: %v", baseName(path), packet.error());
  if (!*packet) return FileMarks{};
  auto marks = marksFromXmp(**packet);
  if (!marks) return errorf("failed to read marks of %v: %v", baseName(path), marks.error());
  return marks;
}

Status writeFileMarks(const std::string& path, const FileMarks& wanted) {
  return updateFileMarks(path, [&](FileMarks& marks) { marks = wanted; });
}

Status updateFileMarks(const std::string& path, const std::function<void(FileMarks&)>& change, FileMarks* written) {
  startLibraries();
  const std::string name = baseName(path);
  std::string ext = lowerExtension(path);
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".webp" && ext != ".mp4")
    return errorf("failed to write marks of %v: unsupported file type", name);
  // A link would be replaced by a copy of what it points to; the file itself is what is marked.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errorf("failed to write marks of %v: %v", name, errnoText(errno));
  if (!S_ISREG(st.st_mode)) return errorf("failed to write marks of %v: not a regular file", name);
  // What cannot be read is not rewritten: the file stays as it is.
  auto packet = readXmpPacket(path);
  if (!packet) return errorf("failed to read marks of %v: %v", name, packet.error());
  FileMarks current;
  if (*packet) {
    auto read = marksFromXmp(**packet);
    if (!read) return errorf("failed to read marks of %v: %v", name, read.error());
    current = *read;
  }
  FileMarks marks = current;
  change(marks);
  if (marks.rating < 0 || marks.rating > kMaxRating)
    return errorf("failed to write marks of %v: rating %d is out of range 0..%d", name, marks.rating, kMaxRating);
  if (marks.flag == MarkFlag::Reject) marks.rating = 0;
  if (written != nullptr) *written = marks;
  if (current == marks) return ok();
  // The writer is chosen by the name, the reader by the content: a file whose content is not what
  // its name says (a clip named ".webp") is refused, or marks would be reported written that no
  // reader finds.
  auto format = [&]() -> Result<std::optional<MediaFormat>> {
    PICTAVO_TRY_ASSIGN(RegularFile file, RegularFile::open(path));
    PICTAVO_TRY_ASSIGN(std::string head, file.readUpTo(0, 12));
    return sniffMediaFormat(head);
  }();
  if (!format) return errorf("failed to write marks of %v: %v", name, format.error());
  const MediaFormat named = ext == ".mp4" ? MediaFormat::MP4
                            : ext == ".png" ? MediaFormat::PNG
                            : ext == ".webp" ? MediaFormat::WebP
                                             : MediaFormat::JPEG;
  if (*format != named) return errorf("failed to write marks of %v: its content is not what its name says", name);
  Status done = ext == ".mp4"  ? writeVideoMarks(path, st, marks)
                : ext == ".png" ? writePngMarks(path, st, *packet, marks)
                                : writeImageMarks(path, st, marks);
  if (!done) return errorf("failed to write marks of %v: %v", name, done.error());
  return ok();
}

}  // namespace pictavo
