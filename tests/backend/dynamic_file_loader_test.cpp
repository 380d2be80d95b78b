/*
 * Exercises the loader that serves files from the configured output folder under /images/. It
 * rejects bad methods, unknown prefixes and paths that leave the folder. It shrinks pictures into
 * JPEG thumbnails, or WebP ones when they carry alpha, and keeps them in a cache folder under
 * TMPDIR. Other files are sent unchanged with range and validator support. The ImageServerTest
 * fixture builds a fresh folder tree for each test, points TMPDIR at its own tmp folder before the
 * loader is built, and drives ServeHTTP through request and get, while decode and cacheEntries
 * check what the bytes really are and what the cache folder holds.
 */
#include "backend/dynamic_file_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "backend/media_test_support.h"
#include "platform/files.h"
#include "platform/image.h"
#include "platform/paths.h"
#include "support/child_role.h"
#include "support/hostile_files.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using testing::FolderConfig;
using testing::ScopedEnv;
using testing::TempDir;

// The classic one-pixel transparent GIF.
const std::string kGIF("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                       "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                       43);

// A 2×2 24-bit bitmap: rows bottom-up, each padded to four bytes.
std::string bitmap() {
  // Packs v into four bytes, lowest first, as the bitmap header's fields are little-endian; 54
  // becomes the bytes 54, 0, 0, 0.
  auto le32 = [](unsigned v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)}; };
  // Each row is 2 pixels × 3 bytes = 6 bytes, padded with 2 zero bytes to 8, so the pixel data is
  // 16 bytes.
  std::string pixels = std::string("\x00\x00\xff\x00\xff\x00", 6) + std::string(2, '\0') + std::string("\xff\x00\x00\xff\xff\xff", 6) + std::string(2, '\0');
  // The 40-byte info header, holding its own size, width 2, height 2 and the pixel data's size
  // taken from pixels (16).
  std::string info = le32(40) + le32(2) + le32(2) + std::string("\x01\x00\x18\x00", 4) + le32(0) + le32(static_cast<unsigned>(pixels.size())) +
                     le32(2835) + le32(2835) + le32(0) + le32(0);
  // A 14-byte file header plus the 40-byte info header gives the pixel offset 54, and the total
  // file size is 54 + 16 = 70 bytes.
  return "BM" + le32(54 + static_cast<unsigned>(pixels.size())) + le32(0) + le32(54) + info + pixels;
}

// What decode learned from some bytes; on failure type holds an "undecodable: " message and the
// sizes stay 0, so a failed comparison prints the reason.
struct Decoded {
  std::string type;  // "png", "jpeg" or "webp"
  int width = 0, height = 0, bands = 0;
};

Decoded decode(const std::string& bytes) {
  // The decoder is picked from the bytes' own signature, never from a file name, so a result is
  // judged by its real format.
  auto format = sniffImageFormat(bytes);
  if (!format) return {"undecodable: unknown format"};
  // Any sniffed format other than PNG or WebP is handed to the JPEG decoder.
  ImageDecoder decoder = *format == ImageFormat::PNG    ? ImageDecoder::PNG
                         : *format == ImageFormat::WebP ? ImageDecoder::WebP
                                                        : ImageDecoder::JPEG;
  auto image = Image::decode(bytes, decoder);
  if (!image) return {"undecodable: " + image.error().text()};
  return {imageFormatName(*format), image->width(), image->height(), image->bands()};
}

// The folder is created before its path is returned, because it becomes TMPDIR, under which the
// loader makes its cache folder.
std::string makeTmp(const TempDir& dir) {
  std::filesystem::create_directories(dir.file("tmp"));
  return dir.file("tmp");
}

class ImageServerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: dir_ first so makeTmp can use it, then TMPDIR is set,
  // and only then the loader, whose cache folder lies under TMPDIR.
  ImageServerTest() : tmp_("TMPDIR", makeTmp(dir_)), out_(dir_.file("out")), config_(out_), loader_(config_) {
    std::filesystem::create_directories(out_ + "/sub");
    // Real files outside out give the traversal cases something to reach, so a path that escaped
    // the folder would show as 200 instead of 403.
    std::filesystem::create_directories(dir_.file("outside"));
    put("a.png", testing::encodedPicture(400, 200, true));
    put("sub/pic.png", testing::encodedPicture(30, 20, true));
    dir_.write("outside/secret.png", testing::encodedPicture(4, 4, true));
    dir_.write("secret.png", testing::encodedPicture(4, 4, true));
  }
  // Every file gets a fixed modification time, 1'700'000'000 seconds by default, so cache names,
  // ETags and Last-Modified can be predicted; cachePathFor uses the same default.
  void put(const std::string& name, const std::string& bytes, std::int64_t modified = 1'700'000'000) {
    dir_.write("out/" + name, bytes);
    testing::setModifiedTime(dir_.file("out/" + name), modified);
  }
  ServerResponse request(const std::string& method, const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    // fromTarget splits the target into path and query; a target it rejects fails the expectation.
    auto r = ServerRequest::fromTarget(method, target);
    EXPECT_TRUE(r) << target;
    for (auto& [n, v] : headers) r->headers.add(n, v);
    return loader_.ServeHTTP(*r);
  }
  ServerResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return request("GET", target, std::move(headers));
  }
  std::vector<std::string> cacheEntries() const {
    std::vector<std::string> names;
    // Only names are kept, sorted, so counts and leading-dot checks don't depend on directory
    // order.
    for (const auto& e : std::filesystem::directory_iterator(loader_.cacheDirectory())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string cachePathFor(const std::string& name, ImageResizeOptions options, std::int64_t modified = 1'700'000'000) const {
    // Builds the entry path the loader uses from the absolute source path, its time and the
    // options, so a test can plant or inspect an entry without a request.
    return loader_.cacheDirectory() + "/" + cacheFileName(out_ + "/" + name, modified, options);
  }

  TempDir dir_;
  ScopedEnv tmp_;
  std::string out_;
  FolderConfig config_;
  DynamicFileLoader loader_;
};

TEST_F(ImageServerTest, StatusTable) {
  // One file that is not a picture at all and one real PNG cut to its first 60 bytes; both must
  // fail at decoding, not at finding the file.
  put("broken.png", "not a picture");
  put("cut.png", testing::encodedPicture(64, 64, true).substr(0, 60));
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // for errors; empty for pictures
  } cases[] = {
      {"POST", "/images/a.png", 405, "Method not allowed\n"},
      {"HEAD", "/images/a.png", 405, "Method not allowed\n"},
      {"GET", "/other/a.png", 404, "404 page not found\n"},
      {"GET", "/imagesa.png", 404, "404 page not found\n"},
      {"GET", "/images/", 400, "No filename specified\n"},
      {"GET", "/images/../secret.png", 403, "Access denied\n"},
      {"GET", "/images/..%2Fsecret.png", 403, "Access denied\n"},
      {"GET", "/images/%2e%2e/%2E%2E/%2e%2e/etc/passwd", 403, "Access denied\n"},
      {"GET", "/images/../outside/secret.png", 403, "Access denied\n"},  // a sibling sharing the prefix
      {"GET", "/images/sub/../../outside/secret.png", 403, "Access denied\n"},
      {"GET", "/images/a.png%00.svg", 403, "Access denied\n"},
      {"GET", "/images/sub/../a.png", 200, ""},  // ".." leading back inside
      {"GET", "/images//sub/pic.png", 200, ""},
      {"GET", "/images/sub/pic.png", 200, ""},
      {"GET", "images/a.png", 200, ""},
      {"GET", "/images/missing.png", 404, "File not found: missing.png\n"},
      {"GET", "/images/a.png/x.png", 500, "File access error: stat " + out_ + "/a.png/x.png: not a directory\n"},
      {"GET", "/images/sub", 400, "Cannot serve directory\n"},
      {"GET", "/images/broken.png", 500, "Failed to load image: unknown image format\n"},
  };
  // An empty expected body marks a success; only error answers have their text and plain-text
  // Content-Type compared. Traversal through "..", escaped dots, a sibling sharing the out prefix
  // and an embedded NUL all get 403, while ".." that stays inside is served.
  for (const auto& c : cases) {
    ServerResponse r = request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.body.empty()) continue;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.target;
  }
  // The cut file's message depends on where the decoder stops, so only its prefix is fixed.
  ServerResponse cut = get("/images/cut.png");
  EXPECT_EQ(cut.status, 500);
  EXPECT_TRUE(cut.body.starts_with("Failed to load image: ")) << cut.body;
}

TEST_F(ImageServerTest, QueryOptionsTable) {
  struct Case {
    std::string query;
    ImageResizeOptions want;
  } cases[] = {
      {"", {800, 600, 85}},
      {"w=100", {100, 600, 85}},
      {"w=100&h=50&q=1", {100, 50, 1}},
      {"w=0", {800, 600, 85}},
      {"w=-5", {800, 600, 85}},
      {"w=abc", {800, 600, 85}},
      {"w=", {800, 600, 85}},
      {"w=1.5", {800, 600, 85}},
      {"w=%2012", {800, 600, 85}},
      {"w=99999999999999999999", {800, 600, 85}},
      {"w=%2B7", {7, 600, 85}},
      {"w=+7", {800, 600, 85}},  // "+" is a blank in a query
      {"w=100&w=200", {100, 600, 85}},
      {"w=0&w=200", {800, 600, 85}},  // only the first value counts
      {"q=101", {800, 600, 85}},
      {"q=0", {800, 600, 85}},
      {"q=100", {800, 600, 100}},
      {"h=9999999", {800, 9999999, 85}},
  };
  // The default is 800×600 at quality 85. Width and height must be above 0 and quality from 1 to
  // 100. A fraction, a blank, an empty value or an overflowing value keeps the default. "%2B7"
  // unescapes to "+7" and parses as 7, while a literal "+" becomes a blank and fails. Height has
  // no upper bound.
  for (const auto& c : cases) {
    auto r = ServerRequest::fromTarget("GET", "/images/a.png?" + c.query).value();
    EXPECT_EQ(loader_.parseOptions(r), c.want) << c.query;
  }
  // Every option is part of the cache entry's name; the extension is the source's own.
  std::string base = cacheFileName("/o/a.PNG", 5, {800, 600, 85});
  // The name is 32 characters plus the source's own extension with its case kept, so ".PNG" makes
  // 36.
  EXPECT_EQ(base.size(), 32u + 4);
  EXPECT_TRUE(base.ends_with(".PNG"));
  // Quality, modification time, path and height each change the name, so entries differing in any
  // one option are never shared.
  EXPECT_NE(base, cacheFileName("/o/a.PNG", 5, {800, 600, 1}));
  EXPECT_NE(base, cacheFileName("/o/a.PNG", 6, {800, 600, 85}));
  EXPECT_NE(base, cacheFileName("/o/b.PNG", 5, {800, 600, 85}));
  EXPECT_NE(base, cacheFileName("/o/a.PNG", 5, {800, 601, 85}));
}

TEST(CalculateNewDimensions, Table) {
  struct Case {
    int w, h;
    std::int64_t mw, mh;
    ImageSize want;
  } cases[] = {
      {1600, 1200, 800, 600, {800, 600}}, {1000, 2000, 800, 600, {300, 600}}, {640, 480, 800, 600, {640, 480}},
      {400, 200, 100, 600, {100, 50}},    {3, 3, 2, 600, {2, 2}},             {801, 10, 800, 600, {800, 9}},
      {1000, 1, 1, 600, {1, 1}},  // never a side of 0
      {4000, 3000, 800, 600, {800, 600}}, {10, 10, INT64_MAX, INT64_MAX, {10, 10}},
  };
  // The picture is scaled by the smaller of mw/w and mh/h and never enlarged. For 1000×2000 in
  // 800×600 that is min(0.8, 0.3) = 0.3, giving 300×600. For 801×10 it is 800/801, giving
  // 800×9.98, kept at 9. For 1000×1 in width 1 the height would be 0.001, kept at 1.
  for (const auto& c : cases)
    EXPECT_EQ(calculateNewDimensions(c.w, c.h, c.mw, c.mh), c.want) << c.w << "x" << c.h << " in " << c.mw << "x" << c.mh;
}

TEST_F(ImageServerTest, ShrinkingAndCacheTable) {
  put("photo.jpg", testing::encodedPicture(1600, 1200, false));
  put("tall.JPEG", testing::encodedPicture(1000, 2000, false));
  // In 800×600 the scale is min(800/3400, 600/2600) ≈ 0.2308, so the height is 600 and the width
  // 3400 × 0.2308 ≈ 784.6, kept at 784.
  put("big.jpg", testing::encodedPicture(3400, 2600, false));  // decoded at half size by the codec
  put("small.jpg", testing::encodedPicture(64, 48, false));
  put("alpha.png", testing::encodedPicture(40, 40, true, true));
  put("thin.png", testing::encodedPicture(1000, 1, true));
  put("disguised.png", testing::encodedPicture(30, 10, false));
  put("anim.gif", kGIF);
  put("pic.bmp", bitmap());
  // A WebP built in memory from a uniform 50×40 three-band buffer; asking for width 25 keeps the
  // ratio, 25×20.
  put("pic.webp", Image::fromPixels(50, 40, 3, std::string(50 * 40 * 3, '\x40')).value().encodeWebPLossless().value());
  struct Case {
    std::string target, type;
    Decoded want;
  } cases[] = {
      // Whatever the source's format: JPEG, or WebP to keep alpha.
      {"/images/a.png?w=100", "image/jpeg", {"jpeg", 100, 50, 3}},
      {"/images/a.png", "image/jpeg", {"jpeg", 400, 200, 3}},  // smaller than the limits: own size
      {"/images/photo.jpg", "image/jpeg", {"jpeg", 800, 600, 3}},
      {"/images/tall.JPEG", "image/jpeg", {"jpeg", 300, 600, 3}},
      {"/images/big.jpg", "image/jpeg", {"jpeg", 784, 600, 3}},
      {"/images/small.jpg?q=10", "image/jpeg", {"jpeg", 64, 48, 3}},
      {"/images/alpha.png?w=20", "image/webp", {"webp", 20, 20, 4}},
      {"/images/thin.png?w=1", "image/jpeg", {"jpeg", 1, 1, 3}},
      {"/images/disguised.png", "image/jpeg", {"jpeg", 30, 10, 3}},  // the content decides
      {"/images/anim.gif", "image/webp", {"webp", 1, 1, 4}},  // a GIF's transparency kept
      {"/images/pic.bmp", "image/jpeg", {"jpeg", 2, 2, 3}},
      {"/images/pic.webp?w=25", "image/jpeg", {"jpeg", 25, 20, 3}},
  };
  // Each target is asked for twice. The first answer is made fresh and carries no X-Cache; the
  // second must come from the cache with the same headers and byte for byte the same body.
  // Pictures with alpha come back as four-band WebP, all others as three-band JPEG.
  for (const auto& c : cases) {
    ServerResponse fresh = get(c.target);
    // ASSERT ends the test at the first failed answer, since decoding an error body would tell
    // nothing.
    ASSERT_EQ(fresh.status, 200) << c.target << ": " << fresh.body;
    EXPECT_EQ(fresh.headers.get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(fresh.headers.get("Cache-Control"), "public, max-age=3600");
    EXPECT_FALSE(fresh.headers.has("X-Cache")) << c.target;
    std::string freshBytes = fresh.readBody().value();
    Decoded d = decode(freshBytes);
    EXPECT_EQ(d.type, c.want.type) << c.target;
    EXPECT_EQ(d.width, c.want.width) << c.target;
    EXPECT_EQ(d.height, c.want.height) << c.target;
    EXPECT_EQ(d.bands, c.want.bands) << c.target;

    ServerResponse hit = get(c.target);
    ASSERT_EQ(hit.status, 200) << c.target;
    EXPECT_EQ(hit.headers.get("X-Cache"), "HIT") << c.target;
    EXPECT_EQ(hit.headers.get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(hit.headers.get("Cache-Control"), "public, max-age=3600");
    EXPECT_EQ(hit.readBody().value(), freshBytes) << c.target;
  }
  // One entry per picture and size, named after source, time and options, nothing left half-written.
  std::string entry = cachePathFor("a.png", {100, 600, 85});
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set and at once put back; the entry must have
  // 0666 less that mask, e.g. 0644 under mask 022.
  mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  auto entries = cacheEntries();
  // Twelve cases give twelve entries, and none may start with ".", the form a temporary file would
  // take.
  EXPECT_EQ(entries.size(), std::size(cases));
  for (const auto& name : entries) EXPECT_FALSE(name.starts_with(".")) << name;
}

TEST_F(ImageServerTest, QualityAndSourceChangesMakeNewEntries) {
  put("small.jpg", testing::encodedPicture(64, 48, false));
  // Default quality 85 and quality 1 make two separate entries, and the lower quality gives the
  // smaller file.
  std::string q85 = get("/images/small.jpg").readBody().value();
  std::string q1 = get("/images/small.jpg?q=1").readBody().value();
  EXPECT_NE(q85, q1);
  EXPECT_LT(q1.size(), q85.size());
  EXPECT_EQ(cacheEntries().size(), 2u);

  // Replaced by a newer file with the same name: a miss, and a third entry.
  put("small.jpg", testing::encodedPicture(32, 24, false), 1'700'000'100);
  // The new time changes the entry name, so the old entry is not reused; the request deletes
  // neither earlier entry.
  ServerResponse after = get("/images/small.jpg");
  EXPECT_FALSE(after.headers.has("X-Cache"));
  EXPECT_EQ(decode(after.readBody().value()).width, 32);
  EXPECT_EQ(cacheEntries().size(), 3u);
}

TEST_F(ImageServerTest, FilesServedUnchanged) {
  std::string sample = readFile(std::string(PICTAVO_SOURCE_DIR) + "/tools/standin/fixtures/sample.mp4").value();
  put("clip.mp4", sample);
  put("drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>");
  put("sub/notes.txt", "plain");
  struct Case {
    std::string name, type;
  } cases[] = {{"clip.mp4", "video/mp4"}, {"drawing.svg", "image/svg+xml"}, {"sub/notes.txt", "application/octet-stream"}};
  // The w option is ignored for files that are not pictures, and none of them adds a cache entry;
  // the SVG is passed through, not shrunk, and the .txt file gets application/octet-stream.
  for (const auto& c : cases) {
    std::string content = dir_.read("out/" + c.name);
    // The ETag is the modification time and the size in lower-case hex, quoted; for the 5-byte
    // notes.txt it is "6553f100-5".
    std::string etag = format("\"%x-%x\"", 1'700'000'000, content.size());
    ServerResponse r = get("/images/" + c.name + "?w=10");
    ASSERT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.headers.get("Content-Type"), c.type);
    EXPECT_EQ(r.headers.get("Cache-Control"), "public, max-age=3600");
    EXPECT_EQ(r.headers.get("ETag"), etag);
    EXPECT_EQ(r.headers.get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes");
    EXPECT_FALSE(r.headers.has("X-Cache"));
    EXPECT_EQ(r.readBody().value(), content) << c.name;

    // The range is inclusive: bytes 1 to 3 are three bytes, answered with 206 and the total size
    // after the slash.
    ServerResponse part = get("/images/" + c.name, {{"Range", "bytes=1-3"}});
    EXPECT_EQ(part.status, 206) << c.name;
    EXPECT_EQ(part.headers.get("Content-Range"), "bytes 1-3/" + std::to_string(content.size()));
    EXPECT_EQ(part.readBody().value(), content.substr(1, 3));

    // A matching ETag and an unchanged date each give 304; an ETag that does not match gives the
    // full 200.
    EXPECT_EQ(get("/images/" + c.name, {{"If-None-Match", etag}}).status, 304) << c.name;
    EXPECT_EQ(get("/images/" + c.name, {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}).status, 304) << c.name;
    EXPECT_EQ(get("/images/" + c.name, {{"If-None-Match", "\"0-0\""}}).status, 200) << c.name;
  }
  // A player's request for the tail of the video.
  ServerResponse tail = get("/images/clip.mp4", {{"Range", "bytes=15000-"}});
  EXPECT_EQ(tail.status, 206);
  // The sample is 15433 bytes, so an open range from 15000 runs to the last byte, 15432, which is
  // 433 bytes; a start past the end gives 416.
  EXPECT_EQ(tail.headers.get("Content-Range"), "bytes 15000-15432/15433");
  EXPECT_EQ(tail.readBody().value(), sample.substr(15000));
  EXPECT_EQ(get("/images/clip.mp4", {{"Range", "bytes=20000-"}}).status, 416);
  // Files sent unchanged never enter the picture cache.
  EXPECT_TRUE(cacheEntries().empty());
}

// The listing's address of a name that is not valid UTF-8 ("/" and the escaped name), as the page
// asks for it (its "%" escaped once more), leads to that file; a real name that reads like the
// escaped form keeps its own address.
TEST_F(ImageServerTest, AddressesOfNamesThatAreNotUtf8LeadToTheirFiles) {
  // A raw 0xFF byte in a name, a real name spelled with "%FF", and a raw 0xFE byte in a picture's
  // name.
  put("x\xff.svg", "<svg id='bytes'/>");
  put("x%FF.svg", "<svg id='lookalike'/>");
  put("p\xfe.png", testing::encodedPicture(40, 20, true));
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/images//x%25FF.svg", 200, "<svg id='bytes'/>"},
      {"/images/x%25FF.svg", 200, "<svg id='lookalike'/>"},
      {"/images/x%FF.svg", 200, "<svg id='bytes'/>"},  // the raw bytes, sent escaped, still reach it
      {"/images//x%25ff.svg", 404, "File not found: /x%ff.svg\n"},  // no listing gives this form
      {"/images//p%25FE.png", 200, ""},
  };
  // The extra leading "/" marks the listing's form: "/x%25FF.svg" unescapes to "/x%FF.svg", whose
  // "%FF" is unescaped once more to the raw byte. Without that slash, "%25FF" unescapes only to
  // the literal "%FF" name. The lower-case form is not unescaped again and is reported under its
  // name with the slash.
  for (const auto& c : cases) {
    ServerResponse r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.body.empty()) {
      // If readBody fails, the text held in body is compared instead.
      EXPECT_EQ(r.readBody().value_or(r.body), c.body) << c.target;
    }
  }
  // The picture with a non-UTF-8 name is shrunk like any other; at 40×20 it is under the limits,
  // so its width stays 40.
  ServerResponse thumbnail = get("/images//p%25FE.png");
  EXPECT_EQ(decode(thumbnail.readBody().value_or("")).width, 40);
}

TEST_F(ImageServerTest, ConcurrentFirstRequestsAllGetWholePictures) {
  // Several rounds, each for a size nobody asked for yet, so every round starts cold. The start-up
  // warm-up of the codecs runs beside the first round, as it does when the page opens at once.
  Status warmed;
  // Widths 100, 102, 104 and 106 are new in each round; a.png is 400×200, so the heights are half,
  // 50 to 53.
  for (int round = 0; round < 4; ++round) {
    std::string target = "/images/a.png?w=" + std::to_string(100 + round * 2);
    std::vector<std::string> bodies(6);
    std::vector<int> statuses(6);
    {
      // The jthreads join when this block ends, so every answer is in before any is checked.
      std::vector<std::jthread> threads;
      // The warm-up runs beside the first round only; its Status is checked after all rounds.
      if (round == 0) threads.emplace_back([&] { warmed = warmUpImages(); });
      for (std::size_t i = 0; i < bodies.size(); ++i)
        threads.emplace_back([&, i] {
          ServerResponse r = get(target);
          statuses[i] = r.status;
          bodies[i] = r.readBody().value_or("");
        });
    }
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_EQ(statuses[i], 200);
      Decoded d = decode(bodies[i]);
      EXPECT_EQ(d.type, "jpeg") << d.type;
      EXPECT_EQ(d.width, 100 + round * 2);
      EXPECT_EQ(d.height, 50 + round);
    }
    // One more request after the round must find the single entry that the six concurrent requests
    // made.
    ServerResponse hit = get(target);
    EXPECT_EQ(hit.headers.get("X-Cache"), "HIT");
    EXPECT_EQ(decode(hit.readBody().value()).width, 100 + round * 2);
  }
  EXPECT_TRUE(warmed) << warmed.error().text();
  auto entries = cacheEntries();
  // Four rounds give four entries: the concurrent writers left one file per size and no temporary
  // files.
  EXPECT_EQ(entries.size(), 4u);
  for (const auto& name : entries) EXPECT_FALSE(name.starts_with(".")) << name;
}

// However many ask together for a thumbnail nobody made yet, its picture is decoded once.
TEST_F(ImageServerTest, ConcurrentRequestsForOneThumbnailDecodeItOnce) {
  std::atomic<int> decodes = 0;
  // The observer is called once per decode with the source path, so counting calls counts decodes.
  loader_.setDecodeObserver([&](const std::string&) {
    // The first decode is slow, so that the others arrive while it runs.
    if (decodes++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  std::vector<std::string> bodies(6);
  {
    std::vector<std::jthread> threads;
    // Six threads ask for the same thumbnail that was never made; the rest arrive while the first
    // decode sleeps and must wait for its result instead of decoding again.
    for (std::size_t i = 0; i < bodies.size(); ++i) threads.emplace_back([&, i] { bodies[i] = get("/images/a.png").readBody().value_or(""); });
  }
  // A single decode ran, and all six bodies are identical.
  EXPECT_EQ(decodes.load(), 1);
  for (const auto& body : bodies) {
    EXPECT_EQ(body, bodies[0]);
    EXPECT_EQ(decode(body).width, 400);
  }
  // A failure is shared the same way, and the next request tries again.
  put("broken.png", "not a picture");
  EXPECT_EQ(get("/images/broken.png").body, "Failed to load image: unknown image format\n");
  EXPECT_EQ(get("/images/broken.png").body, "Failed to load image: unknown image format\n");
}

TEST_F(ImageServerTest, PreparedThumbnailsAreServedFromTheCache) {
  put("clip.mp4", "a video is sent as it is");
  std::vector<std::string> decoded;
  // Records the base name of each decoded source, in order.
  loader_.setDecodeObserver([&](const std::string& path) { decoded.push_back(baseName(path)); });
  loader_.prepareThumbnails({"a.png", "clip.mp4", "missing.png", "../secret.png", "sub", "", "sub/pic.png", "a.png"});
  // Pictures of the folder only, each once; the video, the missing name, the one outside, the folder
  // and the empty name are passed over.
  EXPECT_EQ(decoded, (std::vector<std::string>{"a.png", "pic.png"}));
  // Two entries: the repeated a.png added neither a second decode nor a second entry.
  EXPECT_EQ(cacheEntries().size(), 2u);
  for (const char* target : {"/images/a.png", "/images/sub/pic.png"}) {
    ServerResponse r = get(target);
    EXPECT_EQ(r.headers.get("X-Cache"), "HIT") << target;
  }
  EXPECT_EQ(decode(get("/images/a.png").readBody().value()).width, 400);
  // Neither of the later requests decoded again.
  EXPECT_EQ(decoded.size(), 2u);
}

// Entries an earlier version kept as PNG are made again as thumbnails of today's kind.
TEST_F(ImageServerTest, AnEntryThatIsNoThumbnailIsMadeAgain) {
  std::string old = testing::encodedPicture(7, 7, true);
  // A PNG written where a.png's default entry lies; the loader must see that the stored bytes are
  // not a thumbnail of the kind it makes and treat the entry as a miss.
  dir_.write("tmp/pictavo-image-cache/" + baseName(cachePathFor("a.png", {800, 600, 85})), old);
  ServerResponse r = get("/images/a.png");
  ASSERT_EQ(r.status, 200);
  // No X-Cache, so the old bytes were not served; the entry is replaced with a 400×200 JPEG, which
  // the next request hits.
  EXPECT_FALSE(r.headers.has("X-Cache"));
  EXPECT_EQ(r.headers.get("Content-Type"), "image/jpeg");
  Decoded d = decode(r.readBody().value());
  EXPECT_EQ(d.type, "jpeg");
  EXPECT_EQ(d.width, 400);
  ServerResponse hit = get("/images/a.png");
  EXPECT_EQ(hit.headers.get("X-Cache"), "HIT");
  EXPECT_EQ(decode(hit.readBody().value()).type, "jpeg");
}

TEST_F(ImageServerTest, CacheProblemsAreReportedButPicturesStillServed) {
  // An entry that exists but cannot be opened as a file.
  {
    // A socket bound at the entry path: the name exists, but opening it fails, and the answer is a
    // 500 naming the path instead of a fresh picture.
    testing::SocketFile socket(cachePathFor("a.png", {800, 600, 85}));
    ASSERT_TRUE(socket.bound());
    ServerResponse r = get("/images/a.png");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Failed to open cached file: open " + cachePathFor("a.png", {800, 600, 85}) + ": no such device or address\n");
  }
  // A cache folder that others may write into is not trusted: a planted entry is never served.
  dir_.write("tmp/pictavo-image-cache/" + cacheFileName(out_ + "/sub/pic.png", 1'700'000'000, {800, 600, 85}), "planted");
  ::chmod(loader_.cacheDirectory().c_str(), 0777);
  ::testing::internal::CaptureStdout();
  // With the cache folder opened to mode 0777, the planted file is not read. The picture is
  // decoded fresh at width 30, and a warning goes to stdout instead of an error answer.
  ServerResponse fresh = get("/images/sub/pic.png");
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(decode(fresh.body).width, 30);
  EXPECT_EQ(printed, "Warning: failed to cache image: cache folder " + loader_.cacheDirectory() +
                         " is missing or open to other users\n");

  // Without a cache folder at all.
  std::filesystem::remove_all(loader_.cacheDirectory());
  ::testing::internal::CaptureStdout();
  // With the cache folder removed, the thumbnail is still made at width 10, and only a warning is
  // printed.
  ServerResponse uncached = get("/images/sub/pic.png?w=10");
  printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(uncached.status, 200);
  EXPECT_EQ(decode(uncached.body).width, 10);
  EXPECT_TRUE(printed.starts_with("Warning: failed to cache image: ")) << printed;
}

TEST_F(ImageServerTest, FolderIsReadOnEveryRequest) {
  // The folder is taken from config_ on each request, so a change through SetOutputDirectory takes
  // effect at once: the new folder's file is found, and a.png, only in the old folder, gets 404.
  EXPECT_EQ(loader_.GetDirectory(), out_);
  std::filesystem::create_directories(dir_.file("other"));
  dir_.write("other/only-here.png", testing::encodedPicture(8, 8, true));
  config_.SetOutputDirectory(dir_.file("other"));
  EXPECT_EQ(get("/images/only-here.png").status, 200);
  EXPECT_EQ(get("/images/a.png").status, 404);
}

TEST(DynamicFileLoader, CacheFolderUnderTheTemporaryFolder) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path());
  FolderConfig config(dir.path());
  // The loader made by the factory places pictavo-image-cache directly under TMPDIR and creates it
  // when built.
  auto loader = NewDynamicFileLoader(config);
  EXPECT_EQ(loader->cacheDirectory(), dir.file("pictavo-image-cache"));
  EXPECT_TRUE(std::filesystem::is_directory(loader->cacheDirectory()));
}

TEST(CombinedHandler, ImagesToTheLoaderEverythingElseToTheAssets) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path());
  FolderConfig config(dir.path());
  DynamicFileLoader loader(config);
  // The asset handler only echoes the path, so each answer shows which side took the request.
  RequestHandler handler = NewCombinedHandler(
      [](const ServerRequest& r) {
        ServerResponse a;
        a.body = "asset " + r.path;
        return a;
      },
      loader);
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/", "asset /"},
      {"/index.html", "asset /index.html"},
      {"/images", "asset /images"},
      {"/imagesx/a.png", "asset /imagesx/a.png"},
      {"/images/", "No filename specified\n"},
      {"/images/missing.png", "File not found: missing.png\n"},
  };
  // Only paths under "/images/", with the slash, reach the loader; "/images" and "/imagesx/..." go
  // to the assets.
  for (const auto& c : cases) {
    ServerRequest r;
    r.path = c.path;
    EXPECT_EQ(handler(r).body, c.body) << c.path;
  }
}

// Serves the thumbnail of a PNG whose texts inflate to about 480 MiB; exits 0 when the answer is
// the shrunk picture.
int serveThumbnailOfManyTexts(const std::string& root) {
  // Runs in its own process, with the out and tmp folders under root and TMPDIR set before the
  // loader is built.
  std::filesystem::create_directories(root + "/out");
  std::filesystem::create_directories(root + "/tmp");
  ScopedEnv tmp("TMPDIR", root + "/tmp");
  std::string png = testing::encodedPicture(400, 200, true);
  // 60 compressed text chunks of 8 MiB less 1 KiB each, about 480 MiB once inflated, attached to a
  // 400×200 PNG; exit codes 2, 3 and 4 tell which step failed.
  if (!writeFileAtomically(root + "/out/texts.png", testing::withCompressedTexts(png, 60, 8 * 1024 * 1024 - 1024), 0644))
    return 2;
  FolderConfig config(root + "/out");
  DynamicFileLoader loader(config);
  // Within 100×100, a 400×200 picture scales by min(0.25, 0.5) = 0.25, to 100×50.
  auto response = loader.ServeHTTP(ServerRequest::fromTarget("GET", "/images/texts.png?w=100&h=100").value());
  if (response.status != 200) return 3;
  Decoded thumbnail = decode(response.readBody().value_or(""));
  if (thumbnail.type != "jpeg" || thumbnail.width != 100 || thumbnail.height != 50) return 4;
  return 0;
}
// Registers the function under this name, so runChildRole can start it in a separate process.
PICTAVO_CHILD_ROLE("serve-thumbnail-of-many-texts", serveThumbnailOfManyTexts);

TEST(ImageServerHostileFiles, ThumbnailOfAPngOfManyCompressedTextsStaysWithinMemory) {
  TempDir dir;
  // The child gets 120 seconds, and its peak memory is measured apart from this test process.
  auto child = testing::runChildRole("serve-thumbnail-of-many-texts", dir.path(), std::chrono::seconds(120));
  ASSERT_TRUE(child.finished) << "the thumbnail was not made";
  EXPECT_EQ(child.exitCode, 0);
  // The test program with libvips started takes well under 200 MiB; the texts kept by the decoder,
  // 480 MiB and more.
  EXPECT_LT(child.peakKiB, 300 * 1024 + testing::kSanitizerOverheadKiB);
}

}  // namespace
}  // namespace pictavo
