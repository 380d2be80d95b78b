/*
 * Tests writing, reading, replacing and removing generation details in PNG, JPEG, WebP and MP4
 * files, and checks the results with outside readers (exiv2, ffprobe and Pillow) run as shell
 * commands. Fixture images come from a fixed pixel pattern, and PNGs are also taken apart and
 * built by hand with zlib CRCs, so that chunk order and image data can be compared byte for byte.
 * The tests that use outside readers call requireReaders first, so a missing tool fails the test
 * with a hint instead of giving misleading output. The hostile-file test reads in a child process
 * whose peak memory and running time are bounded, and the readMetadataTexts tests check how much
 * text the reader keeps under a byte budget.
 */
#include "backend/generation_details.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include "backend/metadata_texts.h"
#include "platform/files.h"
#include "platform/image.h"
#include "support/child_role.h"
#include "support/hostile_files.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using namespace testing;

// Runs a shell command and returns what it printed; the file names passed in are the tests' own.
std::string run(const std::string& command) { return commandOutput(command + " 2>/dev/null"); }

// Debian's Pillow belongs to the system's Python, which may not be the first python3 on the path.
std::string pythonWithPillow() {
  // Tries the first python3 on the path, then the system's; the first one that can import PIL is
  // used.
  for (const char* python : {"python3", "/usr/bin/python3"})
    if (std::system((std::string(python) + " -c 'import PIL' >/dev/null 2>&1").c_str()) == 0) return python;
  // When neither can import PIL, this still returns a name, and the Pillow check in requireReaders
  // then fails with its hint.
  return "python3";
}

// The readers the written files are checked with are other programs; without them the tests fail.
void requireTool(const std::string& check, const std::string& what) {
  // ASSERT in a void helper only returns from this helper; callers wrap it in
  // ASSERT_NO_FATAL_FAILURE so that the test itself stops.
  ASSERT_EQ(std::system((check + " >/dev/null 2>&1").c_str()), 0) << what << " is missing: run scripts/bootstrap";
}

// Each of the three checks runs even after an earlier one fails, so every missing tool is reported
// in one run.
void requireReaders() {
  requireTool("exiv2 --version", "exiv2");
  requireTool("ffprobe -version", "ffprobe (ffmpeg)");
  requireTool(pythonWithPillow() + " -c 'import PIL'", "Python Pillow (python3-pil)");
}

// exiv2's view of every tag: "key value" lines.
std::string exiv2Tags(const std::string& path) { return run("exiv2 -q -Pkv '" + path + "'"); }

// The value exiv2 prints for `key`, or "<none>".
std::string exiv2Value(const std::string& tags, const std::string& key) {
  // Finds the key only at the start of a line and followed by a space, so it never matches a
  // longer key that contains it; for "Xmp.xmp.CreatorTool     Pictavo 3.0.1\n" it returns "Pictavo
  // 3.0.1".
  std::size_t at = 0;
  while ((at = tags.find(key + " ", at)) != std::string::npos) {
    if (at == 0 || tags[at - 1] == '\n') {
      // Skips the column padding exiv2 puts between the key and its value; the value runs to the
      // end of the line.
      std::size_t start = tags.find_first_not_of(' ', at + key.size());
      std::size_t end = tags.find('\n', start);
      return tags.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    // A hit in the middle of a line is not a key; the search resumes one byte later.
    ++at;
  }
  return "<none>";
}

std::string pillowText(const std::string& path, const std::string& key) {
  return run(pythonWithPillow() + " -c 'import sys; from PIL import Image; sys.stdout.write(Image.open(sys.argv[1]).text.get(sys.argv[2], \"<none>\"))' '" +
             path + "' '" + key + "'");
}

// The prompt holds quotes, an ampersand, angle brackets and Cyrillic, which XMP's XML and the JSON
// record must escape or carry as UTF-8.
GenerationDetails sampleDetails() {
  GenerationDetails d;
  d.prompt = "a lighthouse at dusk, \"quoted\" & <angled>, маяк";
  d.negativePrompt = "blurry";
  d.provider = "imagen";
  d.seed = 42;
  d.aspectRatio = "16:9";
  d.taskIndex = 7;
  d.jobId = "job-123";
  d.sourceFile = "source.png";
  d.program = "Pictavo";
  d.programVersion = "3.0.1";
  d.createdAt = "2026-12-17T01:02:03Z";
  return d;
}

// A decode failure comes back as a string, so it shows up in the EXPECT_EQ that compares pixels
// instead of aborting the test.
std::string pixelsOf(const std::string& path, ImageFormat format) {
  auto image = Image::decodeFile(path, format);
  if (!image) return "decode failed: " + image.error().text();
  return image->pixels().value();
}

// One byte per band for each of the 5x4 pixels: byte i is i*37 mod 256, e.g. byte 7 is 259 % 256 =
// 3; 37 is odd, so all 60 or 80 bytes differ.
std::string fixturePixels(int bands) {
  std::string px;
  for (int i = 0; i < 5 * 4 * bands; ++i) px.push_back(static_cast<char>(i * 37 % 256));
  return px;
}

// Pairs a file name with its decoder format, encoder and band count; JPEG gets 3 bands, while PNG
// and WebP get 4 (RGBA).
struct ImageCase {
  const char* name;
  ImageFormat format;
  std::function<Result<std::string>(const Image&)> encode;
  int bands;
};

// JPEG at quality 90 is lossy, so tests compare against pixels decoded from the written file,
// never against the fixture itself.
const ImageCase kImageCases[] = {
    {"result.png", ImageFormat::PNG, [](const Image& i) { return i.encodePNG(); }, 4},
    {"result.jpg", ImageFormat::JPEG, [](const Image& i) { return i.encodeJPEG(90); }, 3},
    {"result.webp", ImageFormat::WebP, [](const Image& i) { return i.encodeWebPLossless(); }, 4},
};

// One pass per format: write, check with exiv2, read back, write again, strip, with the decoded
// pixels unchanged at every step.
TEST(GenerationDetails, WrittenIntoImagesReadByExiv2AndStrippedWithPixelsUnchanged) {
  ASSERT_NO_FATAL_FAILURE(requireReaders());
  GenerationDetails details = sampleDetails();
  for (const ImageCase& c : kImageCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto image = Image::fromPixels(5, 4, c.bands, fixturePixels(c.bands)).value();
    dir.write(c.name, c.encode(image).value());
    std::string path = dir.file(c.name);
    std::string before = pixelsOf(path, c.format);

    ASSERT_TRUE(writeGenerationDetails(path, details));
    std::string tags = exiv2Tags(path);
    // exiv2 prints a language-alternative value with its lang="x-default" qualifier in front.
    EXPECT_EQ(exiv2Value(tags, "Xmp.dc.description"), "lang=\"x-default\" " + details.prompt) << tags;
    EXPECT_EQ(exiv2Value(tags, "Xmp.iptcExt.DigitalSourceType"), kTrainedAlgorithmicMedia) << tags;
    EXPECT_EQ(exiv2Value(tags, "Xmp.xmp.CreatorTool"), "Pictavo 3.0.1") << tags;
    bool jpeg = c.format == ImageFormat::JPEG;
    // Only JPEG gets the EXIF ImageDescription; for PNG and WebP the key must be absent.
    EXPECT_EQ(exiv2Value(tags, "Exif.Image.ImageDescription"), jpeg ? details.prompt : "<none>") << tags;
    auto read = readGenerationDetails(path);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, details);
    EXPECT_EQ(pixelsOf(path, c.format), before);

    // Written twice, the details are replaced, not repeated.
    GenerationDetails second = details;
    second.prompt = "a second prompt";
    ASSERT_TRUE(writeGenerationDetails(path, second));
    EXPECT_EQ(readGenerationDetails(path).value(), second);
    tags = exiv2Tags(path);
    // After the second write, the first prompt must appear nowhere in exiv2's output.
    EXPECT_EQ(tags.find(details.prompt), std::string::npos) << tags;

    ASSERT_TRUE(removeGenerationDetails(path));
    tags = exiv2Tags(path);
    // "Xmp.pictavo" is matched as a substring, so any tag under that prefix counts as left behind.
    for (const char* gone : {"Xmp.dc.description", "Xmp.iptcExt.DigitalSourceType", "Exif.Image.ImageDescription",
                             "a second prompt", "Xmp.pictavo"})
      EXPECT_EQ(tags.find(gone), std::string::npos) << gone << " in " << tags;
    // A stripped file reads successfully as an empty optional, not as an error.
    auto stripped = readGenerationDetails(path);
    ASSERT_TRUE(stripped) << stripped.error().text();
    EXPECT_FALSE(stripped->has_value());
    EXPECT_EQ(pixelsOf(path, c.format), before);
  }
}

// The PNG record is a text under the keyword "pictavo" whose JSON equals the details' own JSON,
// digital_source_type included.
TEST(GenerationDetails, PngCarriesTheRecordInItsOwnTextChunk) {
  ASSERT_NO_FATAL_FAILURE(requireReaders());
  TempDir dir;
  auto image = Image::fromPixels(5, 4, 4, fixturePixels(4)).value();
  dir.write("result.png", image.encodePNG().value());
  std::string path = dir.file("result.png");
  GenerationDetails details = sampleDetails();
  // With no seed, the record holds seed as null rather than leaving the key out.
  details.seed.reset();
  ASSERT_TRUE(writeGenerationDetails(path, details));

  // Parsing without exceptions turns bad text into a discarded value that fails the comparison
  // instead of throwing.
  auto record = nlohmann::json::parse(pillowText(path, "pictavo"), nullptr, false);
  EXPECT_EQ(record, nlohmann::json(details));
  EXPECT_TRUE(record["seed"].is_null());
  EXPECT_EQ(record["digital_source_type"], kTrainedAlgorithmicMedia);

  ASSERT_TRUE(removeGenerationDetails(path));
  EXPECT_EQ(pillowText(path, "pictavo"), "<none>");
}

// A PNG as a file of chunks: (type, data) in file order.
std::vector<std::pair<std::string, std::string>> pngChunksOf(std::string_view png) {
  // Chunks start after the 8-byte signature; each one is a 4-byte big-endian length, a 4-byte
  // type, the data and a 4-byte CRC, so an empty IEND takes 12 bytes.
  std::vector<std::pair<std::string, std::string>> chunks;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(png[at + i]);
    std::string type(png.substr(at + 4, 4)), data(png.substr(at + 8, length));
    std::uint32_t stored = 0;
    for (std::size_t i = 0; i < 4; ++i) stored = stored << 8 | static_cast<unsigned char>(png[at + 8 + length + i]);
    // The CRC covers the type and the data (length + 4 bytes from at + 4), not the length field.
    uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
    EXPECT_EQ(stored, crc) << type << " chunk's CRC";
    chunks.emplace_back(type, data);
    at += 12 + length;
  }
  return chunks;
}

// Builds one chunk in the layout pngChunksOf reads; the CRC starts at out.data() + 4 so that the
// length field is skipped.
std::string pngChunk(std::string_view type, std::string_view data) {
  std::string out;
  std::uint32_t length = static_cast<std::uint32_t>(data.size());
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(length >> shift & 0xff);
  out.append(type).append(data);
  uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data() + 4), length + 4);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(crc >> shift & 0xff);
  return out;
}

// A 5x4 RGBA PNG whose image data is stored uncompressed: any encoder compresses it differently.
std::string storedPng() {
  // Each row is filter byte 0 followed by 5 pixels x 4 bands = 20 bytes, 84 bytes for the four
  // rows.
  std::string rows;
  std::string px = fixturePixels(4);
  for (int y = 0; y < 4; ++y) rows += '\0' + px.substr(static_cast<std::size_t>(y) * 20, 20);
  std::string deflated(compressBound(rows.size()), '\0');
  uLongf size = deflated.size();
  // Level 0 stores the rows in deflate without compressing them, so any encoder that compressed
  // again would produce different IDAT bytes.
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
                      rows.size(), 0),
            Z_OK);
  deflated.resize(size);
  // Width 5 and height 4 big-endian, bit depth 8, colour type 6 (RGBA), then compression, filter
  // and interlace 0; the explicit length keeps the NUL bytes.
  std::string header("\0\0\0\5\0\0\0\4\x08\x06\0\0\0", 13);
  // An old "pictavo" tEXt comes before IDAT and a "Comment" tEXt after it, so the test can see one
  // removed and the other kept.
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("tEXt", std::string("pictavo\0old", 11)) +
         pngChunk("IDAT", deflated) + pngChunk("tEXt", std::string("Comment\0kept", 12)) + pngChunk("IEND", "");
}

// The details go into a PNG chunk by chunk: its image data is copied as it is, never inflated and
// compressed again (which cost every saved result two inflations and a compression); our old
// record goes, the other texts stay, every CRC holds; a PNG cut short is refused.
TEST(GenerationDetails, PngImageDataIsCopiedAsItIs) {
  ASSERT_NO_FATAL_FAILURE(requireReaders());
  std::string original = storedPng();
  GenerationDetails details = sampleDetails();
  auto written = withGenerationDetails(original, "result.png", details);
  ASSERT_TRUE(written) << written.error().text();

  std::vector<std::string> types;
  std::string imageData;
  for (const auto& [type, data] : pngChunksOf(*written)) {
    // A text chunk is labelled by type and keyword, the keyword being the bytes before its first
    // NUL.
    types.push_back(type == "iTXt" || type == "tEXt" ? type + ":" + data.substr(0, data.find('\0')) : type);
    if (type == "IDAT") imageData += data;
  }
  // Index 2 of the original is its IDAT (after IHDR and the old tEXt); the output's IDAT data,
  // joined together, must equal it byte for byte.
  EXPECT_EQ(imageData, pngChunksOf(original)[2].second);
  EXPECT_EQ(std::count(types.begin(), types.end(), "iTXt:pictavo"), 1) << ::testing::PrintToString(types);
  EXPECT_EQ(std::count(types.begin(), types.end(), "tEXt:pictavo"), 0) << ::testing::PrintToString(types);
  EXPECT_EQ(std::count(types.begin(), types.end(), "tEXt:Comment"), 1) << ::testing::PrintToString(types);
  EXPECT_EQ(types.back(), "IEND");

  TempDir dir;
  dir.write("result.png", *written);
  dir.write("original.png", original);
  EXPECT_EQ(readGenerationDetails(dir.file("result.png")).value(), details);
  EXPECT_EQ(nlohmann::json::parse(pillowText(dir.file("result.png"), "pictavo"), nullptr, false), nlohmann::json(details));
  EXPECT_EQ(pixelsOf(dir.file("result.png"), ImageFormat::PNG), pixelsOf(dir.file("original.png"), ImageFormat::PNG));

  // Cutting 12 bytes drops the empty IEND chunk exactly, so the file ends after a whole chunk and
  // is still refused.
  EXPECT_FALSE(withGenerationDetails(original.substr(0, original.size() - 12), "result.png", details));
}

TEST(GenerationDetails, Mp4PromptReadByFfprobeAndFramesCopied) {
  ASSERT_NO_FATAL_FAILURE(requireReaders());
  TempDir dir;
  dir.write("clip.mp4", readFile(std::string(PICTAVO_SOURCE_DIR) + "/tools/standin/fixtures/sample.mp4").value());
  std::string path = dir.file("clip.mp4");
  // Lists every packet's stream, timestamps, size and flags; equal listings before and after show
  // the frames were copied, not re-encoded.
  auto packets = [&] { return run("ffprobe -v error -show_entries packet=stream_index,pts,dts,size,flags -of csv '" + path + "'"); };
  std::string before = packets();
  ASSERT_FALSE(before.empty());
  GenerationDetails details = sampleDetails();

  ASSERT_TRUE(writeGenerationDetails(path, details));
  auto format = nlohmann::json::parse(run("ffprobe -v error -show_format -of json '" + path + "'"), nullptr, false);
  ASSERT_TRUE(format.is_object());
  auto tags = format["format"]["tags"];
  EXPECT_EQ(tags["comment"], details.prompt) << format.dump();
  EXPECT_EQ(tags["description"], details.prompt) << format.dump();
  // Packets must match after the write, which shows the frames were copied unchanged.
  EXPECT_EQ(packets(), before);
  // The index stays in front of the media data, so a player can start before the whole clip is read.
  std::string bytes = readFile(path).value();
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
  // One entry in the folder means the write left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
  auto read = readGenerationDetails(path);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, details);

  ASSERT_TRUE(removeGenerationDetails(path));
  format = nlohmann::json::parse(run("ffprobe -v error -show_format -of json '" + path + "'"), nullptr, false);
  std::string text = format.dump();
  EXPECT_EQ(text.find(details.prompt), std::string::npos) << text;
  // The job id belongs only to the record, so its absence shows the record is gone, not just the
  // prompt tags.
  EXPECT_EQ(text.find("job-123"), std::string::npos) << text;
  EXPECT_EQ(packets(), before);
  EXPECT_FALSE(readGenerationDetails(path).value().has_value());
}

// A result still in memory gets the same details a file does; a text that is not UTF-8 (a source
// file's name may hold any bytes) is written with U+FFFD in place of its bad bytes.
TEST(GenerationDetails, WrittenIntoAResultInMemoryEvenWhenATextIsNotUTF8) {
  ASSERT_NO_FATAL_FAILURE(requireReaders());
  TempDir dir;
  GenerationDetails details = sampleDetails();
  // 0xFF and 0xFE can never occur in UTF-8; each becomes one U+FFFD in what is read back.
  details.sourceFile = "in-\xff\xfe.png";
  GenerationDetails want = details;
  want.sourceFile = "in-\uFFFD\uFFFD.png";
  for (const auto& c : kImageCases) {
    SCOPED_TRACE(c.name);
    auto image = Image::fromPixels(5, 4, c.bands, fixturePixels(c.bands)).value();
    std::string bytes = c.encode(image).value();
    auto with = withGenerationDetails(bytes, dir.file(c.name), details);
    ASSERT_TRUE(with) << with.error().text();
    dir.write(c.name, *with);
    auto read = readGenerationDetails(dir.file(c.name));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, want);
    EXPECT_EQ(exiv2Value(exiv2Tags(dir.file(c.name)), "Xmp.iptcExt.DigitalSourceType"), kTrainedAlgorithmicMedia);
  }
  // Only the six bytes of a GIF signature; the error names the file as passed in.
  auto refused = withGenerationDetails("GIF89a", dir.file("anim.gif"), details);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "unsupported file type: anim.gif");
}

// A clip is copied from a file of its own to its final name with the details; the source stays.
TEST(GenerationDetails, Mp4CopiedWithDetailsToItsTarget) {
  ASSERT_NO_FATAL_FAILURE(requireReaders());
  TempDir dir;
  std::string clip = readFile(std::string(PICTAVO_SOURCE_DIR) + "/tools/standin/fixtures/sample.mp4").value();
  // The source's name starts with a dot, as a temporary name would; it must survive the copy
  // unchanged.
  dir.write(".clip.mp4.tmp-0123456789abcdef", clip);
  GenerationDetails details = sampleDetails();
  // 0xC3 starts a two-byte UTF-8 character, but '.' follows it, so the lone byte becomes a single
  // U+FFFD.
  details.sourceFile = "ref-\xc3.png";
  ASSERT_TRUE(copyWithGenerationDetails(dir.file(".clip.mp4.tmp-0123456789abcdef"), dir.file("clip.mp4"), details));
  EXPECT_EQ(readFile(dir.file(".clip.mp4.tmp-0123456789abcdef")).value(), clip);
  auto tags = nlohmann::json::parse(run("ffprobe -v error -show_format -of json '" + dir.file("clip.mp4") + "'"), nullptr, false);
  EXPECT_EQ(tags["format"]["tags"]["comment"], details.prompt);
  auto read = readGenerationDetails(dir.file("clip.mp4"));
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->sourceFile, "ref-\uFFFD.png");
  // Two files: the untouched source and the new target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
}

TEST(GenerationDetails, ForeignLayoutsReadCapped) {
  ASSERT_NO_FATAL_FAILURE(requireReaders());
  // 100 KiB of two-byte characters with one single-byte character in front, so that the 64 KiB cut
  // falls in the middle of a character and has to back up.
  std::string longPrompt = "x";
  while (longPrompt.size() < 100 * 1024) longPrompt += "ж";
  // Taking the 64 KiB cap as 65536, the text is "x" then two-byte characters, so byte 65536 falls
  // inside one; the reader backs up to 65535 = 1 + 2 x 32767 bytes.
  std::string capped = longPrompt.substr(0, kDetailsFieldCap - 1);
  struct Case {
    const char* label;
    const char* file;
    std::string key;   // a PNG text written by Pillow, or "xmp" for dc:description written by exiv2
    std::string text;
    std::string prompt, negative;
  } cases[] = {
      {"parameters", "a.png", "parameters", "a red fox\nNegative prompt: blurry, dark\nSteps: 20, Sampler: Euler, Seed: 1",
       "a red fox", "blurry, dark"},
      {"parameters without negative", "b.png", "parameters", "a red fox\non two lines\nSteps: 20", "a red fox\non two lines", ""},
      {"parameters over the cap", "c.png", "parameters", longPrompt + "\nSteps: 20", capped, ""},
      {"comfy prompt", "d.png", "prompt",
       R"({"3":{"class_type":"KSampler","inputs":{}},"6":{"class_type":"CLIPTextEncode","inputs":{"text":"a castle"}},)"
       R"("7":{"class_type":"CLIPTextEncode","inputs":{"text":"watermark"}}})",
       "a castle", "watermark"},
      {"comfy prompt not json", "e.png", "prompt", "{not json", "", ""},
      {"xmp description", "f.jpg", "xmp", "a quiet harbour", "a quiet harbour", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string path = dir.file(c.file);
    if (c.key == "xmp") {
      auto image = Image::fromPixels(5, 4, 3, fixturePixels(3)).value();
      dir.write(c.file, image.encodeJPEG(90).value());
      // exiv2 -M edits the JPEG in place; the case texts hold no single quotes, so the shell
      // quoting holds.
      ASSERT_EQ(std::system(("exiv2 -q -M'set Xmp.dc.description lang=x-default " + c.text + "' '" + path + "'").c_str()), 0);
    } else {
      dir.write("text", c.text);
      std::string script =
          "import sys; from PIL import Image, PngImagePlugin as P; i = P.PngInfo(); "
          "i.add_text(sys.argv[2], open(sys.argv[3], encoding=\"utf-8\").read()); "
          "Image.new(\"RGB\", (3, 2)).save(sys.argv[1], pnginfo=i)";
      // The text goes through a file so that its newlines survive the shell; Pillow reads it back
      // as UTF-8.
      run(pythonWithPillow() + " -c '" + script + "' '" + path + "' '" + c.key + "' '" + dir.file("text") + "'");
    }
    auto read = readFileDetails(path);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->prompt, c.prompt);
    EXPECT_EQ(read->negativePrompt, c.negative);
    // ours is empty because none of these files holds our own record; raw holds the foreign text,
    // cut to the cap.
    EXPECT_FALSE(read->ours.has_value());
    EXPECT_LE(read->raw.size(), kDetailsFieldCap);
    EXPECT_FALSE(read->raw.empty());

    // Removing the details takes the other tools' prompts too.
    ASSERT_TRUE(removeGenerationDetails(path));
    auto stripped = readFileDetails(path);
    ASSERT_TRUE(stripped) << stripped.error().text();
    EXPECT_EQ(stripped->prompt, "");
    EXPECT_EQ(stripped->raw, "");
  }
}

TEST(GenerationDetails, RecordFieldsAreCappedAndWrongTypesIgnored) {
  std::string big(70 * 1024, 'a');
  // Built from JSON: a too-long prompt is cut to the cap, a seed given as a string is dropped, and
  // a numeric job_id reads as an empty string while task_index keeps its 3.
  auto d = nlohmann::json{{"prompt", big}, {"seed", "not a number"}, {"task_index", 3}, {"job_id", 5}}.get<GenerationDetails>();
  EXPECT_EQ(d.prompt.size(), kDetailsFieldCap);
  EXPECT_FALSE(d.seed.has_value());
  EXPECT_EQ(d.taskIndex, 3);
  EXPECT_EQ(d.jobId, "");
}

TEST(GenerationDetails, OtherFileTypesAreRefused) {
  TempDir dir;
  dir.write("notes.txt", "hello");
  auto written = writeGenerationDetails(dir.file("notes.txt"), sampleDetails());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "unsupported file type: notes.txt");
  // Reading a text file fails too, not just writing one.
  EXPECT_FALSE(readFileDetails(dir.file("notes.txt")));
}

// ---- hostile files ----

// 60 texts that inflate to nearly 8 MiB each (the most one PNG chunk may hold for libpng), in a
// file of about half a MiB.
std::string pngOfManyCompressedTexts() {
  auto image = Image::fromPixels(5, 4, 3, fixturePixels(3)).value();
  // 60 texts of 8 MiB less 1 KiB each inflate to about 480 MiB.
  return testing::withCompressedTexts(image.encodePNG().value(), 60, 8 * 1024 * 1024 - 1024);
}

// Reads each hostile file the way the library does and checks that nothing is found in it.
int readHostileFiles(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> files = {{"texts.png", pngOfManyCompressedTexts()}};
  for (const char* name : {"stall.jpg", "stall.png", "stall.webp", "stall.mp4"}) files.emplace_back(name, testing::stallingFile());
  for (const auto& [name, bytes] : files) {
    std::string path = folder + "/" + name;
    if (!writeFileAtomically(path, bytes, 0644)) return 2;
    auto read = readFileDetails(path);
    if (read && (!read->prompt.empty() || !read->raw.empty() || read->ours)) return 3;
  }
  return 0;
}
// Registers the function under the role name that runChildRole uses to start it in a child
// process.
PICTAVO_CHILD_ROLE("read-hostile-files", readHostileFiles);

TEST(DetailsReader, HostileFilesAreReadToNoDetailsWithinTheBudget) {
  TempDir dir;
  // In a child of its own: its memory is measured alone, and a reader that never returns is stopped.
  auto child = testing::runChildRole("read-hostile-files", dir.path(), std::chrono::seconds(120));
  ASSERT_TRUE(child.finished) << "the reader did not return";
  EXPECT_EQ(child.exitCode, 0);
  // The test program and its libraries take some 60 MiB; the texts, had they been kept, 480 MiB.
  EXPECT_LT(child.peakKiB, 200 * 1024 + testing::kSanitizerOverheadKiB);

  // What the reader took from the texts is within the budget, and it stopped there.
  dir.write("texts.png", pngOfManyCompressedTexts());
  constexpr std::string_view kKeywords[] = {"parameters"};
  auto texts = readMetadataTexts(dir.file("texts.png"), kKeywords);
  ASSERT_TRUE(texts) << texts.error().text();
  // Every text is over the budget and texts are only ever kept whole, so none is kept and the
  // budget is reported as reached.
  EXPECT_TRUE(texts->budgetReached);
  EXPECT_LE(texts->bytesTaken, kMetadataReadBudget);
  EXPECT_TRUE(texts->texts.empty());
}

TEST(DetailsReader, TextsAreTakenWholeUntilTheBudgetRunsOut) {
  TempDir dir;
  auto png = Image::fromPixels(5, 4, 3, fixturePixels(3)).value().encodePNG().value();
  // Three texts of 64 KiB inflated, one of them under a keyword nobody asked for.
  std::string chunks = testing::compressedTextChunk("prompt", 64 * 1024) + testing::compressedTextChunk("other", 64 * 1024) +
                       testing::compressedTextChunk("parameters", 64 * 1024);
  // 33 bytes is the 8-byte signature plus IHDR (12 + 13), so the texts go in right after IHDR.
  dir.write("t.png", png.substr(0, 33) + chunks + png.substr(33));
  constexpr std::string_view kKeywords[] = {"parameters", "prompt"};
  struct Case {
    std::size_t budget;
    std::size_t texts;
    bool reached;
  } cases[] = {{kMetadataReadBudget, 2, false}, {100 * 1024, 1, true}, {1024, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    auto read = readMetadataTexts(dir.file("t.png"), kKeywords, c.budget);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->texts.size(), c.texts);
    EXPECT_EQ(read->budgetReached, c.reached);
    EXPECT_LE(read->bytesTaken, c.budget);
    // Each kept text is whole: all 65536 bytes, each an 'a'.
    for (const auto& [key, text] : read->texts) EXPECT_EQ(text, std::string(64 * 1024, 'a')) << key;
  }
}

TEST(DetailsReader, TheFileSignatureDecidesNotTheName) {
  TempDir dir;
  auto image = Image::fromPixels(5, 4, 3, fixturePixels(3)).value();
  dir.write("real.png", image.encodePNG().value());
  ASSERT_TRUE(writeGenerationDetails(dir.file("real.png"), sampleDetails()));
  // PNG bytes under a .jpg name still read as PNG, which shows the file's signature chooses the
  // format.
  dir.write("named.jpg", dir.read("real.png"));
  auto read = readGenerationDetails(dir.file("named.jpg"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, sampleDetails());

  // A .png name on text bytes is refused, and the error lists the formats the reader accepts.
  dir.write("text.png", "not a picture at all");
  auto refused = readFileDetails(dir.file("text.png"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "failed to read details: not a PNG, JPEG, WebP or MP4 file");
}

}  // namespace
}  // namespace pictavo
