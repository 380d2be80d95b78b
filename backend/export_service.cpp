/*
 * Exports chosen files either by copying each one into a folder or by storing all of them,
 * uncompressed, in one ZIP archive, and can then draw a PDF contact sheet of the files that made
 * it. Each output is written under a hidden temporary name in its target's folder, flushed with
 * fsync and only then renamed into place, while a TemporaryFile guard unlinks it on an early
 * return. Folder copies claim their final name with a no-replace rename over numbered candidates;
 * archive entries get numbered names from a set of those already used. exportFiles checks
 * cancellation before each item and records one result per item it finishes, in item order, which
 * the sheet step relies on to pick out the successful ones.
 */
#include "backend/export_service.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>

#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/image.h"
#include "platform/image_header.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/regular_file.h"

namespace pictavo {
namespace {

// One mebibyte: both the folder copy and the archive writer read the source in pieces of at most
// this size, so memory stays bounded whatever the file's size.
constexpr std::size_t kCopyChunk = 1 << 20;
// Larger pictures get an empty frame on the sheet: decoding them whole would cost too much memory.
constexpr std::int64_t kSheetMaxPixels = std::int64_t{80} << 20;

// The folder part of a path: "a/b.jpg" gives "a", "/b.jpg" gives "/", and a bare "b.jpg" gives
// ".", so the result is never empty.
std::string folderOf(const std::string& path) {
  auto cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

// Everything after the last slash; a path without one is its own name.
std::string nameOf(const std::string& path) {
  auto cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// "name.ext" -> "name (n).ext"; a name without an extension (or a dot file) gets it at the end.
std::string numberedName(const std::string& name, int n) {
  // Number 1 means the plain name, so the first try in copyInto uses the name as given; for
  // example "photo.jpg" with 3 gives "photo (3).jpg", and ".hidden" with 2 gives ".hidden (2)".
  if (n <= 1) return name;
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return format("%s (%d)", name, n);
  return format("%s (%d)%s", name.substr(0, dot), n, name.substr(dot));
}

// A temporary name beside `target`, in the form the library and the atomic writer skip.
std::string temporaryBeside(const std::string& target) {
  // For "/out/a.png" this is "/out/.a.png.tmp-" followed by randomHex(8); staying in the target's
  // folder keeps the later rename within one file system.
  return joinPath(folderOf(target), "." + nameOf(target) + ".tmp-" + randomHex(8));
}

// Removes a temporary file unless it was kept.
struct TemporaryFile {
  std::string path;
  // Set once the file was renamed into place; until then any return removes the half-written
  // temporary file.
  bool kept = false;
  ~TemporaryFile() {
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
};

// Reopens the finished file read-only just to fsync it, for a file written through a handle this
// code no longer holds, such as the archive minizip wrote and closed.
Status flushFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errorf("open %s: %s", path, errnoText(errno));
  if (::fsync(fd.get()) != 0) return errorf("flush %s: %s", path, errnoText(errno));
  return ok();
}

// Puts `temp` under `target` only if that name is free: false when it is taken.
Result<bool> renameNoReplace(const std::string& temp, const std::string& target) {
  // With RENAME_NOREPLACE the kernel checks that the name is free and takes it in one step; EEXIST
  // means it is taken, and copyInto moves on to the next number.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // EINVAL and ENOSYS are what a kernel or file system without the flag answers; any other error
  // ends this item's copy.
  if (errno != EINVAL && errno != ENOSYS) return errorf("rename %s: %s", target, errnoText(errno));
  // A file system without the flag: a look first leaves only a narrow race.
  if (statFile(target).kind != FileKind::Missing) return false;
  if (std::rename(temp.c_str(), target.c_str()) != 0) return errorf("rename %s: %s", target, errnoText(errno));
  return true;
}

// Streams the source into the open descriptor in kCopyChunk pieces up to the size the source
// reports; a read error or short write aborts, and the caller's TemporaryFile then removes the
// partial copy.
Status copyBytes(const RegularFile& source, int target, const std::string& targetPath) {
  for (std::uint64_t offset = 0; offset < source.size();) {
    PICTAVO_TRY_ASSIGN(std::string chunk, source.readUpTo(offset, kCopyChunk));
    if (chunk.empty()) break;  // the file shrank since it was opened
    if (!writeAll(target, chunk)) return errorf("write %s: %s", targetPath, errnoText(errno));
    offset += chunk.size();
  }
  return ok();
}

// Copies one file into `folder` under its name or the first numbered one that is free.
Result<std::string> copyInto(const std::string& folder, const ExportItem& item) {
  // The times are read from the opened descriptor, so they belong to the same file whose bytes are
  // copied.
  PICTAVO_TRY_ASSIGN(RegularFile source, RegularFile::open(item.Path));
  struct stat st {};
  if (::fstat(source.fd(), &st) != 0) return errorf("stat %s: %s", item.Path, errnoText(errno));
  // The temporary name is derived from the plain target name, not from a numbered one, and O_EXCL
  // below refuses to reuse an existing file.
  TemporaryFile temp{temporaryBeside(joinPath(folder, item.Name))};
  {
    FileDescriptor out(::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.get() < 0) return errorf("create %s: %s", temp.path, errnoText(errno));
    PICTAVO_TRY(copyBytes(source, out.get(), temp.path));
    // The copy keeps the original's modification time, which the library sorts by.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(out.get(), times);
    // An export is often to a removable disk: the copy is on it before its name is.
    if (::fsync(out.get()) != 0) return errorf("flush %s: %s", temp.path, errnoText(errno));
  }
  // Tries "name", "name (2)", ... up to "name (10000)"; with "a.jpg" and "a (2).jpg" already
  // present, the copy lands as "a (3).jpg". Any rename error other than a taken name stops at once
  // and the temporary file is removed.
  for (int n = 1; n <= 10000; ++n) {
    std::string target = joinPath(folder, numberedName(item.Name, n));
    PICTAVO_TRY_ASSIGN(bool placed, renameNoReplace(temp.path, target));
    if (placed) {
      temp.kept = true;
      return target;
    }
  }
  return errorf("no free name for %s in %s", item.Name, folder);
}

// The archive's time field: local time, as unzip shows it.
zip_fileinfo zipInfo(const struct stat& st) {
  // Zero-initialised, so dosDate stays zero, in which case minizip builds the entry's time from
  // tmz_date.
  zip_fileinfo info{};
  std::tm local{};
  std::time_t t = st.st_mtim.tv_sec;
  localtime_r(&t, &local);
  // tm_year counts from 1900, so a file stamped 1975 (tm_year 75) is listed as midnight on 1
  // January 1980.
  if (local.tm_year < 80) local = std::tm{.tm_mday = 1, .tm_year = 80};  // the format starts in 1980
  info.tmz_date = {static_cast<uInt>(local.tm_sec), static_cast<uInt>(local.tm_min), static_cast<uInt>(local.tm_hour),
                   static_cast<uInt>(local.tm_mday), static_cast<uInt>(local.tm_mon),
                   static_cast<uInt>(local.tm_year + 1900)};
  info.external_fa = static_cast<uLong>(0100644) << 16;  // a plain file, rw-r--r--
  return info;
}

// Owns one minizip handle: create opens the archive, add writes entries one after another, and
// close finishes it; after close, or after being moved from, the handle is null and the destructor
// does nothing.
class ZipWriter {
 public:
  static Result<ZipWriter> create(const std::string& path) {
    // APPEND_STATUS_CREATE starts a new archive at the path; exportFiles passes a fresh temporary
    // name.
    zipFile file = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (file == nullptr) return errorf("create %s: %s", path, errnoText(errno));
    return ZipWriter(file, path);
  }
  ~ZipWriter() {
    if (file_ != nullptr) zipClose(file_, nullptr);
  }
  // Moving nulls the source's handle so only one object closes the archive; assignment is deleted
  // to keep that single owner.
  ZipWriter(ZipWriter&& other) noexcept : file_(std::exchange(other.file_, nullptr)), path_(std::move(other.path_)) {}
  ZipWriter& operator=(ZipWriter&&) = delete;

  // Stored as it is: pictures and clips are compressed already.
  Status add(const std::string& name, const RegularFile& source, const struct stat& st) {
    zip_fileinfo info = zipInfo(st);
    constexpr uLong kUtf8Names = 1 << 11;
    constexpr uLong kMadeOnUnix = 3 << 8 | 45;
    // After the null comment come method 0 and level 0, so bytes are stored as read; the final 1
    // asks minizip for ZIP64 records so entries and offsets past 4 GiB fit.
    if (zipOpenNewFileInZip4_64(file_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, -MAX_WBITS,
                                DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeOnUnix, kUtf8Names, 1) != ZIP_OK)
      return errorf("write %s: cannot add %s", path_, name);
    for (std::uint64_t offset = 0; offset < source.size();) {
      auto chunk = source.readUpTo(offset, kCopyChunk);
      // A read error closes the half-written entry before returning; exportFiles then fails the
      // whole archive.
      if (!chunk) {
        zipCloseFileInZip(file_);
        return std::unexpected(chunk.error());
      }
      // An empty read means the file shrank after opening; the entry ends with what was read.
      if (chunk->empty()) break;
      if (zipWriteInFileInZip(file_, chunk->data(), static_cast<unsigned>(chunk->size())) != ZIP_OK)
        return errorf("write %s: %s", path_, errnoText(errno));
      offset += chunk->size();
    }
    if (zipCloseFileInZip(file_) != ZIP_OK) return errorf("write %s: %s", path_, errnoText(errno));
    return ok();
  }

  Status close() {
    // exchange nulls file_ first, so the destructor will not close the handle a second time
    // whether or not this close succeeded.
    int closed = zipClose(std::exchange(file_, nullptr), nullptr);
    if (closed != ZIP_OK) return errorf("write %s: %s", path_, errnoText(errno));
    return ok();
  }

 private:
  ZipWriter(zipFile file, std::string path) : file_(file), path_(std::move(path)) {}
  zipFile file_;
  std::string path_;
};

// ---- the contact sheet -----------------------------------------------------------------------

constexpr double kPageWidth = 595.28;  // A4 in points
constexpr double kPageHeight = 841.89;
constexpr double kMargin = 28;
constexpr double kGap = 8;
constexpr double kFontSize = 7;
constexpr double kLineHeight = 9;
constexpr int kPromptLines = 2;
// Thumbnails at twice the points they fill, for print.
constexpr double kPixelsPerPoint = 2;

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// The picture scaled to fill `maxWidth` x `maxHeight` pixels, on white; nothing when it cannot be
// shown (not a picture, damaged, too large).
std::optional<Surface> thumbnailSurface(const std::string& path, int maxWidth, int maxHeight) {
  // Only the header is read first, so files that are too large or not pictures are turned away
  // before any decoding.
  auto header = readImageHeader(path);
  if (!header || header->width <= 0 || header->height <= 0) return std::nullopt;
  if (static_cast<std::int64_t>(header->width) * header->height > kSheetMaxPixels) return std::nullopt;
  // Small pictures are scaled up too: every frame of the sheet is filled alike.
  double scale = std::min(static_cast<double>(maxWidth) / header->width, static_cast<double>(maxHeight) / header->height);
  // A power-of-two decode factor up to 8, the largest with scale × shrink still at most 1. For a
  // 4000 × 3000 picture in a 257 × 225 pixel box, scale = min(257/4000, 225/3000) = 0.06425, and
  // shrink doubles 1→2→4→8, stopping at the cap.
  int shrink = 1;
  while (shrink < 8 && scale * shrink * 2 <= 1.0) shrink *= 2;
  auto decoded = Image::decodeFile(path, header->format, shrink);
  if (!decoded) return std::nullopt;
  // Both sides use one scale, keeping the aspect ratio: the example gives 257 × 193 (3000 ×
  // 0.06425 = 192.75, rounded), and max keeps a sliver of a picture at least one pixel wide.
  int width = std::max(1, static_cast<int>(std::lround(header->width * scale)));
  int height = std::max(1, static_cast<int>(std::lround(header->height * scale)));
  auto sized = decoded->width() == width && decoded->height() == height
                   ? Result<Image>(*decoded)
                   : decoded->resize(width, height, ResampleKernel::CatmullRom);
  if (!sized) return std::nullopt;
  auto flat = sized->hasAlpha() ? sized->flattenOntoWhite() : sized;
  if (!flat) return std::nullopt;
  auto pixels = flat->pixels();
  if (!pixels) return std::nullopt;
  // RGB24 stores each pixel as a native-endian 32-bit word with red, green and blue in its low
  // three bytes; cairo leaves the top byte unused.
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height), cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  int stride = cairo_image_surface_get_stride(surface.get());
  const int bands = flat->bands();
  // The decoded pixels are read as rows of exactly width × bands bytes, while cairo rows are
  // stride bytes apart, so each row is located separately on both sides.
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    const auto* in = reinterpret_cast<const unsigned char*>(pixels->data()) + static_cast<std::ptrdiff_t>(y) * width * bands;
    for (int x = 0; x < width; ++x) {
      const unsigned char* p = in + static_cast<std::ptrdiff_t>(x) * bands;
      // With fewer than three bands the first band is taken as grey and copied into red, green and
      // blue.
      std::uint8_t r = p[0], g = bands >= 3 ? p[1] : p[0], b = bands >= 3 ? p[2] : p[0];
      row[x] = 0xFF000000u | std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b;
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

// The longest start of `text` (cut at a character, never inside one) that fits `width` points,
// with "…" when it was cut; `rest` gets what did not fit.
std::string fitted(cairo_t* cr, const std::string& text, double width, std::string* rest = nullptr) {
  // Measures with the context's current font and size, so the caller sets those first, as drawCell
  // does.
  auto widthOf = [&](const std::string& s) {
    cairo_text_extents_t extents;
    cairo_text_extents(cr, s.c_str(), &extents);
    return extents.x_advance;
  };
  if (widthOf(text) <= width) {
    if (rest != nullptr) rest->clear();
    return text;
  }
  // Cuts skip offset 0 and every UTF-8 continuation byte (10xxxxxx); for "héllo", whose é takes
  // bytes 1 and 2, cuts is {1, 3, 4, 5}.
  std::vector<std::size_t> cuts;  // the byte offsets where a character starts
  for (std::size_t i = 1; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) cuts.push_back(i);
  // Binary search for the number k of leading characters to keep, measuring each candidate with
  // the mark attached; the whole text already failed, so k stops short of it. In the example k = 2
  // keeps bytes 0..2, "hé".
  std::size_t low = 0, high = cuts.size();  // the answer is cuts[k - 1] for the largest fitting k
  // A line with a rest continues on the next line, so only a final line gets the ellipsis.
  const std::string mark = rest != nullptr ? "" : "…";
  while (low < high) {
    std::size_t mid = (low + high + 1) / 2;
    if (widthOf(text.substr(0, cuts[mid - 1]) + mark) <= width) low = mid;
    else high = mid - 1;
  }
  // When not even one character fits, end is 0: the line is just the mark, or empty with the whole
  // text passed on as rest.
  std::size_t end = low == 0 ? 0 : cuts[low - 1];
  if (rest != nullptr) {
    // A line of a prompt breaks after a space when there is one.
    auto space = text.rfind(' ', end);
    if (space != std::string::npos && space > end / 2) end = space + 1;
    *rest = text.substr(end);
  }
  return text.substr(0, end) + mark;
}

// Text the sheet shows is one line: line breaks and tabs read as spaces.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return text;
}

std::string ratingLine(const ExportItem& item) {
  std::string stars;
  // Ratings outside 0..5 are drawn as 0 or 5 stars, so 7 shows five filled stars and -1 five empty
  // ones.
  const std::int64_t rating = std::clamp<std::int64_t>(item.Rating, 0, 5);
  for (std::int64_t i = 0; i < 5; ++i) stars += i < rating ? "★" : "☆";
  if (item.Flag == "pick") stars += "  Pick";
  if (item.Flag == "reject") stars += "  Rejected";
  return stars;
}

// Lays a cell out top to bottom: the thumbnail box, then the name in bold, the rating line and up
// to kPromptLines prompt lines, each kLineHeight below the last.
void drawCell(cairo_t* cr, const ExportItem& item, double x, double y, double width, double height) {
  // Four lines of text (name, rating, two prompt lines); with the A4 layout a cell is about 128.8
  // × 150.8 points, leaving a box about 112.8 points high after the 2-point gap.
  const double textHeight = kLineHeight * (2 + kPromptLines);
  const double boxHeight = height - textHeight - 2;
  auto thumbnail = thumbnailSurface(item.Path, static_cast<int>(width * kPixelsPerPoint),
                                    static_cast<int>(boxHeight * kPixelsPerPoint));
  if (thumbnail) {
    double w = cairo_image_surface_get_width(thumbnail->get()) / kPixelsPerPoint;
    double h = cairo_image_surface_get_height(thumbnail->get()) / kPixelsPerPoint;
    cairo_save(cr);
    // Centres the thumbnail in the box; scaling by 1/kPixelsPerPoint draws its pixels two to a
    // point, the resolution it was made for.
    cairo_translate(cr, x + (width - w) / 2, y + (boxHeight - h) / 2);
    cairo_scale(cr, 1 / kPixelsPerPoint, 1 / kPixelsPerPoint);
    cairo_set_source_surface(cr, thumbnail->get(), 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  } else {
    cairo_set_source_rgb(cr, 0.92, 0.92, 0.92);
    cairo_rectangle(cr, x, y, width, boxHeight);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_font_size(cr, kFontSize);
  // Cairo places text by its baseline, so the first baseline sits one font size below the box and
  // its 2-point gap.
  double line = y + boxHeight + 2 + kFontSize;
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_move_to(cr, x, line);
  cairo_show_text(cr, fitted(cr, oneLine(item.Name), width).c_str());
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  line += kLineHeight;
  cairo_move_to(cr, x, line);
  cairo_show_text(cr, ratingLine(item).c_str());
  std::string prompt = oneLine(item.Prompt);
  // An empty or used-up prompt draws nothing further; the last allowed line is fitted without a
  // rest and so ends in "…" when the prompt is still longer.
  for (int l = 0; l < kPromptLines && !prompt.empty(); ++l) {
    line += kLineHeight;
    std::string rest;
    std::string shown = l + 1 < kPromptLines ? fitted(cr, prompt, width, &rest) : fitted(cr, prompt, width);
    cairo_move_to(cr, x, line);
    cairo_show_text(cr, shown.c_str());
    prompt = std::move(rest);
  }
}

// Cairo's stream callback: the closure points at the descriptor in drawContactSheet, which
// outlives the surface; a failed write becomes CAIRO_STATUS_WRITE_ERROR, which later shows in the
// surface's status.
cairo_status_t writeToFile(void* closure, const unsigned char* data, unsigned int length) {
  int fd = *static_cast<int*>(closure);
  return writeAll(fd, std::string_view(reinterpret_cast<const char*>(data), length)) ? CAIRO_STATUS_SUCCESS
                                                                                      : CAIRO_STATUS_WRITE_ERROR;
}

}  // namespace

// The PDF is renamed over pdfPath only after cairo finished without error and the data was
// flushed, so an existing sheet is replaced whole or left as it was.
Status drawContactSheet(const std::vector<ExportItem>& items, const std::string& pdfPath, std::stop_token cancel) {
  TemporaryFile temp{temporaryBeside(pdfPath)};
  FileDescriptor fd(::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return errorf("export: cannot write the contact sheet %s: %s", pdfPath, errnoText(errno));
  int out = fd.get();
  {
    Surface surface(cairo_pdf_surface_create_for_stream(writeToFile, &out, kPageWidth, kPageHeight), cairo_surface_destroy);
    Context cr(cairo_create(surface.get()), cairo_destroy);
    // Cells share the page evenly after margins and gaps: (595.28 − 56 − 24) / 4 ≈ 128.82 points
    // wide and (841.89 − 56 − 32) / 5 ≈ 150.78 points high.
    const double cellWidth = (kPageWidth - 2 * kMargin - (kSheetColumns - 1) * kGap) / kSheetColumns;
    const double cellHeight = (kPageHeight - 2 * kMargin - (kSheetRows - 1) * kGap) / kSheetRows;
    const std::size_t perPage = static_cast<std::size_t>(kSheetColumns) * kSheetRows;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Returning here destroys the context and surface first, then closes the descriptor, and
      // only then does the TemporaryFile remove the partial file.
      if (cancel.stop_requested()) return fail("export: cancelled");
      // With 20 cells a page, item 23 has place 3: column 3, row 0 of the second page.
      std::size_t place = i % perPage;
      double x = kMargin + static_cast<double>(place % kSheetColumns) * (cellWidth + kGap);
      double y = kMargin + static_cast<double>(place / kSheetColumns) * (cellHeight + kGap);
      drawCell(cr.get(), items[i], x, y, cellWidth, cellHeight);
      // A page is emitted when its last cell is filled or the items run out, so a partial last
      // page still appears.
      if (place + 1 == perPage || i + 1 == items.size()) cairo_show_page(cr.get());
    }
    // No items still yields a one-page, blank PDF.
    if (items.empty()) cairo_show_page(cr.get());
    cairo_surface_finish(surface.get());
    if (auto status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS)
      return errorf("export: cannot write the contact sheet %s: %s", pdfPath, cairo_status_to_string(status));
  }
  // The inner scope has ended, so cairo has written everything through writeToFile before this
  // fsync.
  if (::fsync(out) != 0) return errorf("export: cannot write the contact sheet %s: %s", pdfPath, errnoText(errno));
  if (std::rename(temp.path.c_str(), pdfPath.c_str()) != 0)
    return errorf("export: cannot write the contact sheet %s: %s", pdfPath, errnoText(errno));
  temp.kept = true;
  return ok();
}

// A destination that fails returns an error and drops the outcome, while a source that fails is
// only recorded for its item.
Result<ExportOutcome> exportFiles(const std::vector<ExportItem>& items, const ExportRequest& request,
                                  std::stop_token cancel, const ExportProgress& progress) {
  if (request.Destination.empty()) return fail("export: no destination given");
  ExportOutcome outcome;
  outcome.Destination = request.Destination;
  outcome.Results.reserve(items.size());
  // Each item reached is recorded exactly once, so Results[i] belongs to items[i]; progress gets
  // the count recorded so far and the total.
  auto record = [&](const ExportItem& item, const Status& done) {
    outcome.Results.push_back({item.ID, done.has_value(), done ? "" : done.error().text()});
    if (done) ++outcome.Exported;
    if (progress) progress(outcome.Results.size(), items.size());
  };

  if (request.Form == ExportForm::Folder) {
    if (auto made = makeDirectories(request.Destination, 0755); !made)
      return errorf("export: cannot use the folder %s: %s", request.Destination, made.error().text());
    // The resolved destination is compared with each file's resolved folder below; if it cannot be
    // resolved, the path as given is used.
    char* real = ::realpath(request.Destination.c_str(), nullptr);
    std::string destination = real != nullptr ? real : request.Destination;
    std::free(real);
    for (const auto& item : items) {
      if (cancel.stop_requested()) return fail("export: cancelled");
      // A folder that cannot be resolved counts as different, and the copy is attempted.
      char* source = ::realpath(folderOf(item.Path).c_str(), nullptr);
      bool same = source != nullptr && destination == source;
      std::free(source);
      if (same) {
        record(item, fail("the destination is the file's own folder"));
        continue;
      }
      auto copied = copyInto(destination, item);
      record(item, copied ? ok() : Status(std::unexpected(copied.error())));
    }
  } else {
    // The archive is built under a temporary name beside the destination, which is replaced only
    // after close and flush succeed.
    TemporaryFile temp{temporaryBeside(request.Destination)};
    {
      // zip lives in the inner scope, so on any return from it the archive is closed before the
      // TemporaryFile around it unlinks the file.
      auto zip = ZipWriter::create(temp.path);
      if (!zip) return errorf("export: cannot write the archive %s: %s", request.Destination, zip.error().text());
      std::set<std::string> names;
      for (const auto& item : items) {
        if (cancel.stop_requested()) return fail("export: cancelled");
        auto source = RegularFile::open(item.Path);
        struct stat st {};
        // A failed fstat is turned into a failed open, so both are recorded for this item alone.
        if (source && ::fstat(source->fd(), &st) != 0) source = errorf("stat %s: %s", item.Path, errnoText(errno));
        if (!source) {
          record(item, std::unexpected(source.error()));
          continue;
        }
        std::string name = item.Name;
        // Two items named "a.jpg" become "a.jpg" and "a (2).jpg"; a file that failed to open takes
        // no name.
        for (int n = 2; names.contains(name); ++n) name = numberedName(item.Name, n);
        // A failed write leaves the archive itself unusable, so the whole export fails here rather
        // than one item.
        if (auto added = zip->add(name, *source, st); !added)
          return errorf("export: cannot write the archive %s: %s", request.Destination, added.error().text());
        names.insert(name);
        record(item, ok());
      }
      if (auto closed = zip->close(); !closed)
        return errorf("export: cannot write the archive %s: %s", request.Destination, closed.error().text());
    }
    if (auto flushed = flushFile(temp.path); !flushed)
      return errorf("export: cannot write the archive %s: %s", request.Destination, flushed.error().text());
    if (std::rename(temp.path.c_str(), request.Destination.c_str()) != 0)
      return errorf("export: cannot write the archive %s: %s", request.Destination, errnoText(errno));
    temp.kept = true;
  }

  if (!request.SheetPath.empty()) {
    // The sheet shows what was exported; a copy of the list only when some file failed.
    if (outcome.Exported == static_cast<std::int64_t>(items.size())) {
      PICTAVO_TRY(drawContactSheet(items, request.SheetPath, cancel));
    } else {
      std::vector<ExportItem> shown;
      // Results is in item order, so the index picks the items that were exported.
      for (std::size_t i = 0; i < items.size(); ++i)
        if (outcome.Results[i].Success) shown.push_back(items[i]);
      PICTAVO_TRY(drawContactSheet(shown, request.SheetPath, cancel));
    }
    outcome.Sheet = request.SheetPath;
  }
  return outcome;
}

}  // namespace pictavo
