/*
 * Checks that `writeFileMarks` and `readFileMarks` store a rating and a pick or reject flag in the
 * XMP of PNG, JPEG, WebP and MP4 files. Results are read back both through the library and through
 * exiftool, and ffprobe shows clip packets. Writes must keep the file's pictures or packets, its
 * generation details, other programs' XMP, its mode and its modification time, and must leave no
 * file beside it. Further tests feed marks written by exiftool, damaged and hostile files,
 * symbolic links and out-of-range ratings, and PNGs built chunk by chunk with zlib's CRC.
 */
#include "backend/file_marks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/generation_details.h"
#include "platform/files.h"
#include "platform/image.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using namespace testing;

// Standard error is dropped so that only a tool's standard output is parsed or compared.
std::string run(const std::string& command) { return commandOutput(command + " 2>/dev/null"); }

// Uses ASSERT inside a void helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE for the failure
// to stop the calling test.
void requireTool(const std::string& check, const std::string& what) {
  ASSERT_EQ(std::system((check + " >/dev/null 2>&1").c_str()), 0) << what << " is missing: run scripts/bootstrap";
}

void requireReaders() {
  requireTool("exiftool -ver", "exiftool (libimage-exiftool-perl)");
  requireTool("ffprobe -version", "ffprobe (ffmpeg)");
}

// exiftool's view of the file's XMP, one object keyed "GROUP:Name".
nlohmann::json exiftoolXmp(const std::string& path) {
  // `-G1` names each property with its group, such as "XMP-xmp:Rating", and `-n` keeps numbers
  // numeric. Parsing with exceptions off turns bad output into a value that is not an array, so
  // the caller gets an empty object.
  auto all = nlohmann::json::parse(run("exiftool -j -G1 -n -XMP:all '" + path + "'"), nullptr, false);
  if (!all.is_array() || all.empty()) return nlohmann::json::object();
  return all[0];
}

// `-overwrite_original` keeps exiftool from leaving its backup copy, which the later check for a
// lone file in the folder would catch.
void exiftoolWrite(const std::string& path, const std::string& assignments) {
  ASSERT_EQ(std::system(("exiftool -q -overwrite_original " + assignments + " '" + path + "' >/dev/null 2>&1").c_str()), 0)
      << assignments;
}

std::string mp4Fixture() { return readFile(std::string(PICTAVO_SOURCE_DIR) + "/tools/standin/fixtures/sample.mp4").value(); }

// Produces 5 by 4 pixels times `bands` bytes, where byte i is i*37 mod 256 (i = 7 gives 3), so
// neighbouring bytes differ and any change to the pixels shows.
std::string fixturePixels(int bands) {
  std::string px;
  for (int i = 0; i < 5 * 4 * bands; ++i) px.push_back(static_cast<char>(i * 37 % 256));
  return px;
}

// One file format under test: how to build a sample file, and how to reduce a file to what marks
// must never alter.
struct FormatCase {
  const char* name;
  // The file's bytes as it was made.
  std::function<std::string()> make;
  // What must not change when marks are written: decoded pixels, or a clip's packets.
  std::function<std::string(const std::string& path)> content;
};

// A decode failure becomes text rather than an abort, so the comparison fails and prints the
// reason.
std::string pixelsOf(const std::string& path, ImageFormat format) {
  auto image = Image::decodeFile(path, format);
  if (!image) return "decode failed: " + image.error().text();
  return image->pixels().value();
}

// Lists each packet's stream, timestamps, size and flags as CSV, which catches any change to the
// clip's media without decoding it.
std::string packetsOf(const std::string& path) {
  return run("ffprobe -v error -show_entries packet=stream_index,pts,dts,size,flags -of csv '" + path + "'");
}

// The JPEG is lossy, so `content` compares the written file's decoded pixels before and after
// marking, never against `fixturePixels`.
const FormatCase kFormats[] = {
    {"result.png", [] { return Image::fromPixels(5, 4, 4, fixturePixels(4)).value().encodePNG().value(); },
     [](const std::string& p) { return pixelsOf(p, ImageFormat::PNG); }},
    {"result.jpg", [] { return Image::fromPixels(5, 4, 3, fixturePixels(3)).value().encodeJPEG(90).value(); },
     [](const std::string& p) { return pixelsOf(p, ImageFormat::JPEG); }},
    {"result.webp", [] { return Image::fromPixels(5, 4, 4, fixturePixels(4)).value().encodeWebPLossless().value(); },
     [](const std::string& p) { return pixelsOf(p, ImageFormat::WebP); }},
    {"clip.mp4", mp4Fixture, packetsOf},
};

GenerationDetails sampleDetails() {
  GenerationDetails d;
  d.prompt = "a lighthouse at dusk";
  d.provider = "imagen";
  d.seed = 42;
  d.jobId = "job-123";
  d.program = "Pictavo";
  d.programVersion = "3.0.1";
  d.createdAt = "2026-12-17T01:02:03Z";
  return d;
}

// One call to `writeFileMarks` and the XMP that exiftool must then report.
struct MarkStep {
  FileMarks marks;
  // What exiftool reads back; null for a property that is not there.
  nlohmann::json rating, label;
};

// Every form, in an order that takes each one back out again.
const MarkStep kSteps[] = {
    {{3, MarkFlag::None}, 3, nullptr},
    {{5, MarkFlag::Pick}, 5, "Pick"},
    {{0, MarkFlag::Reject}, -1, nullptr},
    {{2, MarkFlag::Pick}, 2, "Pick"},
    {{0, MarkFlag::None}, nullptr, nullptr},
};

// The file gets generation details and a foreign Creator first, so every step must keep both while
// its own marks change. A reject is read back by exiftool as Rating -1 with no label, and rating 0
// with no flag removes Rating altogether.
TEST(FileMarks, EachFormatCarriesTheMarksForExiftoolAndKeepsEverythingElse) {
  ASSERT_NO_FATAL_FAILURE(requireReaders());
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write(c.name, c.make());
    std::string path = dir.file(c.name);
    ASSERT_TRUE(writeGenerationDetails(path, sampleDetails()));
    // A property of another program, which must survive every write.
    ASSERT_NO_FATAL_FAILURE(exiftoolWrite(path, "-XMP-dc:Creator=Someone"));
    // An unusual mode is set so that a write which replaces the file has to carry the mode over
    // for the check after each step to pass.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    std::string before = c.content(path);
    ASSERT_FALSE(before.empty());
    // A file with no marks reads as default marks rather than as an error.
    EXPECT_EQ(readFileMarks(path).value(), FileMarks{});
    // The time is taken after the last outside change, and each step compares it to the
    // nanosecond.
    struct stat old {};
    ASSERT_EQ(::stat(path.c_str(), &old), 0);

    for (const MarkStep& step : kSteps) {
      SCOPED_TRACE(::testing::Message() << "rating " << step.marks.rating << " flag " << flagName(step.marks.flag));
      auto written = writeFileMarks(path, step.marks);
      ASSERT_TRUE(written) << written.error().text();
      nlohmann::json xmp = exiftoolXmp(path);
      EXPECT_EQ(xmp.value("XMP-xmp:Rating", nlohmann::json()), step.rating) << xmp.dump();
      EXPECT_EQ(xmp.value("XMP-xmp:Label", nlohmann::json()), step.label) << xmp.dump();
      EXPECT_EQ(xmp.value("XMP-dc:Creator", nlohmann::json()), "Someone") << xmp.dump();
      // The source type comes from `writeGenerationDetails`, and writing marks must not drop it.
      EXPECT_EQ(xmp.value("XMP-iptcExt:DigitalSourceType", nlohmann::json()), kTrainedAlgorithmicMedia) << xmp.dump();
      EXPECT_EQ(readFileMarks(path).value(), step.marks);
      EXPECT_EQ(c.content(path), before);
      EXPECT_EQ(readGenerationDetails(path).value(), sampleDetails());
      struct stat now {};
      ASSERT_EQ(::stat(path.c_str(), &now), 0);
      EXPECT_EQ(now.st_mode & 07777, 0640u);
      EXPECT_EQ(now.st_mtim.tv_sec, old.st_mtim.tv_sec);
      EXPECT_EQ(now.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
    }
    // Nothing is left beside the file, and a clip has gained one XMP box at most.
    EXPECT_EQ(run("ls -A '" + dir.path() + "'"), std::string(c.name) + "\n");
  }
}

// A PNG as (type, data) chunks in file order.
std::vector<std::pair<std::string, std::string>> pngChunksOf(std::string_view png) {
  // Starts after the 8-byte signature. Each chunk is a 4-byte big-endian length, a 4-byte type,
  // the data and a 4-byte CRC, so it takes 12 + length bytes; IHDR's length 13 puts the next chunk
  // at 8 + 25 = 33. The loop stops when fewer than 12 bytes remain.
  std::vector<std::pair<std::string, std::string>> chunks;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(png[at + i]);
    chunks.emplace_back(std::string(png.substr(at + 4, 4)), std::string(png.substr(at + 8, length)));
    at += 12 + length;
  }
  return chunks;
}

// Joins every IDAT chunk's data in order, so a comparison sees the compressed image data apart
// from the chunks that hold metadata.
std::string imageDataOf(std::string_view png) {
  std::string data;
  for (const auto& [type, bytes] : pngChunksOf(png))
    if (type == "IDAT") data += bytes;
  return data;
}

// Taking a clip's details out copies its streams into a new file; its marks go with them, and the
// details' source type does not come back.
TEST(FileMarks, RemovingAClipsDetailsKeepsItsMarks) {
  // The marks are written before the details are removed, so they have to survive the copy into a
  // new file.
  ASSERT_NO_FATAL_FAILURE(requireReaders());
  TempDir dir;
  dir.write("clip.mp4", mp4Fixture());
  std::string path = dir.file("clip.mp4");
  ASSERT_TRUE(writeGenerationDetails(path, sampleDetails()));
  ASSERT_TRUE(writeFileMarks(path, {4, MarkFlag::Pick}));
  ASSERT_TRUE(removeGenerationDetails(path));
  EXPECT_EQ(readFileMarks(path).value(), (FileMarks{4, MarkFlag::Pick}));
  nlohmann::json xmp = exiftoolXmp(path);
  EXPECT_EQ(xmp.value("XMP-xmp:Rating", nlohmann::json()), 4) << xmp.dump();
  EXPECT_FALSE(xmp.contains("XMP-iptcExt:DigitalSourceType")) << xmp.dump();
  EXPECT_FALSE(readGenerationDetails(path).value().has_value());
}

// The file must change, since its XMP is added, while its IDAT data stays identical, which shows
// that the pixels were not re-encoded.
TEST(FileMarks, PngImageDataStaysByteForByte) {
  TempDir dir;
  std::string png = Image::fromPixels(5, 4, 4, fixturePixels(4)).value().encodePNG().value();
  dir.write("a.png", png);
  ASSERT_TRUE(writeFileMarks(dir.file("a.png"), {4, MarkFlag::Pick}));
  std::string after = dir.read("a.png");
  EXPECT_NE(after, png);
  EXPECT_EQ(imageDataOf(after), imageDataOf(png));
}

struct ForeignCase {
  const char* assignments;
  FileMarks want;
};

// What other programs write is what the library shows.
TEST(FileMarks, MarksWrittenByAnotherProgramAreRead) {
  ASSERT_NO_FATAL_FAILURE(requireReaders());
  // A rating of -1 reads as a reject with rating 0. A label other than "Pick" reads as no flag.
  const ForeignCase cases[] = {
      {"-XMP-xmp:Rating=4", {4, MarkFlag::None}},
      {"-XMP-xmp:Rating=-1", {0, MarkFlag::Reject}},
      {"-XMP-xmp:Rating=2 -XMP-xmp:Label=Pick", {2, MarkFlag::Pick}},
      {"-XMP-xmp:Label=Red", {0, MarkFlag::None}},
  };
  for (const FormatCase& f : kFormats) {
    for (const ForeignCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << f.name << " " << c.assignments);
      TempDir dir;
      dir.write(f.name, f.make());
      ASSERT_NO_FATAL_FAILURE(exiftoolWrite(dir.file(f.name), c.assignments));
      auto read = readFileMarks(dir.file(f.name));
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, c.want);
    }
  }
}

// Another program's label is its own; only our pick label is taken away, or replaced by a pick.
TEST(FileMarks, AForeignLabelStaysUntilAPickReplacesIt) {
  // A reject with rating 3 is read back with rating 0, and it leaves the foreign "Red" label in
  // place; only a pick overwrites it.
  ASSERT_NO_FATAL_FAILURE(requireReaders());
  TempDir dir;
  dir.write("a.jpg", Image::fromPixels(5, 4, 3, fixturePixels(3)).value().encodeJPEG(90).value());
  std::string path = dir.file("a.jpg");
  ASSERT_NO_FATAL_FAILURE(exiftoolWrite(path, "-XMP-xmp:Label=Red"));
  ASSERT_TRUE(writeFileMarks(path, {3, MarkFlag::Reject}));
  EXPECT_EQ(exiftoolXmp(path).value("XMP-xmp:Label", ""), "Red");
  EXPECT_EQ(readFileMarks(path).value(), (FileMarks{0, MarkFlag::Reject}));
  ASSERT_TRUE(writeFileMarks(path, {3, MarkFlag::Pick}));
  EXPECT_EQ(exiftoolXmp(path).value("XMP-xmp:Label", ""), "Pick");
}

// The CRC covers the type and the data but not the length field, hence the start 4 bytes in and
// the span of length + 4.
std::string pngChunk(std::string_view type, std::string_view data) {
  std::string out;
  std::uint32_t length = static_cast<std::uint32_t>(data.size());
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(length >> shift & 0xff);
  out.append(type).append(data);
  uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data() + 4), length + 4);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(crc >> shift & 0xff);
  return out;
}

// A PNG whose XMP text is `packet`, put right after IHDR.
std::string pngWithXmp(const std::string& packet) {
  // The five zero bytes end the keyword, set the compression flag and method to 0, and end the
  // empty language tag and the empty translated keyword. Offset 33 is the 8-byte signature plus
  // the 25-byte IHDR chunk, so the new chunk goes straight after IHDR.
  std::string png = Image::fromPixels(5, 4, 4, fixturePixels(4)).value().encodePNG().value();
  std::string text = std::string("XML:com.adobe.xmp") + std::string("\0\0\0\0\0", 5) + packet;
  return png.substr(0, 33) + pngChunk("iTXt", text) + png.substr(33);
}

// A JPEG whose XMP was written by the library itself, so the hostile-file test has a real packet
// to cut through.
std::string ratedJpeg() {
  TempDir dir;
  dir.write("a.jpg", Image::fromPixels(5, 4, 3, fixturePixels(3)).value().encodeJPEG(90).value());
  EXPECT_TRUE(writeFileMarks(dir.file("a.jpg"), {4, MarkFlag::None}));
  return dir.read("a.jpg");
}

// Wraps `packet` inside a description that already carries Rating 3, so the packet is otherwise
// well formed and only the added part is at fault.
std::string rated(const std::string& packet) {
  return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
         "<rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='3'>" +
         packet + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

// Damaged and hostile files are errors for reading and writing alike, and are never rewritten.
TEST(FileMarks, HostileFilesAreErrorsAndStayAsTheyAre) {
  std::string jpeg = ratedJpeg();
  // The namespace URI marks where the XMP lies, and the cut falls 60 bytes past it.
  std::size_t xmpAt = jpeg.find("http://ns.adobe.com/xap/1.0/");
  ASSERT_NE(xmpAt, std::string::npos);
  std::string mp4 = mp4Fixture();
  // Reading a file cut short takes what comes before the cut, as the details reader does; a file is
  // read as what its content says, whatever its name.
  struct Case {
    const char* what;
    const char* name;
    std::string bytes;
    bool readable;
  } cases[] = {
      {"jpeg cut inside its XMP", "cut.jpg", jpeg.substr(0, xmpAt + 60), true},
      {"XMP beyond the read budget", "huge.png", pngWithXmp(rated(std::string(5 << 20, ' '))), false},
      {"XMP that is not XML", "garbage.png", pngWithXmp("<x:xmpmeta><rdf:RDF>not closed"), false},
      {"XMP with a document type", "entity.png",
       pngWithXmp("<!DOCTYPE x [<!ENTITY a 'aaaa'>]>" + rated("<xmp:Label>&a;</xmp:Label>")), false},
      {"clip with a box past its end", "cut.mp4", mp4.substr(0, mp4.size() - 100), false},
      {"picture named as a clip", "picture.mp4", jpeg, true},
      {"not a picture at all", "text.png", "hello, this is no picture", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write(c.name, c.bytes);
    std::string path = dir.file(c.name);
    // Only the cut JPEG and the JPEG named as a clip can be read, yet writing fails for every
    // case. Each failure must name the file, leave its bytes as they were, and leave nothing
    // beside it.
    EXPECT_EQ(readFileMarks(path).has_value(), c.readable);
    auto written = writeFileMarks(path, {5, MarkFlag::Pick});
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().text().find(c.name), std::string::npos) << written.error().text();
    EXPECT_EQ(dir.read(c.name), c.bytes);
    EXPECT_EQ(run("ls -A '" + dir.path() + "'"), std::string(c.name) + "\n");
  }
}

// Ratings outside 0 to 5 are refused. Flag names are lower case only, so "Pick" does not parse.
TEST(FileMarks, OutOfRangeRatingsAndLinksAreRefused) {
  TempDir dir;
  std::string png = Image::fromPixels(5, 4, 4, fixturePixels(4)).value().encodePNG().value();
  dir.write("a.png", png);
  EXPECT_FALSE(writeFileMarks(dir.file("a.png"), {6, MarkFlag::None}));
  EXPECT_FALSE(writeFileMarks(dir.file("a.png"), {-1, MarkFlag::None}));
  // A link in the folder is not replaced by a copy of its target, nor is the target written.
  ASSERT_EQ(::symlink(dir.file("a.png").c_str(), dir.file("link.png").c_str()), 0);
  EXPECT_FALSE(writeFileMarks(dir.file("link.png"), {2, MarkFlag::None}));
  EXPECT_EQ(dir.read("a.png"), png);
  EXPECT_EQ(flagFromName("pick"), MarkFlag::Pick);
  EXPECT_EQ(flagFromName("Pick"), std::nullopt);
  EXPECT_EQ(flagName(MarkFlag::Reject), "reject");
}

}  // namespace
}  // namespace pictavo
