/*
 * Tests the helpers that turn base64 data URIs into content types and bytes, map file extensions
 * to content types and back, check and load media paths as data URIs, save decoded bytes under an
 * output folder, and write private temporary upload files. Each test is a table of cases that
 * compares either the produced value or the exact error text, so rewording any message fails these
 * tests. Files live in a TempDir, and the temp-file test points TMPDIR at it through ScopedEnv.
 */
#include "backend/media_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/base64.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Each input maps to "type|bytes" or to an exact error text. The cases show that spaces, tabs and
// line breaks around and inside the base64 are dropped before decoding. A second comma fails the
// overall format check. Padding is required: unpadded "aGVsbG8" fails at input byte 4.
TEST(ParseDataURI, Cases) {
  struct Case {
    std::string input;
    std::string want;  // "type|bytes" or the error text
  } cases[] = {
      {"data:image/png;base64,aGVsbG8=", "image/png|hello"},
      {"  data:image/png;base64,aGVs\n bG8\t=\r\n ", "image/png|hello"},
      {"data:text/plain;charset=utf-8;base64,aGk=", "text/plain|hi"},
      {"data:image/png;base64,a,b", "invalid data URI format: expected 'data:type;base64,data'"},
      {"no comma at all", "invalid data URI format: expected 'data:type;base64,data'"},
      {"data:image/png,aGk=", "invalid data URI header: expected 'data:type;base64'"},
      {"image/png,aGk=", "invalid data URI header: expected 'data:type;base64'"},
      {"image/png;base64,aGk=", "invalid data URI: must start with 'data:'"},
      {"data:text/plain;charset=utf-8,aGk=", "unsupported data URI encoding: only base64 is supported"},
      {"data:;base64,aGk=", "missing content type in data URI"},
      {"data:image/png;base64,", "empty base64 data"},
      {"data:image/png;base64,   ", "empty base64 data"},
      {"data:image/png;base64,aGVsbG8", "failed to decode base64 data: illegal base64 data at input byte 4"},
      {"data:image/png;base64,====", "failed to decode base64 data: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto got = ParseDataURI(c.input);
    // Folding success and failure into one string lets a single EXPECT_EQ cover both kinds of
    // case.
    std::string text = got ? got->contentType + "|" + got->bytes : got.error().text();
    EXPECT_EQ(text, c.want) << c.input;
  }
}

// Image extension lookups are case-sensitive: ".JPG" falls to application/octet-stream. Video
// lookups and content-type lookups are not: ".MOV" and "IMAGE/PNG" both match. Unknown image types
// map back to "png", and unknown video types to "mp4" or video/mp4.
TEST(MediaUtils, ExtensionAndContentTypeTables) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {GetImageContentType(".jpeg"), "image/jpeg"},        {GetImageContentType(".svg"), "image/svg+xml"},
      {GetImageContentType(".mov"), "video/quicktime"},    {GetImageContentType(".JPG"), "application/octet-stream"},
      {GetContentTypeFromExtension(".mkv"), "video/x-matroska"},
      {GetContentTypeFromExtension(".tiff"), "application/octet-stream"},
      {GetVideoContentType(".MOV"), "video/quicktime"},    {GetVideoContentType(".mp4"), "video/mp4"},
      {GetVideoContentType(".flv"), "video/mp4"},          {GetExtensionFromContentType("image/jpg"), "jpg"},
      {GetExtensionFromContentType("image/jpeg"), "jpg"},  {GetExtensionFromContentType("image/tiff"), "png"},
      {GetExtensionFromContentType("IMAGE/PNG"), "png"},   {GetExtensionFromContentType("image/svg+xml"), "svg"},
      {GetExtensionFromVideoContentType("video/quicktime"), "mov"},
      {GetExtensionFromVideoContentType("video/ogg"), "mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Upper-case extensions are accepted, but rejection messages show them lower-cased (".jpg" for
// photo.JPG). A file without an extension is reported with an empty extension. Existence is
// checked before format, so "missing.txt" reports the missing file with its full path rather than
// an unsupported format.
TEST(MediaUtils, ValidationAndLoading) {
  TempDir dir;
  dir.write("photo.JPG", "jpegbytes");
  dir.write("clip.MOV", "movbytes");
  dir.write("notes.txt", "text");
  dir.write("noext", "x");
  struct Case {
    Status got;
    std::string error;  // empty when valid
  } cases[] = {
      {ValidateImagePath(dir.file("photo.JPG")), ""},
      {ValidateVideoPath(dir.file("clip.MOV")), ""},
      {ValidateImagePath(dir.file("notes.txt")), "unsupported image format: .txt"},
      {ValidateImagePath(dir.file("noext")), "unsupported image format: "},
      {ValidateVideoPath(dir.file("photo.JPG")), "unsupported video format: .jpg"},
      {ValidateImagePath(dir.file("missing.txt")), "image file does not exist: " + dir.file("missing.txt")},
      {ValidateVideoPath(dir.file("missing.mp4")), "video file does not exist: " + dir.file("missing.mp4")},
  };
  // An empty expected error marks a path that must validate.
  for (const auto& c : cases) EXPECT_EQ(c.got ? "" : c.got.error().text(), c.error);

  // The data URI's type comes from the extension and its payload is the raw file bytes.
  // LoadImageAsDataURI validates first, so the .txt file fails with the validation text.
  EXPECT_EQ(LoadImageAsDataURI(dir.file("photo.JPG")).value(), "data:image/jpeg;base64," + base64Encode("jpegbytes"));
  EXPECT_EQ(LoadVideoAsDataURI(dir.file("clip.MOV")).value(), "data:video/quicktime;base64," + base64Encode("movbytes"));
  EXPECT_EQ(LoadImageAsDataURI(dir.file("notes.txt")).error().text(), "unsupported image format: .txt");
}

// The saved name is the base name plus an extension taken from the URI's content type: image/jpg
// and image/jpeg both give .jpg, and unknown types fall back to png or mp4. "nested/out" does not
// exist beforehand, so saving must create the missing folders.
TEST(MediaUtils, SavesUnderTheBaseNameWithTheTypesExtension) {
  TempDir dir;
  std::string out = dir.file("nested/out");
  struct Case {
    std::string uri, base, wantPath;
    bool video;
  } cases[] = {
      {"data:image/jpg;base64," + base64Encode("J1"), "a", out + "/a.jpg", false},
      {"data:image/jpeg;base64," + base64Encode("J2"), "b", out + "/b.jpg", false},
      {"data:image/tiff;base64," + base64Encode("TIFF"), "c", out + "/c.png", false},
      {"data:video/quicktime;base64," + base64Encode("MOV"), "d", out + "/d.mov", true},
      {"data:video/ogg;base64," + base64Encode("OGG"), "e", out + "/e.mp4", true},
  };
  for (const auto& c : cases) {
    auto saved = c.video ? SaveVideoFromDataURI(c.uri, out, c.base) : SaveImageFromDataURI(c.uri, out, c.base);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*saved, c.wantPath);
    // Comparing with a fresh parse of the same URI proves the file holds the decoded bytes, not
    // the base64 text.
    EXPECT_EQ(ParseDataURI(c.uri)->bytes, dir.read("nested/out/" + std::filesystem::path(c.wantPath).filename().string()));
    struct stat st {};
    ASSERT_EQ(::stat(saved->c_str(), &st), 0);
    // Saved results must be 0644, unlike temp uploads.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  // Saving again under the same name replaces the file.
  ASSERT_TRUE(SaveImageFromDataURI("data:image/png;base64," + base64Encode("v2"), out, "c"));
  EXPECT_EQ(dir.read("nested/out/c.png"), "v2");
  // Exactly five entries (a, b, c, d, e): the second save of c reused c.png, and nothing written
  // along the way remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), std::filesystem::directory_iterator()), 5)
      << "no temporary files left";
}

// Each failing step passes its own text through. The video saver checks the content type. Parsing
// rejects empty data. Folder creation names the path component that is a regular file. The
// base-name check rejects separators and "..".
TEST(MediaUtils, SaveErrors) {
  TempDir dir;
  dir.write("file", "x");
  std::string png = "data:image/png;base64," + base64Encode("PNG");
  struct Case {
    Result<std::string> got;
    std::string error;
  } cases[] = {
      {SaveVideoFromDataURI(png, dir.path(), "v"), "invalid content type for video: image/png"},
      {SaveImageFromDataURI("data:image/png;base64,", dir.path(), "x"), "empty base64 data"},
      {SaveImageFromDataURI(png, dir.file("file/sub"), "x"),
       "failed to create output directory: mkdir " + dir.file("file") + ": not a directory"},
      // The base name names a file inside the output folder, never a path out of it.
      {SaveImageFromDataURI(png, dir.path(), "../escape"), "invalid file name: ../escape"},
      {SaveImageFromDataURI(png, dir.path(), "a/b"), "invalid file name: a/b"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << *c.got;
    EXPECT_EQ(c.got.error().text(), c.error);
  }
  // The rejected "../escape" must not have produced a file beside the temp folder.
  EXPECT_FALSE(std::filesystem::exists(dir.file("../escape.png")));
}

// saveDataURIToTemp writes into $TMPDIR under an "upload-" prefix, with a distinct name per call
// and mode 0600. Only image types choose the extension, so video/mp4 gets .png. Parse failures are
// prefixed "failed to parse data URI: ".
TEST(MediaUtils, TempFilesAreNewPrivateAndNamedByType) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path());
  auto a = saveDataURIToTemp("data:image/webp;base64," + base64Encode("W"));
  auto b = saveDataURIToTemp("data:video/mp4;base64," + base64Encode("V"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(std::filesystem::path(*a).parent_path(), tmp.path());
  EXPECT_EQ(std::filesystem::path(*a).filename().string().rfind("upload-", 0), 0u);
  EXPECT_EQ(std::filesystem::path(*a).extension(), ".webp");
  EXPECT_EQ(std::filesystem::path(*b).extension(), ".png") << "non-image types take png";
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tmp.read(std::filesystem::path(*a).filename()), "W");

  auto bad = saveDataURIToTemp("data:image/png;base64,");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "failed to parse data URI: empty base64 data");

  // Pointing TMPDIR at a folder that does not exist makes file creation fail; only the message's
  // prefix is checked.
  ScopedEnv missing("TMPDIR", tmp.file("does-not-exist"));
  auto noDir = saveDataURIToTemp("data:image/png;base64," + base64Encode("P"));
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().text().rfind("failed to create temp file: ", 0), 0u);
}

}  // namespace
}  // namespace pictavo
