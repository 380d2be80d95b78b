#include "backend/mp4_reader.h"

#include <gtest/gtest.h>

#include "backend/media_test_support.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using namespace testing;

std::string largeSizeBox(const std::string& type, const std::string& body) {
  std::uint64_t size = 16 + body.size();
  return be32(1) + type + be32(static_cast<std::uint32_t>(size >> 32)) + be32(static_cast<std::uint32_t>(size)) + body;
}

std::string nested(int depth, const std::string& inner) {
  return depth == 0 ? inner : box("moov", nested(depth - 1, inner));
}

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
    std::string text = !got ? got.error().text()
                       : !*got ? "none"
                               : std::to_string((*got)->width) + "x" + std::to_string((*got)->height);
    EXPECT_EQ(text, c.want) << c.label;
  }
  EXPECT_EQ(readFirstTrackSize(dir.file("none.mp4")).error().text(), "open " + dir.file("none.mp4") + ": no such file or directory");
}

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

}  // namespace
}  // namespace pictavo
