/*
 * Tests the MP4 box reader. readFirstTrackSize finds the first track header's width and height.
 * checkBoxesWhole checks that every box fits the file and that a movie box exists. readMovieTexts
 * collects comment, description and synopsis texts within a read budget. Files are assembled by
 * hand with the box helpers from media_test_support.h, written to a TempDir and read back. Some
 * cases use the repository's sample video, and one test reads back tags that ffmpeg wrote.
 */
#include "backend/mp4_reader.h"

#include <gtest/gtest.h>

#include "backend/media_test_support.h"
#include "platform/files.h"
#include "support/hostile_files.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using namespace testing;

// A box whose 32-bit size is 1, followed by a 64-bit size that the reader must use instead. For
// body "xxxx" the total is 16 + 4 = 20, written as high word 0 and low word 20.
std::string largeSizeBox(const std::string& type, const std::string& body) {
  std::uint64_t size = 16 + body.size();
  return be32(1) + type + be32(static_cast<std::uint32_t>(size >> 32)) + be32(static_cast<std::uint32_t>(size)) + body;
}

// Wraps `inner` in `depth` moov boxes. At depth 100 the reader must stop with "boxes nested too
// deeply" instead of descending without limit.
std::string nested(int depth, const std::string& inner) {
  return depth == 0 ? inner : box("moov", nested(depth - 1, inner));
}

// Each case expects "WxH", "none" when no track header is found, or the error text. Sizes are
// 16.16 fixed point with the fraction cut, so 1280<<16|0x8000 reads as 1280. Only the first trak
// counts, even at 0x0. A box size of 0 runs to the end of the file. A tkhd inside udta, a box the
// reader does not open, is ignored. A large mdat ahead of moov must be stepped over, not read.
TEST(Mp4Reader, FirstTrackHeaderTable) {
  TempDir dir;
  std::string video = trak(tkhd(0, 1920u << 16, 1080u << 16));
  std::string sample = readFile(std::string(PICTAVO_SOURCE_DIR) + "/tools/standin/fixtures/sample.mp4").value();
  std::string shortHeader = box("tkhd", std::string(1, '\0') + std::string(70, '\0'));
  struct Case {
    std::string label, bytes, want;  // "WxH", "none" or the error
  } cases[] = {
      {"version 0", mp4(box("mvhd", std::string(100, '\0')) + video), "1920x1080"},
      {"version 1, fractions cut", mp4(trak(tkhd(1, 1280u << 16 | 0x8000, 720u << 16 | 0xffff))), "1280x720"},
      {"first track is audio", mp4(trak(tkhd(0, 0, 0)) + video), "0x0"},
      {"64-bit box sizes", largeSizeBox("mdat", "xxxx") + largeSizeBox("moov", video), "1920x1080"},
      {"last box runs to the end", box("ftyp", "isom") + be32(0) + "moov" + video, "1920x1080"},
      {"moov after a large media box", box("ftyp", "isom") + box("mdat", std::string(100000, 'x')) + box("moov", video),
       "1920x1080"},
      {"header in a box that is not opened", box("udta", tkhd(0, 5u << 16, 5u << 16)) + box("moov", video), "1920x1080"},
      {"no track", mp4(box("mvhd", std::string(100, '\0'))), "none"},
      {"empty file", "", "none"},
      {"the sample video", sample, "320x180"},
      {"cut inside the movie box", sample.substr(0, 100), "box moov runs past its container"},
      {"cut inside a box header", box("ftyp", "isom") + std::string(2, '\0'), "unexpected end of file"},
      {"box smaller than its header", be32(4) + "free", "invalid size 4 of box free"},
      {"track header too short", box("moov", box("trak", shortHeader)), "track header too short"},
      {"track header version 2", box("moov", box("trak", box("tkhd", std::string(1, '\2') + std::string(95, '\0')))),
       "unsupported track header version 2"},
      {"nested without end", nested(100, video), "boxes nested too deeply"},
  };
  for (const auto& c : cases) {
    dir.write("v.mp4", c.bytes);
    auto got = readFirstTrackSize(dir.file("v.mp4"));
    // Three outcomes: an error, a successful read that found no track, and a size.
    std::string text = !got ? got.error().text()
                       : !*got ? "none"
                               : std::to_string((*got)->width) + "x" + std::to_string((*got)->height);
    EXPECT_EQ(text, c.want) << c.label;
  }
  // A missing file fails at open; the text names the path and the system's reason.
  EXPECT_EQ(readFirstTrackSize(dir.file("none.mp4")).error().text(), "open " + dir.file("none.mp4") + ": no such file or directory");
}

// The sample one byte short fails at mdat, whose size now passes the end. Three trailing bytes are
// too few for a box header. A file without moov, even an empty one, reports "no movie box".
TEST(Mp4Reader, WholeFileTable) {
  TempDir dir;
  std::string sample = readFile(std::string(PICTAVO_SOURCE_DIR) + "/tools/standin/fixtures/sample.mp4").value();
  std::string video = trak(tkhd(0, 1920u << 16, 1080u << 16));
  struct Case {
    std::string label, bytes, want;  // "whole" or the error
  } cases[] = {
      {"the sample video", sample, "whole"},
      {"the sample cut short", sample.substr(0, sample.size() - 1), "box mdat runs past its container"},
      {"moov after the media", box("ftyp", "isom") + box("mdat", "xxxx") + box("moov", video), "whole"},
      {"cut inside the last header", mp4(video) + std::string(3, '\0'), "unexpected end of file"},
      {"no movie box", box("ftyp", "isom") + box("mdat", "xxxx"), "no movie box"},
      {"empty file", "", "no movie box"},
  };
  for (const auto& c : cases) {
    dir.write("v.mp4", c.bytes);
    auto whole = checkBoxesWhole(dir.file("v.mp4"));
    EXPECT_EQ(whole ? "whole" : whole.error().text(), c.want) << c.label;
  }
}

// An item of the movie's list: its data box (type indicator, locale, value).
std::string listItem(const std::string& type, const std::string& value, std::uint32_t dataType = 1) {
  // The data box body is the type indicator word (1 unless given), a zero locale word, then the
  // value bytes.
  return box(type, box("data", be32(dataType) + be32(0) + value));
}

// A movie box holding a zeroed 100-byte mvhd, then a udta box holding `body`.
std::string userData(const std::string& body) { return box("moov", box("mvhd", std::string(100, '\0')) + box("udta", body)); }

// Reads the texts within `budget` bytes. It joins them as "name=text" separated by "; " and
// appends " (budget reached)" when the ReadBudget ran out; on failure it returns the error text.
std::string movieTextsOf(const std::string& path, std::size_t budget = kMetadataReadBudget) {
  ReadBudget within(budget);
  auto texts = readMovieTexts(path, within);
  if (!texts) return texts.error().text();
  std::string out;
  for (const auto& [name, text] : *texts) out += (out.empty() ? "" : "; ") + name + "=" + text;
  return out + (within.reached() ? " (budget reached)" : "");
}

// The hdlr body is eight zero bytes, the handler type, then nine zeros. The ISO meta box puts a
// four-byte version/flags word before hdlr and the QuickTime form does not; both must be read
// alike, even with a large mdat before the movie. Items of other names and data type 21 are
// skipped. A 20-byte budget stops after the first text. A list cut to 30 bytes yields nothing
// rather than an error.
TEST(Mp4Reader, MovieTextsTable) {
  TempDir dir;
  std::string hdlr = box("hdlr", std::string(8, '\0') + "mdirappl" + std::string(9, '\0'));
  std::string items = listItem("\xa9" "cmt", "a comment") + listItem("desc", "a description") + listItem("ldes", "our record");
  std::string isoMeta = box("meta", be32(0) + hdlr + box("ilst", items));
  std::string quickTimeMeta = box("meta", hdlr + box("ilst", items));
  struct Case {
    std::string label, bytes;
    std::size_t budget;
    std::string want;
  } cases[] = {
      {"item list in an ISO meta box", box("ftyp", "isom") + userData(isoMeta), kMetadataReadBudget,
       "comment=a comment; description=a description; synopsis=our record"},
      {"item list in a QuickTime meta box", box("ftyp", "isom") + userData(quickTimeMeta), kMetadataReadBudget,
       "comment=a comment; description=a description; synopsis=our record"},
      {"movie after the media", box("ftyp", "isom") + box("mdat", std::string(1000, 'x')) + userData(isoMeta),
       kMetadataReadBudget, "comment=a comment; description=a description; synopsis=our record"},
      {"QuickTime user data string", userData(box("\xa9" "cmt", std::string("\0\x05\x15\xc7", 4) + "hello")),
       kMetadataReadBudget, "comment=hello"},
      {"other items and data types passed over",
       userData(box("meta", be32(0) + hdlr + box("ilst", listItem("\xa9nam", "a title") + listItem("desc", "1234", 21)))),
       kMetadataReadBudget, ""},
      {"texts taken whole while the budget lasts", userData(isoMeta), 20, "comment=a comment (budget reached)"},
      {"an item running past its list", userData(box("meta", be32(0) + hdlr + box("ilst", items).substr(0, 30))),
       kMetadataReadBudget, ""},
      {"the stalling file", testing::stallingFile(), kMetadataReadBudget, ""},
      {"empty file", "", kMetadataReadBudget, ""},
  };
  for (const auto& c : cases) {
    dir.write("v.mp4", c.bytes);
    EXPECT_EQ(movieTextsOf(dir.file("v.mp4"), c.budget), c.want) << c.label;
  }
}

// The tags as ffmpeg writes them, read back by the box walk.
TEST(Mp4Reader, MovieTextsWrittenByFfmpeg) {
  // Without ffmpeg the test fails instead of being skipped.
  ASSERT_EQ(std::system("ffmpeg -version >/dev/null 2>&1"), 0) << "ffmpeg is missing: run scripts/bootstrap";
  TempDir dir;
  dir.write("in.mp4", readFile(std::string(PICTAVO_SOURCE_DIR) + "/tools/standin/fixtures/sample.mp4").value());
  // "+faststart" puts moov before mdat and the empty flags leave it after, so both orders are
  // read. Streams are copied; only the tags change.
  for (const char* flags : {"-movflags +faststart", ""}) {
    SCOPED_TRACE(flags);
    std::string command = "ffmpeg -v error -y -i '" + dir.file("in.mp4") + "' -c copy " + flags +
                          " -metadata comment='a red fox' -metadata description='a fox, described' -metadata synopsis='{}' '" +
                          dir.file("out.mp4") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(movieTextsOf(dir.file("out.mp4")), "comment=a red fox; description=a fox, described; synopsis={}");
  }
}

}  // namespace
}  // namespace pictavo
