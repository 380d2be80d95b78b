#include "backend/upload_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/media_utils.h"
#include "platform/base64.h"
#include "remote_fixture.h"

namespace pictavo {
namespace {

using testing::LogCapture;

// The MD5 of "picture bytes".
constexpr const char* kPictureMD5 = "37c13a379c47c97b9847a7882b175c5a";

class UploadTest : public testing::RemoteTest {
 protected:
  // sink_ is declared before upload_, so it is constructed before the service is handed its
  // address. The written content is what kPictureMD5 is the digest of.
  UploadTest() : upload_(standin_.url(), *config_, &sink_) { dir_.write("photo.png", "picture bytes"); }

  // Counts entries in the temporary folder under dir_. The non-error_code directory_iterator
  // throws if that folder does not exist.
  std::size_t tempFiles() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_.file("tmp")),
                                                  std::filesystem::directory_iterator()));
  }

  testing::RecordingSink sink_;
  UploadService upload_;
};

TEST_F(UploadTest, SameImageForTenTasksIsUploadedOnce) {
  // The reference every preparation must return: "file:" followed by the content's MD5.
  std::string expected = "file:" + upload_.HashFile(dir_.file("photo.png")).value();
  for (int task = 0; task < 10; ++task) {
    auto media = PrepareMediaForAPI(dir_.file("photo.png"), &upload_);
    ASSERT_TRUE(media) << media.error().text();
    EXPECT_EQ(*media, expected);
  }
  auto stats = standin_.stats();
  // Every one of the ten preparations asks whether the file exists, but only the first finds it
  // missing and uploads. So ten checks lead to a single upload.
  EXPECT_EQ(stats["exists_checks"], 10);
  ASSERT_EQ(stats["uploads"].size(), 1u);
  EXPECT_EQ(stats["uploads"][0]["filename"], "photo.png");
  EXPECT_EQ(stats["uploads"][0]["content_type"], "image/png");
  EXPECT_EQ("file:" + stats["uploads"][0]["md5"].get<std::string>(), expected);
}

TEST_F(UploadTest, DigestIsTheMD5OfTheContent) {
  EXPECT_EQ(upload_.HashFile(dir_.file("photo.png")).value(), kPictureMD5);
  auto missing = upload_.HashFile(dir_.file("missing.png"));
  ASSERT_FALSE(missing);
  // A missing file is reported with the open error wrapped in a fixed prefix, not as an empty
  // digest.
  EXPECT_EQ(missing.error().text(), "failed to open file: open " + dir_.file("missing.png") + ": no such file or directory");
}

TEST_F(UploadTest, UpperCaseExtensionIsSentAsOctetStream) {
  dir_.write("PHOTO.PNG", "other bytes");
  LogCapture log;
  ASSERT_TRUE(upload_.EnsureFileUploaded(dir_.file("PHOTO.PNG")));
  EXPECT_EQ(standin_.stats()["uploads"][0]["content_type"], "application/octet-stream");
  // The MIME lookup matches the extension case-sensitively on this path: ".PNG" finds no entry and
  // falls back to application/octet-stream. The log line records the name, the extension as
  // written and the type chosen.
  EXPECT_TRUE(log.contains("[Upload Service] File: PHOTO.PNG, Extension: .PNG, MIME type: application/octet-stream"));
}

TEST_F(UploadTest, StorageFailuresFallBackToTheInlineImage) {
  std::string inline_ = "data:image/png;base64," + base64Encode("picture bytes");
  struct Case {
    const char* endpoint;
    nlohmann::json step;
    const char* warning;
  } cases[] = {
      {"exists", {{"status", 500}, {"body", "down"}}, "[Upload Service WARNING] Failed to check file existence for "},
      {"upload", {{"status", 507}, {"body", "full"}}, "[Upload Service WARNING] Failed to upload file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    standin_.reset();
    standin_.script(c.endpoint, {c.step});
    LogCapture log;
    auto media = PrepareMediaForAPI(dir_.file("photo.png"), &upload_);
    ASSERT_TRUE(media) << media.error().text();
    EXPECT_EQ(*media, inline_);
    bool warned = false;
    // Only the warning's prefix is fixed; the rest carries the path and the error. So each line is
    // matched with starts_with.
    for (const auto& line : log.lines()) warned = warned || line.starts_with(c.warning);
    EXPECT_TRUE(warned);
  }
  // A connection closed without an answer: the upload goes out once, although the existence check
  // left a kept-alive connection that the library would have sent it again on.
  standin_.reset();
  // A single scripted step closes the connection without any answer. The request count of 1 shows
  // the upload is not retried.
  standin_.script("upload", {{{"close", true}}});
  EXPECT_EQ(PrepareMediaForAPI(dir_.file("photo.png"), &upload_).value(), inline_);
  EXPECT_EQ(standin_.stats()["requests"]["POST /upload"], 1);

  // A storage service that cannot be reached at all.
  UploadService unreachable("http://127.0.0.1:" + std::to_string(testing::closedPort()), *config_, &sink_);
  EXPECT_EQ(PrepareMediaForAPI(dir_.file("photo.png"), &unreachable).value(), inline_);

  // With no failure scripted, a direct upload succeeds. The scripted steps that follow show the
  // error texts UploadFile and CheckFileExists return themselves.
  auto direct = upload_.UploadFile(dir_.file("photo.png"), kPictureMD5);
  ASSERT_TRUE(direct);
  standin_.script("upload", {{{"status", 507}, {"body", "full"}}});
  auto failed = upload_.UploadFile(dir_.file("photo.png"), kPictureMD5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "upload failed with status 507: full");
  standin_.script("exists", {{{"status", 302}}});
  // The existence check accepts only the statuses it knows; a redirect becomes an error naming the
  // code.
  EXPECT_EQ(upload_.CheckFileExists(kPictureMD5).error().text(), "unexpected status code: 302");
}

TEST_F(UploadTest, DataURIIsUploadedFromATemporaryFileThatIsRemoved) {
  std::string uri = "data:image/webp;base64," + base64Encode("webp bytes");
  // The data URI is decoded into a temporary file named "upload-…" with an extension taken from
  // the MIME type. That file is uploaded and then deleted, so the temporary folder ends up empty.
  auto media = PrepareMediaForAPI(uri, &upload_);
  ASSERT_TRUE(media) << media.error().text();
  EXPECT_TRUE(media->starts_with("file:"));
  auto upload = standin_.stats()["uploads"][0];
  EXPECT_TRUE(upload["filename"].get<std::string>().starts_with("upload-"));
  EXPECT_TRUE(upload["filename"].get<std::string>().ends_with(".webp"));
  EXPECT_EQ(tempFiles(), 0u);

  // A data URI that cannot be written out is passed on unchanged.
  EXPECT_EQ(PrepareMediaForAPI("data:image/png;base64,", &upload_).value(), "data:image/png;base64,");
}

TEST_F(UploadTest, WithoutAConfiguredServiceMediaGoInline) {
  dir_.write("clip.MOV", "movie");
  // An empty API key leaves the upload service unconfigured, so every case below must come out
  // without contacting storage.
  ASSERT_TRUE(config_->UpdateAPIKey(""));
  struct Case {
    std::string media;
    std::string want;
  } cases[] = {
      {"file:" + std::string(kPictureMD5), "file:" + std::string(kPictureMD5)},
      {dir_.file("photo.png"), "data:image/png;base64," + base64Encode("picture bytes")},
      {dir_.file("clip.MOV"), "data:video/quicktime;base64," + base64Encode("movie")},
      {"data:image/gif;base64,R0lG", "data:image/gif;base64,R0lG"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrepareMediaForAPI(c.media, &upload_).value(), c.want);
    // A null service behaves exactly like an unconfigured one.
    EXPECT_EQ(PrepareMediaForAPI(c.media, nullptr).value(), c.want);
  }
  // Inlining needs the file, so a missing path is an error rather than a fallback.
  EXPECT_EQ(PrepareMediaForAPI(dir_.file("missing.png"), nullptr).error().text(),
            "image file does not exist: " + dir_.file("missing.png"));
  EXPECT_TRUE(standin_.totalRequests() == 0) << "no storage request without a key";
  EXPECT_FALSE(upload_.IsConfigured());
  EXPECT_EQ(upload_.EnsureFileUploaded(dir_.file("photo.png")).error().text(), "upload service not configured");
}

TEST_F(UploadTest, FileReferencesPassThroughWithoutTraffic) {
  EXPECT_EQ(PrepareMediaForAPI("file:abc", &upload_).value(), "file:abc");
  EXPECT_TRUE(standin_.totalRequests() == 0);
}

}  // namespace
}  // namespace pictavo
