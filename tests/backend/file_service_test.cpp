/*
 * Tests FileService and the free functions around it: file ids, the text form of file names, media
 * kinds, folder listing, deletion with and without a trash, restoring, removing generation
 * details, the output-folder path check, opening files, data URIs, the pickers, and
 * PosixProcessLauncher. The fixture makes a temporary output folder, a FolderConfig pointed at it,
 * a launcher that only records what it is asked to start, and a FileService built on those. Files
 * are written with set modification times, so both the newest-first order and the ids are known
 * ahead. Single tests swap in an event sink, a table of known files, a trash, or a script named
 * osascript placed first on PATH.
 */
#include "backend/file_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <thread>

#include "backend/generation_details.h"
#include "backend/media_test_support.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/freedesktop_trash.h"
#include "platform/json_text.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using testing::FolderConfig;
using testing::ScopedEnv;
using testing::TempDir;

// Base modification time in seconds; generateFileID writes it as hex 6553f100, which is the prefix
// of every expected id built from it, and tests add small offsets to it to fix the newest-first
// order.
constexpr std::int64_t kT0 = 1'700'000'000;

// Records each start call and succeeds without running anything, so the opening tests can check
// exactly which program and arguments would have been launched; run fails with "not expected", so
// any path that waits for a program's output shows up as an error.
class RecordingLauncher final : public ProcessLauncher {
 public:
  Status start(const std::string& program, const std::vector<std::string>& arguments) override {
    started.push_back({program, arguments});
    return ok();
  }
  Result<std::string> run(const std::string&, const std::vector<std::string>&) override { return fail("not expected"); }
  // One entry per start call, in call order, as program and argument list; the opening test clears
  // it before each case.
  std::vector<std::pair<std::string, std::vector<std::string>>> started;
};

// Records the thread each event arrives on, and holds the sender until the test lets it go, so a
// listing that waited for its event would never return.
class GatedSink final : public EventSink {
 public:
  // wait_for gives up the lock while it waits, so release can take it; once open_ is set the event
  // is stored, the calling thread is noted, and waitForEvents is woken.
  void emit(const std::string& name, const std::string& dataJson) override {
    std::unique_lock lock(mutex_);
    // A bound on the wait, only so that a broken listing fails instead of hanging the run.
    released_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    events.push_back({name, nlohmann::json::parse(dataJson)});
    thread = std::this_thread::get_id();
    done_.notify_all();
  }
  // The flag is set under the same mutex the predicate reads, so an emit that is just starting its
  // wait cannot miss the wake-up.
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    released_.notify_all();
  }
  // Also bounded at 30 seconds and returns quietly on timeout, so callers still have to check
  // events.size() themselves.
  void waitForEvents(std::size_t n) {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= n; });
  }
  // Written by emit under mutex_; the test reads it only after waitForEvents has returned.
  std::vector<testing::RecordedEvent> events;
  // Thread of the most recent emit; compared with the test's own thread to show delivery happened
  // elsewhere.
  std::thread::id thread;

 private:
  std::mutex mutex_;
  std::condition_variable released_, done_;
  // Starts closed, so every emit blocks until release is called.
  bool open_ = false;
};

// Creates or empties the file, then resize_file extends it to the given size without writing data,
// so files at or just over kMaxMediaFileSize cost almost no disk; the modification time stays
// whatever creation gave unless set afterwards.
void makeSparse(const std::string& path, std::int64_t size) {
  std::ofstream(path, std::ios::binary).flush();
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
}

class FileServiceTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order: dir_, then out_ from it, then config_ from out_,
  // and launcher_ before files_, which uses both; the output folder itself is only created in the
  // body, after the service exists.
  FileServiceTest() : out_(dir_.file("out")), config_(out_), files_(config_, launcher_, systemPickers()) {
    std::filesystem::create_directories(out_);
  }

  // Writes a file into the output folder with the given modification time.
  std::string put(const std::string& name, const std::string& content, std::int64_t modified = kT0) {
    // Writing the file sets its time to now, so the time is set after the write, never before.
    dir_.write("out/" + name, content);
    testing::setModifiedTime(dir_.file("out/" + name), modified);
    // Returns the absolute path inside the temporary folder, which the tests compare against
    // listed paths and error texts.
    return dir_.file("out/" + name);
  }
  // Same id formula the service is expected to produce; its default time matches put's default, so
  // idOf("a.png") names a file written by put("a.png", ...).
  std::string idOf(const std::string& name, std::int64_t modified = kT0) { return generateFileID(modified, name); }

  TempDir dir_;
  std::string out_;
  FolderConfig config_;
  RecordingLauncher launcher_;
  // Built without a trash, so its deletions are permanent and it reports mode "permanent".
  FileService files_;
};

// Seconds are written in lowercase hex with a leading minus sign for negatives; for example -300
// is 0x12c and becomes "-12c_a.png", and INT64_MIN is written with its full magnitude.
TEST(FileID, HexSecondsThenName) {
  struct Case {
    std::int64_t seconds;
    std::string want;
  } cases[] = {
      {1'700'000'000, "6553f100_a.png"},
      {0, "0_a.png"},
      {-1, "-1_a.png"},
      {-300, "-12c_a.png"},
      {INT64_MIN, "-8000000000000000_a.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(generateFileID(c.seconds, "a.png"), c.want);
}

// Names that are valid UTF-8 appear as they are; others as "/" and the name with "%" and the bytes
// of no valid character escaped, which reads back to the same bytes and to nothing else.
TEST(MediaNames, NamesThatAreNotUtf8HaveAFormThatLeadsBackToTheirBytes) {
  // name is the bytes on disk, text is the form shown to the page.
  struct Case {
    std::string name, text;
  } cases[] = {
      {"a.png", "a.png"},
      {"caf\xc3\xa9 100%.png", "caf\xc3\xa9 100%.png"},
      {"x%FF.png", "x%FF.png"},  // valid UTF-8 that reads like an escape stays as it is
      {"x\xff.png", "/x%FF.png"},
      {"100%\xfe.png", "/100%25%FE.png"},
      {"caf\xc3\xa9\xe9.png", "/caf\xc3\xa9%E9.png"},  // valid characters kept, the stray byte escaped
      {"\xc0\xaf.png", "/%C0%AF.png"},                  // an overlong "/"
      {"\xed\xa0\x80.png", "/%ED%A0%80.png"},           // a UTF-16 surrogate
      {"\xf4\x90\x80\x80.png", "/%F4%90%80%80.png"},    // above U+10FFFF
      {"cut\xe2\x82.png", "/cut%E2%82.png"},
  };
  // Each case is checked both ways and inside ids and addresses; for example "x\xff.png" has text
  // "/x%FF.png", id "6553f100_/x%FF.png" and address "/images//x%FF.png", while "100%\xfe.png"
  // also escapes its literal percent sign as %25 because it takes the escaped form.
  for (const auto& c : cases) {
    EXPECT_EQ(mediaNameText(c.name), c.text) << c.text;
    EXPECT_EQ(mediaNameFromText(c.text), c.name) << c.text;
    EXPECT_EQ(generateFileID(kT0, c.name), "6553f100_" + c.text);
    EXPECT_EQ(mediaAddress(c.name), "/images/" + c.text);
  }
  // Forms no name is written as: a valid UTF-8 name, another spelling, bad escapes, "/" or NUL.
  for (const std::string text : {"/x.png", "/%41.png", "/x%ff.png", "/x%F", "/x%GG.png", "/", "/a%2F%FF.png", "/a%00%FF.png",
                                 "/a/b%FF.png"})
    EXPECT_EQ(mediaNameFromText(text), std::nullopt) << text;
}

// Extensions are matched with their leading dot and in lower case only.
TEST(MediaKinds, ByLowerCasedExtension) {
  for (const char* ext : {".jpg", ".jpeg", ".png", ".gif", ".webp", ".svg", ".bmp"}) {
    EXPECT_TRUE(isImageFile(ext)) << ext;
    EXPECT_EQ(getMediaType(ext), "image");
  }
  for (const char* ext : {".mp4", ".webm", ".mov", ".avi", ".mkv"}) {
    EXPECT_TRUE(isVideoFile(ext)) << ext;
    EXPECT_EQ(getMediaType(ext), "video");
  }
  // ".PNG" is not media on its own, so the listing must lower-case extensions before classifying
  // them, as "b-new.JPG" in the listing table shows.
  for (const char* ext : {".txt", ".tiff", ".PNG", "", "."}) EXPECT_FALSE(isMediaFile(ext)) << ext;
}

// One folder holds every kind of entry the listing must treat; four of them are left out:
// notes.txt (not media), the folder.png directory, and l-big.mp4 and m-big.PNG, each one byte over
// kMaxMediaFileSize, while k-exact.mp4 at exactly the limit is kept.
TEST_F(FileServiceTest, ListingTable) {
  using testing::box;
  using testing::mp4;
  using testing::tkhd;
  using testing::trak;
  // The length 10 is passed because the literal holds NUL bytes that would otherwise end the
  // string early; the listing reads 5 by 3 from this header.
  std::string gif = std::string("GIF89a\x05\x00\x03\x00", 10) + std::string(20, '\0');
  // A movie with a header box and one track whose track header carries width and height as 16.16
  // fixed-point values, hence the shift by 16; the listing reports 1920 by 1080.
  std::string full = mp4(box("mvhd", std::string(100, '\0')) + trak(tkhd(0, 1920u << 16, 1080u << 16)));
  put("a-old.png", testing::encodedPicture(40, 30, true), kT0);
  put("b-new.JPG", testing::encodedPicture(20, 10, false), kT0 + 500);
  put("c.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", kT0 + 10);
  put("d.webm", "not really a webm", kT0 + 20);
  put("e.mp4", full, kT0 + 30);
  // The first track has zero size, and the expected 0 by 0 shows that the listing does not go on
  // to the second track's 640 by 360.
  put("f-audio.mp4", mp4(trak(tkhd(0, 0, 0)) + trak(tkhd(0, 640u << 16, 360u << 16))), kT0 + 40);
  put("g-cut.mp4", full.substr(0, 24 + 72 + 8 + 50), kT0 + 50);  // ends inside the movie header
  // Unreadable content still lists as an image, with width and height 0.
  put("h-broken.png", "garbage", kT0 + 60);
  // JPEG bytes under a .png name: the size comes from the content and the extension from the name.
  put("i-disguised.png", testing::encodedPicture(20, 10, false), kT0 + 70);
  put("j.gif", gif, kT0 + 80);
  put("notes.txt", "text", kT0 + 90);
  // A directory whose name looks like a picture must not be listed.
  std::filesystem::create_directories(dir_.file("out/folder.png"));
  makeSparse(dir_.file("out/k-exact.mp4"), kMaxMediaFileSize);
  makeSparse(dir_.file("out/l-big.mp4"), kMaxMediaFileSize + 1);
  makeSparse(dir_.file("out/m-big.PNG"), kMaxMediaFileSize + 1);
  // k-exact.mp4 gets kT0 + 100 so it sorts second; the two oversized files keep their creation
  // time, which would sort them first if they were listed.
  testing::setModifiedTime(dir_.file("out/k-exact.mp4"), kT0 + 100);

  // With an unchanged order only the modification time decides it, newest first.
  auto listed = files_.GetMedia();
  ASSERT_TRUE(listed) << listed.error().text();
  struct Want {
    std::string name, ext;
    std::int64_t width, height;
    std::string type;
  } want[] = {
      // newest first
      {"b-new.JPG", "jpg", 20, 10, "image"},       {"k-exact.mp4", "mp4", 0, 0, "video"},
      {"j.gif", "gif", 5, 3, "image"},             {"i-disguised.png", "png", 20, 10, "image"},
      {"h-broken.png", "png", 0, 0, "image"},      {"g-cut.mp4", "mp4", 0, 0, "video"},
      {"f-audio.mp4", "mp4", 0, 0, "video"},       {"e.mp4", "mp4", 1920, 1080, "video"},
      {"d.webm", "webm", 0, 0, "video"},           {"c.svg", "svg", 0, 0, "image"},
      {"a-old.png", "png", 40, 30, "image"},
  };
  // Eleven entries shows that exactly the four files above were dropped.
  ASSERT_EQ(listed->size(), std::size(want));
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const MediaFile& f = (*listed)[i];
    const Want& w = want[i];
    EXPECT_EQ(f.Filename, w.name) << i;
    EXPECT_EQ(f.Extension, w.ext) << w.name;
    EXPECT_EQ(f.Width, w.width) << w.name;
    EXPECT_EQ(f.Height, w.height) << w.name;
    EXPECT_EQ(f.MediaType, w.type) << w.name;
    // The path is the folder joined with the name as it appears on disk, uppercase extension
    // included.
    EXPECT_EQ(f.Path, out_ + "/" + w.name);
    // The reported size is the size on disk, so k-exact.mp4 reports kMaxMediaFileSize even though
    // no data was written.
    EXPECT_EQ(f.Size, static_cast<std::int64_t>(std::filesystem::file_size(f.Path))) << w.name;
  }
  // The id is built from the whole seconds of the file's own modification time, here kT0 + 500.
  EXPECT_EQ(listed->front().ID, idOf("b-new.JPG", kT0 + 500));
}

// The service's own JSON text must match, byte for byte, what nlohmann makes of the same records;
// the names cover quotes, backslashes, control bytes, DEL and bytes that are not UTF-8, and the
// times cover nanoseconds, a time before 1970 and two files with the same time.
TEST_F(FileServiceTest, ListingTextIsWhatTheRecordsConvertTo) {
  // Names that need escapes or are not valid UTF-8 take the encoder's path; the rest are copied.
  struct File {
    std::string name;
    std::int64_t seconds;
    long nanos;
  };
  std::vector<File> files = {{"plain_0001.png", kT0, 0},          {"say \"cheese\".jpg", kT0 + 1, 120'000'000},
                             {"back\\slash.png", kT0 + 2, 1},     {"tab\there.webp", kT0 + 3, 0},
                             {"bell\x01.png", kT0 + 4, 0},          {"del\x7f.gif", kT0 + 5, 0},
                             {"caf\xc3\xa9.png", kT0 + 6, 0},      {"bad\xff\xfe.png", kT0 + 7, 0},
                             {"clip.MP4", kT0 + 8, 999'999'999},    {"before 1970.png", -6, 500'000'000},
                             {"same time b.png", kT0, 0},           {"same time a.png", kT0, 0}};
  for (const auto& f : files) {
    std::string path = put(f.name, testing::encodedPicture(3, 2, true));
    // Both the access and the modification time get the nanoseconds, which the seconds-only setter
    // that put uses cannot give; "before 1970.png" ends up half a second after -6.
    timespec times[2] = {{static_cast<time_t>(f.seconds), f.nanos}, {static_cast<time_t>(f.seconds), f.nanos}};
    // Applied after put, so it overrides the kT0 time put gave the file.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  auto records = files_.GetMediaWithDynamicURLs();
  ASSERT_TRUE(records) << records.error().text();
  ASSERT_EQ(records->size(), files.size());
  auto text = files_.GetMediaWithDynamicURLsJSON();
  ASSERT_TRUE(text) << text.error().text();
  // ordered_json keeps the member order of the records, which the expected text depends on.
  EXPECT_EQ(text->text, jsonText(nlohmann::ordered_json(*records)));

  // An emptied folder gives "[]" and not an error.
  std::filesystem::remove_all(out_);
  std::filesystem::create_directories(out_);
  EXPECT_EQ(files_.GetMediaWithDynamicURLsJSON()->text, "[]");
  // Without the folder, the text call fails with the same message as the record call.
  std::filesystem::remove_all(out_);
  EXPECT_EQ(files_.GetMediaWithDynamicURLsJSON().error().text(), files_.GetMediaWithDynamicURLs().error().text());
}

// Two files are over the size limit, so the listing reports them through the app's sink; the gated
// sink holds that report back, so GetMedia can only return here if it does not wait for the event.
TEST_F(FileServiceTest, SkippedFilesAreReportedOffTheCallersThread) {
  GatedSink sink;
  // The sink is attached before listing; events go to whatever SetApp was given last.
  files_.SetApp(&sink);
  makeSparse(dir_.file("out/big.mp4"), kMaxMediaFileSize + 1);
  makeSparse(dir_.file("out/huge.png"), kMaxMediaFileSize + 1);
  put("small.png", testing::encodedPicture(4, 4, true));

  auto listed = files_.GetMedia();  // returns while the event is still held back
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  // Released only after GetMedia has returned; a listing that waited for its event would block
  // until the sink's 30-second bound ran out.
  sink.release();
  sink.waitForEvents(1);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].name, "files_skipped");
  // One event carries one object with the count of skipped files and their names.
  EXPECT_EQ(sink.events[0].data, nlohmann::json::parse(R"([{"count":2,"files":["big.mp4","huge.png"]}])"));
  // The event was delivered on another thread, not on the one that called GetMedia.
  EXPECT_NE(sink.thread, std::this_thread::get_id());
}

// Three listings send nothing: one with a sink but nothing skipped, one with a file to skip but a
// service that never had an app, and one after the sink was taken away with SetApp(nullptr).
TEST_F(FileServiceTest, NothingSkippedOrNoAppSendsNoEvent) {
  testing::RecordingSink sink;
  put("a.png", testing::encodedPicture(4, 4, true));
  files_.SetApp(&sink);
  ASSERT_TRUE(files_.GetMedia());
  // Shares the config and launcher with files_ but never gets an app.
  FileService withoutApp(config_, launcher_, systemPickers());
  // Made only after the first listing, so files_ had nothing to skip while the sink was attached.
  makeSparse(dir_.file("out/big.mp4"), kMaxMediaFileSize + 1);
  ASSERT_TRUE(withoutApp.GetMedia());
  files_.SetApp(nullptr);
  ASSERT_TRUE(files_.GetMedia());
  EXPECT_TRUE(sink.events().empty());
}

// The folder is given as "out/." relative to the working folder; the listed path comes out
// absolute with the "." removed, and the address keeps the space as it is.
TEST_F(FileServiceTest, ListingFromARelativeFolderGivesAbsolutePathsAndURLs) {
  put("new file.png", testing::encodedPicture(4, 2, true), kT0);
  testing::ScopedCwd cwd(dir_.path());
  // Set after changing folder, so the relative setting resolves against the temporary folder.
  config_.SetOutputDirectory("out/.");
  auto listed = files_.GetMediaWithDynamicURLs();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  nlohmann::ordered_json j = listed->front();
  // Every member, in order; the address is not percent-encoded.
  std::vector<std::string> keys;
  // Iterating ordered_json yields members in insertion order, so this captures the order the
  // records serialize in.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "path", "size", "mod_time", "extension", "width", "height",
                                            "media_type", "dynamic_url"}));
  EXPECT_EQ(j["id"], "6553f100_new file.png");
  EXPECT_EQ(j["path"], out_ + "/new file.png");
  EXPECT_EQ(j["dynamic_url"], "/images/new file.png");
  EXPECT_EQ(j["width"], 4);
  EXPECT_EQ(j["height"], 2);
}

// An empty but existing folder lists as empty; a missing folder is an error whose text names the
// folder twice, once in the listing's wrapper and once in the failed open.
TEST_F(FileServiceTest, ListingErrorsAndEmptyFolder) {
  auto empty = files_.GetMediaWithDynamicURLs();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  config_.SetOutputDirectory(dir_.file("missing"));
  auto missing = files_.GetMedia();
  ASSERT_FALSE(missing);
  std::string m = dir_.file("missing");
  EXPECT_EQ(missing.error().text(), "failed to read output directory " + m + ": open " + m + ": no such file or directory");
  // GetImagePathFromId wraps the same listing error in "failed to get images: ".
  EXPECT_EQ(files_.GetImagePathFromId("x").error().text(), "failed to get images: " + missing.error().text());
}

// The cases run in order on the same three files, so each sees what the earlier ones left; every
// result carries the id, the file name when found, a success flag and, on failure, an error, with
// the counts added up after.
TEST_F(FileServiceTest, DeletionTable) {
  std::string a = put("a.png", "a"), b = put("b.png", "b"), third = put("c.png", "c");
  struct Case {
    std::string label;
    std::function<void()> setup;
    std::vector<std::string> ids;
    std::string wantJson;
  } cases[] = {
      {"empty list", [] {}, {}, R"({"results":[],"total_count":0,"success_count":0,"failure_count":0})"},
      {"unknown id", [] {}, {"nope"},
       R"({"results":[{"image_id":"nope","filename":"","success":false,"error":"image with ID nope not found"}],"total_count":1,"success_count":0,"failure_count":1})"},
      {"duplicate id", [] {}, {idOf("a.png"), idOf("a.png")},
       R"({"results":[{"image_id":"6553f100_a.png","filename":"a.png","success":true},)"
       R"({"image_id":"6553f100_a.png","filename":"a.png","success":false,"error":"failed to delete file: remove )" + a +
           R"(: no such file or directory"}],"total_count":2,"success_count":1,"failure_count":1})"},
      // The folder setting moves between the listing and the check of the file it found.
      {"file outside the folder", [&] { config_.queueReads({out_, dir_.file("elsewhere")}); }, {idOf("b.png")},
       R"({"results":[{"image_id":"6553f100_b.png","filename":"b.png","success":false,"error":"security validation failed: file path is outside output directory"}],"total_count":1,"success_count":0,"failure_count":1})"},
      {"listing fails", [&] { config_.queueReads({dir_.file("gone")}); }, {"x", "y"},
       R"({"results":[{"image_id":"x","filename":"","success":false,"error":"failed to get image list: failed to read output directory )" +
           dir_.file("gone") + ": open " + dir_.file("gone") +
           R"(: no such file or directory"},{"image_id":"y","filename":"","success":false,"error":"failed to get image list: failed to read output directory )" +
           dir_.file("gone") + ": open " + dir_.file("gone") +
           R"(: no such file or directory"}],"total_count":2,"success_count":0,"failure_count":2})"},
  };
  // setup runs right before its call, so anything it queues applies to that call only.
  for (auto& c : cases) {
    c.setup();
    // Compared as dumped text, so member order, counts and error wording must all match.
    nlohmann::ordered_json got = files_.DeleteImages(c.ids);
    EXPECT_EQ(got.dump(), c.wantJson) << c.label;
  }
  // Only the duplicate case removed a file; b.png survived the refusal for lying outside the
  // folder.
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_TRUE(std::filesystem::exists(b));
  EXPECT_TRUE(std::filesystem::exists(third));

  // An empty list does not even list the folder.
  config_.SetOutputDirectory(dir_.file("gone"));
  // With no ids the result is zero even though the folder is missing, which shows no listing is
  // made.
  EXPECT_EQ(files_.DeleteImages({}).TotalCount, 0);
  // Put back so the single-id calls below find the files.
  config_.SetOutputDirectory(out_);

  // DeleteImage takes one id and returns the failure text directly instead of a result list.
  EXPECT_EQ(files_.DeleteImage("nope").error().text(), "image with ID nope not found");
  EXPECT_TRUE(files_.DeleteImage(idOf("c.png")));
  EXPECT_FALSE(std::filesystem::exists(third));
  EXPECT_EQ(files_.GetImagePathFromId(idOf("b.png")).value(), b);
  // Ids must match exactly: b.png's id with one second more, 6553f101, finds nothing.
  EXPECT_EQ(files_.GetImagePathFromId("6553f101_b.png").error().text(), "image with ID 6553f101_b.png not found");
}

// Answers from a table by file name, and records which folder it was asked about.
class TableKnownFiles final : public KnownFiles {
 public:
  struct Entry {
    Record record;
    // Whether the record is to be taken as it is, without the file being read.
    bool current;
  };
  class View final : public FolderView {
   public:
    explicit View(const std::map<std::string, Entry>& table) : table_(table) {}
    Lookup find(const std::string& name) const override {
      auto found = table_.find(name);
      if (found == table_.end()) return {};
      return {&found->second.record, found->second.current};
    }

   private:
    const std::map<std::string, Entry>& table_;
  };
  // Each call adds the folder it was asked about, so the test can check which folder, and how
  // often, the listing consulted.
  std::unique_ptr<FolderView> view(const std::string& folder) override {
    asked.push_back(folder);
    return std::make_unique<View>(table);
  }
  std::map<std::string, Entry> table;
  std::vector<std::string> asked;
};

// Records give size, modification time in nanoseconds, width and height, as the expectations below
// use them; how each record is used depends on whether it is current and whether its size and time
// match the file.
TEST_F(FileServiceTest, ListingTrustsCurrentRecordsAndReusesMatchingSizes) {
  constexpr std::int64_t kNs = 1'000'000'000;
  // "no header at all" is 16 bytes long and put gives it kT0, which exactly matches its
  // non-current record, so 640 by 480 is reused although reading the file would give 0.
  put("broken.png", "no header at all", kT0);
  put("real.png", testing::encodedPicture(40, 30, true), kT0 + 1);
  put("clip.mp4", "not a movie", kT0 + 2);
  put("stale.png", testing::encodedPicture(12, 10, true), kT0 + 3);
  TableKnownFiles known;
  known.table = {
      // Not current, but recorded at this very size and time: the header is not read for it.
      {"broken.png", {{16, kT0 * kNs, 640, 480}, false}},
      // Current: taken as recorded, without looking at the file.
      {"clip.mp4", {{999, (kT0 + 5) * kNs + 7, 1920, 1080}, true}},
      // Recorded at another size: the file is read.
      {"stale.png", {{1, (kT0 + 3) * kNs, 800, 600}, false}},
      // Current, but no longer in the folder: the folder decides what is listed.
      {"gone.png", {{5, kT0 * kNs, 1, 1}, true}},
  };
  // A raw pointer that the service keeps; it is cleared again before known goes out of scope.
  files_.setKnownFiles(&known);
  auto listed = files_.GetMedia();
  ASSERT_TRUE(listed) << listed.error().text();
  // The listing asked for a view once, with the folder made absolute.
  ASSERT_EQ(known.asked, std::vector<std::string>{absolutePath(out_).value()});
  struct Want {
    std::string name;
    std::int64_t size, width, height;
    std::string id;
  };
  // Order follows the recorded time for clip.mp4 (kT0 + 5), not its file time (kT0 + 2), so it
  // sorts first and its id uses kT0 + 5.
  std::vector<Want> want = {
      {"clip.mp4", 999, 1920, 1080, idOf("clip.mp4", kT0 + 5)},
      {"stale.png", static_cast<std::int64_t>(std::filesystem::file_size(out_ + "/stale.png")), 12, 10, idOf("stale.png", kT0 + 3)},
      {"real.png", static_cast<std::int64_t>(std::filesystem::file_size(out_ + "/real.png")), 40, 30, idOf("real.png", kT0 + 1)},
      {"broken.png", 16, 640, 480, idOf("broken.png")},
  };
  ASSERT_EQ(listed->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const MediaFile& f = (*listed)[i];
    EXPECT_EQ(f.Filename, want[i].name);
    EXPECT_EQ(f.Size, want[i].size);
    EXPECT_EQ(std::make_pair(f.Width, f.Height), std::make_pair(want[i].width, want[i].height));
    EXPECT_EQ(f.ID, want[i].id);
  }
  // The recorded nanoseconds, 7 past the second, survive into ModTime.
  EXPECT_EQ(listed->front().ModTime.time_since_epoch(), std::chrono::nanoseconds((kT0 + 5) * kNs + 7));

  // Without known files the broken header is read again and gives width 0.
  files_.setKnownFiles(nullptr);
  listed = files_.GetMedia();
  ASSERT_TRUE(listed);
  auto broken = std::find_if(listed->begin(), listed->end(), [](const MediaFile& f) { return f.Filename == "broken.png"; });
  ASSERT_NE(broken, listed->end());
  EXPECT_EQ(broken->Width, 0) << "nobody knows it: the header is read";
}

// Details are written into a PNG, a JPEG and a third picture, and removal is asked for the first
// two, for an unknown id, and for the third while the folder check fails; afterwards only the
// third still carries its details.
TEST_F(FileServiceTest, RemovingGenerationDetails) {
  GenerationDetails details;
  details.prompt = "a lighthouse at dusk";
  details.provider = "recraft";
  details.jobId = "job-1";
  std::string png = put("a.png", testing::encodedPicture(20, 10, true));
  std::string jpeg = put("b.jpg", testing::encodedPicture(20, 10, false));
  std::string kept = put("c.png", testing::encodedPicture(20, 10, true));
  for (const auto& path : {png, jpeg, kept}) {
    ASSERT_TRUE(writeGenerationDetails(path, details)) << path;
    // Writing the details changes the file's time, so it is put back to kT0 to keep the ids equal
    // to idOf(name).
    testing::setModifiedTime(path, kT0);
  }
  // Fails the test if reading fails, and returns whether the file still holds details.
  auto carried = [](const std::string& path) {
    auto read = readGenerationDetails(path);
    EXPECT_TRUE(read) << path;
    return read && read->has_value();
  };
  struct Case {
    std::string label;
    std::function<void()> setup;
    std::vector<std::string> ids;
    std::string wantJson;
  } cases[] = {
      {"empty list", [] {}, {}, R"({"results":[],"total_count":0,"success_count":0,"failure_count":0})"},
      {"a PNG, a JPEG and an unknown id", [] {}, {idOf("a.png"), idOf("b.jpg"), "nope"},
       R"({"results":[{"image_id":"6553f100_a.png","filename":"a.png","success":true},)"
       R"({"image_id":"6553f100_b.jpg","filename":"b.jpg","success":true},)"
       R"({"image_id":"nope","filename":"","success":false,"error":"image with ID nope not found"}],"total_count":3,"success_count":2,"failure_count":1})"},
      {"file outside the folder", [&] { config_.queueReads({out_, dir_.file("elsewhere")}); }, {idOf("c.png")},
       R"({"results":[{"image_id":"6553f100_c.png","filename":"c.png","success":false,"error":"security validation failed: file path is outside output directory"}],"total_count":1,"success_count":0,"failure_count":1})"},
  };
  for (auto& c : cases) {
    c.setup();
    nlohmann::ordered_json got = files_.RemoveGenerationDetails(c.ids);
    EXPECT_EQ(got.dump(), c.wantJson) << c.label;
  }
  EXPECT_FALSE(carried(png));
  EXPECT_FALSE(carried(jpeg));
  EXPECT_TRUE(carried(kept));
  // After removal the JPEG's prompt also reads back empty through readFileDetails.
  auto foreign = readFileDetails(jpeg);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->prompt, "");
  // The pictures themselves are still there, whole.
  auto listed = files_.GetMedia();
  ASSERT_TRUE(listed);
  for (const auto& f : *listed) EXPECT_EQ(f.Width, 20) << f.Filename;
}

// Deleting into the trash answers exactly as deleting for good does, and this run can put the files
// back under the identifiers they had.
TEST_F(FileServiceTest, DeletionIntoTheTrashAndBack) {
  // The trash lives under the temporary folder: files go to data/Trash/files and their records to
  // data/Trash/info.
  FreedesktopTrash trash(dir_.file("data"));
  FileService files(config_, launcher_, systemPickers(), trash);
  EXPECT_EQ(files.GetDeletionMode(), "trash");
  EXPECT_EQ(files_.GetDeletionMode(), "permanent");
  std::string a = put("a.png", "a"), b = put("b.png", "b");
  std::string inTrash = dir_.file("data/Trash/files/a.png");

  // The results have the same shape as permanent deletion, and the file's bytes end up in the
  // trash.
  nlohmann::ordered_json deleted = files.DeleteImages({idOf("a.png"), "nope"});
  EXPECT_EQ(deleted.dump(),
            R"({"results":[{"image_id":"6553f100_a.png","filename":"a.png","success":true},)"
            R"({"image_id":"nope","filename":"","success":false,"error":"image with ID nope not found"}],)"
            R"("total_count":2,"success_count":1,"failure_count":1})");
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_EQ(dir_.read("data/Trash/files/a.png"), "a");
  EXPECT_TRUE(files.DeleteImage(idOf("b.png")));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("data/Trash/files/b.png")));

  // Restore cases run in order: a.png's name is taken, then freed; a second restore of the same id
  // in one call finds nothing left, reported with an empty file name.
  struct Case {
    std::string label;
    std::function<void()> setup;
    std::vector<std::string> ids;
    std::string wantJson;
  } cases[] = {
      {"empty list", [] {}, {}, R"({"results":[],"total_count":0,"success_count":0,"failure_count":0})"},
      {"never deleted", [] {}, {"nope"},
       R"({"results":[{"image_id":"nope","filename":"","success":false,"error":"nothing to restore for ID nope"}],"total_count":1,"success_count":0,"failure_count":1})"},
      // Another file took the name meanwhile: it stays, and the deleted one stays in the trash.
      {"name taken", [&] { put("a.png", "newer", kT0 + 1); }, {idOf("a.png")},
       R"({"results":[{"image_id":"6553f100_a.png","filename":"a.png","success":false,"error":"restore target exists: )" + a +
           R"("}],"total_count":1,"success_count":0,"failure_count":1})"},
      {"name free again, twice", [&] { std::filesystem::remove(a); }, {idOf("a.png"), idOf("a.png"), idOf("b.png")},
       R"({"results":[{"image_id":"6553f100_a.png","filename":"a.png","success":true},)"
       R"({"image_id":"6553f100_a.png","filename":"","success":false,"error":"nothing to restore for ID 6553f100_a.png"},)"
       R"({"image_id":"6553f100_b.png","filename":"b.png","success":true}],"total_count":3,"success_count":2,"failure_count":1})"},
  };
  // Each setup runs right before its restore call.
  for (auto& c : cases) {
    c.setup();
    nlohmann::ordered_json got = files.RestoreImages(c.ids);
    EXPECT_EQ(got.dump(), c.wantJson) << c.label;
  }
  // The restored file holds its original bytes, and both its trash copy and its trash record are
  // gone.
  EXPECT_EQ(dir_.read("out/a.png"), "a");
  EXPECT_FALSE(std::filesystem::exists(inTrash));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("data/Trash/info/a.png.trashinfo")));
  // The files are listed again under the identifiers the page knew them by.
  EXPECT_EQ(files.GetImagePathFromId(idOf("a.png")).value(), a);
  EXPECT_EQ(files.GetImagePathFromId(idOf("b.png")).value(), b);

  // Without a trash nothing is kept to restore.
  ASSERT_TRUE(files_.DeleteImage(idOf("a.png")));
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_FALSE(std::filesystem::exists(inTrash));
  EXPECT_EQ(files_.RestoreImages({idOf("a.png")}).Results.front().Error, "nothing to restore for ID 6553f100_a.png");
}

// A file whose name is not valid UTF-8 is listed under an id and an address of its own, distinct
// from a real name that reads like its escaped form, and can be found, deleted and restored by it.
TEST_F(FileServiceTest, ANameThatIsNotUtf8IsListedDeletedAndRestoredByItsId) {
  // Both services share the folder; only this one has a trash.
  FreedesktopTrash trash(dir_.file("data"));
  FileService files(config_, launcher_, systemPickers(), trash);
  const std::string bad = "x\xff.png", lookalike = "x%FF.png";
  // The bad name gets kT0 + 1 so it lists first; the look-alike's real name equals the bad name's
  // escape without the leading "/".
  std::string badPath = put(bad, "bad", kT0 + 1), lookalikePath = put(lookalike, "lookalike");

  auto listed = files.GetMediaWithDynamicURLs();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  // The leading "/" in the id and address keeps the two apart, since "/" can never be part of a
  // real file name.
  EXPECT_EQ((*listed)[0].File.ID, "6553f101_/x%FF.png");
  EXPECT_EQ((*listed)[0].DynamicURL, "/images//x%FF.png");
  EXPECT_EQ((*listed)[0].File.Path, badPath);
  EXPECT_EQ((*listed)[1].File.ID, "6553f100_x%FF.png");
  EXPECT_EQ((*listed)[1].DynamicURL, "/images/x%FF.png");
  // The page's copy says the same.
  auto text = files.GetMediaWithDynamicURLsJSON();
  ASSERT_TRUE(text);
  auto page = nlohmann::json::parse(text->text);
  EXPECT_EQ(page[0]["id"], "6553f101_/x%FF.png");
  EXPECT_EQ(page[0]["dynamic_url"], "/images//x%FF.png");
  EXPECT_EQ(page[1]["id"], "6553f100_x%FF.png");

  EXPECT_EQ(files.GetImagePathFromId("6553f101_/x%FF.png").value(), badPath);
  EXPECT_EQ(files.GetImagePathFromId("6553f100_x%FF.png").value(), lookalikePath);
  // Deleting by the escaped id moves the file with its real bytes as its name into the trash.
  auto deleted = files.DeleteImages({"6553f101_/x%FF.png"});
  ASSERT_EQ(deleted.SuccessCount, 1) << deleted.Results.front().Error;
  EXPECT_FALSE(std::filesystem::exists(badPath));
  EXPECT_EQ(dir_.read("data/Trash/files/" + bad), "bad");
  // The trash record holds the path with the byte percent-escaped, here %FF; the look-alike file
  // is untouched.
  EXPECT_NE(dir_.read("data/Trash/info/" + bad + ".trashinfo").find("Path=" + out_ + "/x%FF.png\n"), std::string::npos);
  EXPECT_EQ(dir_.read("out/" + lookalike), "lookalike");
  auto restored = files.RestoreImages({"6553f101_/x%FF.png"});
  ASSERT_EQ(restored.SuccessCount, 1) << restored.Results.front().Error;
  EXPECT_EQ(dir_.read("out/" + bad), "bad");
  // Removed for good without a trash.
  ASSERT_TRUE(files_.DeleteImage("6553f101_/x%FF.png"));
  EXPECT_FALSE(std::filesystem::exists(badPath));
  EXPECT_TRUE(std::filesystem::exists(lookalikePath));
}

TEST_F(FileServiceTest, AFileTheTrashRefusesStays) {
  // The trash cannot be made: a file holds its name.
  dir_.write("data/Trash", "");
  FreedesktopTrash trash(dir_.file("data"));
  FileService files(config_, launcher_, systemPickers(), trash);
  std::string a = put("a.png", "a");
  nlohmann::ordered_json got = files.DeleteImages({idOf("a.png")});
  // The mkdir failure is reported per file, and the file stays where it was.
  EXPECT_EQ(got.dump(), R"({"results":[{"image_id":"6553f100_a.png","filename":"a.png","success":false,"error":"failed to move to trash: mkdir )" +
                            dir_.file("data/Trash") + R"(: not a directory"}],"total_count":1,"success_count":0,"failure_count":1})");
  EXPECT_EQ(dir_.read("out/a.png"), "a");
  // A failed move records nothing, so there is nothing to restore.
  EXPECT_EQ(files.RestoreImages({idOf("a.png")}).Results.front().Error, "nothing to restore for ID 6553f100_a.png");
}

// validatePathSecurity resolves ".." and compares whole path components, not string prefixes:
// "outside" begins with "out" yet lies outside; the folder itself passes, with or without a
// trailing slash, and "/" contains everything.
TEST_F(FileServiceTest, FolderCheckTable) {
  std::string out = dir_.file("out");
  struct Case {
    // Also the expected error text when the path is refused.
    std::string path, dir, error;  // error empty when the path passes
  } cases[] = {
      {out + "/a.png", out, ""},
      {out, out, ""},
      {out + "/", out + "/", ""},
      {out + "/sub/../a.png", out, ""},
      {dir_.file("outside/../out/a.png"), out, ""},  // ".." leading back inside
      {dir_.file("outside/a.png"), out, "file path is outside output directory"},  // shares the prefix
      {dir_.file("outside"), out, "file path is outside output directory"},
      {out + "/../a.png", out, "file path is outside output directory"},
      {dir_.path(), out, "file path is outside output directory"},
      {out + std::string("/..\0/x", 6), out, "file path is outside output directory"},
      {"/etc/hosts", "/", ""},
      {"out/a.png", "out", ""},  // both relative to the working folder
      {"a.png", out, "file path is outside output directory"},
  };
  // Relative paths resolve against the working folder, so it is set before any case runs; "a.png"
  // then means dir_/a.png, which lies outside out.
  testing::ScopedCwd cwd(dir_.path());
  for (const auto& c : cases) {
    Status got = validatePathSecurity(c.path, c.dir);
    EXPECT_EQ(got ? "" : got.error().text(), c.error) << c.path << " in " << c.dir;
  }
}

// Opening goes through the recording launcher: a refused or missing path starts nothing, and an
// accepted one starts the default open command with the absolute path as its only argument.
TEST_F(FileServiceTest, OpeningFilesAndFolders) {
  std::string open = defaultOpenCommand();
  put("a.png", "a");
  std::filesystem::create_directories(dir_.file("outside"));
  dir_.write("outside/b.png", "b");
  // With the working folder at out_, "a.png" resolves to out_/a.png and "../outside" to the
  // sibling folder.
  testing::ScopedCwd cwd(out_);
  struct Case {
    std::function<Status()> call;
    std::string error;
    std::string opened;  // the one argument given to the open command
  } cases[] = {
      {[&] { return files_.OpenImageInDefaultViewer(dir_.file("outside/b.png")); }, "file path is outside output directory", ""},
      {[&] { return files_.OpenImageInDefaultViewer(dir_.file("outside/../out/a.png")); }, "", out_ + "/a.png"},
      {[&] { return files_.OpenImageInDefaultViewer("a.png"); }, "", out_ + "/a.png"},
      {[&] { return files_.OpenImageInDefaultViewer(out_ + "/none.png"); }, "file does not exist: " + out_ + "/none.png", ""},
      {[&] { return files_.OpenDirectoryInFileExplorer(dir_.file("nowhere")); }, "directory does not exist: " + dir_.file("nowhere"), ""},
      // No folder check for folders, and the path is made absolute.
      {[&] { return files_.OpenDirectoryInFileExplorer("../outside"); }, "", dir_.file("outside")},
  };
  for (auto& c : cases) {
    // Cleared per case, so each check sees only that call's launches.
    launcher_.started.clear();
    Status got = c.call();
    EXPECT_EQ(got ? "" : got.error().text(), c.error);
    if (c.opened.empty()) {
      EXPECT_TRUE(launcher_.started.empty());
    } else {
      ASSERT_EQ(launcher_.started.size(), 1u);
      EXPECT_EQ(launcher_.started[0].first, open);
      EXPECT_EQ(launcher_.started[0].second, std::vector<std::string>{c.opened});
    }
  }
}

// Missing parents are created for the folder; it fails when a parent is a regular file, because no
// directory can be made under it.
TEST_F(FileServiceTest, InitializeCreatesTheFolderAndParents) {
  config_.SetOutputDirectory(dir_.file("x/y/z"));
  ASSERT_TRUE(files_.Initialize());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("x/y/z").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // GetOutputDirectory returns the config's setting as it was given.
  EXPECT_EQ(files_.GetOutputDirectory(), dir_.file("x/y/z"));
  dir_.write("file", "x");
  config_.SetOutputDirectory(dir_.file("file/sub"));
  EXPECT_FALSE(files_.Initialize());
}

// File text is returned unchanged; a data URI's type comes from the extension without regard to
// case, and svg, tiff and a name without an extension all get image/jpeg; "xyz" encodes to "eHl6".
TEST_F(FileServiceTest, ReadingFilesForTheInterface) {
  dir_.write("notes.txt", "line one\nline two\n");
  for (const char* name : {"p.PNG", "p.gif", "p.bmp", "p.webp", "p.jpg", "p.jpeg", "p.svg", "p.tiff", "p"}) dir_.write(name, "xyz");
  EXPECT_EQ(files_.ReadFileContent(dir_.file("notes.txt")).value(), "line one\nline two\n");
  EXPECT_EQ(files_.ReadFileContent(dir_.file("none.txt")).error().text(),
            "failed to read file: open " + dir_.file("none.txt") + ": no such file or directory");
  struct Case {
    std::string name, type;
  } cases[] = {{"p.PNG", "image/png"},   {"p.gif", "image/gif"},   {"p.bmp", "image/bmp"},
               {"p.webp", "image/webp"}, {"p.jpg", "image/jpeg"},  {"p.jpeg", "image/jpeg"},
               {"p.svg", "image/jpeg"},  {"p.tiff", "image/jpeg"}, {"p", "image/jpeg"}};
  for (const auto& c : cases)
    EXPECT_EQ(files_.GetFileWithDataURI(dir_.file(c.name)).value(), "data:" + c.type + ";base64,eHl6") << c.name;
  EXPECT_EQ(files_.GetFileWithDataURI(dir_.file("none.png")).error().text(),
            "failed to read file: open " + dir_.file("none.png") + ": no such file or directory");
}

// Each content type is saved under TMPDIR as dropped_image_, 20 digits and an extension: only the
// exact lowercase types shown map to their own extension, and any other type, including
// "image/JPEG", gets ".png"; files are made with mode 0600.
TEST_F(FileServiceTest, SavingDataURIsToTemporaryFiles) {
  std::string tmp = dir_.file("tmp");
  std::filesystem::create_directories(tmp);
  ScopedEnv env("TMPDIR", tmp);
  struct Case {
    std::string contentType, ext;
  } cases[] = {{"image/png", ".png"},      {"image/jpeg", ".jpg"},  {"image/gif", ".gif"},
               {"image/bmp", ".bmp"},      {"image/webp", ".webp"}, {"image/svg+xml", ".png"},
               {"image/JPEG", ".png"},     {"image/jpg", ".png"}};
  std::set<std::string> names;
  for (const auto& c : cases) {
    auto path = files_.SaveDataURIToTempFile("data:" + c.contentType + ";base64," + base64Encode("bytes of " + c.contentType));
    ASSERT_TRUE(path) << path.error().text();
    std::string name = baseName(*path);
    EXPECT_EQ(path->substr(0, tmp.size() + 1), tmp + "/");
    EXPECT_TRUE(name.starts_with("dropped_image_")) << name;
    // 14 is the length of "dropped_image_"; what remains before the extension must be exactly 20
    // digits.
    std::string digits = name.substr(14, name.size() - 14 - c.ext.size());
    EXPECT_EQ(digits.size(), 20u) << name;
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_EQ(extensionOf(name), c.ext);
    EXPECT_EQ(readFile(*path).value(), "bytes of " + c.contentType);
    struct stat st {};
    ::stat(path->c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    names.insert(name);
  }
  // Eight saves gave eight different names.
  EXPECT_EQ(names.size(), std::size(cases));

  // An empty base64 part is refused before any file is made.
  EXPECT_EQ(files_.SaveDataURIToTempFile("data:image/png;base64,").error().text(), "failed to parse data URI: empty base64 data");
  {
    // Restored to the outer TMPDIR at the end of the block.
    ScopedEnv missing("TMPDIR", dir_.file("no-such-dir"));
    auto failed = files_.SaveDataURIToTempFile("data:image/png;base64,eHl6");
    ASSERT_FALSE(failed);
    // The error names the full path it tried to open, prefix and extension included.
    EXPECT_TRUE(failed.error().text().starts_with("failed to create temp file: open " + dir_.file("no-such-dir") + "/dropped_image_"));
    EXPECT_TRUE(failed.error().text().ends_with(".png: no such file or directory")) << failed.error().text();
  }
  {
    testing::ScopedCwd cwd(dir_.path());
    // A relative TMPDIR resolves against the working folder, giving the same absolute tmp folder.
    ScopedEnv relative("TMPDIR", "tmp");
    auto path = files_.SaveDataURIToTempFile("data:image/png;base64,eHl6");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->substr(0, tmp.size() + 1), tmp + "/");
  }
  // Failures left nothing behind.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tmp)) ++count;
  // Eight table files plus the one from the relative TMPDIR; the two failures left no file behind.
  EXPECT_EQ(count, std::size(cases) + 1);
}

// --- pickers through a stand-in osascript -------------------------------------------------------

// An `osascript` that records the script it was given and answers as the test says: with the text of
// "reply", or as a cancelled dialog when "cancel" exists. A script that catches error -128 itself
// (as the file pickers' do) then prints an empty line; any other fails like osascript does.
class OsascriptStandIn {
 public:
  // bin_ is declared before path_, so it is set first; path_ puts the bin folder at the front of
  // PATH and restores PATH when this object is destroyed.
  explicit OsascriptStandIn(const TempDir& dir)
      : bin_(dir.file("bin")), path_("PATH", dir.file("bin") + ":" + std::string(std::getenv("PATH"))) {
    std::filesystem::create_directories(bin_);
    // The script accepts only "-e" and one script (anything else exits 64), saves the script, then
    // either acts out a cancel or prints the reply file.
    dir.write("bin/osascript",
              "#!/bin/sh\n"
              "[ \"$1\" = -e ] && [ $# -eq 2 ] || exit 64\n"
              "printf '%s' \"$2\" > '" + bin_ + "/script'\n"
              "if [ -f '" + bin_ + "/cancel' ]; then\n"
              "  case \"$2\" in *'on error number -128'*) echo; exit 0 ;; esac\n"
              "  echo '0:1: execution error: User canceled. (-128)' >&2; exit 1\n"
              "fi\n"
              "cat '" + bin_ + "/reply'\n",
              0755);
  }
  // Removes any earlier cancel, because the cancel check runs before the reply is printed.
  void reply(const std::string& text) {
    std::filesystem::remove(bin_ + "/cancel");
    std::ofstream(bin_ + "/reply") << text;
  }
  // Leaves the old reply in place; the cancel file alone decides the outcome.
  void cancel() { std::ofstream(bin_ + "/cancel") << ""; }
  // The script text from the last run, compared with the constant each picker is expected to pass.
  std::string script() const {
    std::ifstream in(bin_ + "/script");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string bin_;
  ScopedEnv path_;
};

// The directory script does not handle -128, so a cancel there comes back as an exit-status error;
// the file pickers turn a cancel into an empty result; replies are trimmed of surrounding spaces
// and newlines, while a directory's trailing "/" is kept.
TEST_F(FileServiceTest, PickersTable) {
  OsascriptStandIn osascript(dir_);
  // Appends "|" after each path, so an empty list "[]" differs from a list holding one empty path
  // "[|]".
  auto joined = [](const Result<std::vector<std::string>>& r) {
    if (!r) return "error: " + r.error().text();
    std::string s = "[";
    for (const auto& p : *r) s += p + "|";
    return s + "]";
  };
  // Shows an error as text so that success and failure compare in one column.
  auto single = [](const Result<std::string>& r) { return r ? *r : "error: " + r.error().text(); };
  struct Case {
    std::string reply;  // empty: cancel
    std::function<std::string()> call;
    std::string script, want;
  } cases[] = {
      {"/Users/me/Pictures/\n", [&] { return single(files_.OpenDirectoryPicker()); }, OsascriptPickers::kDirectoryScript,
       "/Users/me/Pictures/"},
      {"", [&] { return single(files_.OpenDirectoryPicker()); }, OsascriptPickers::kDirectoryScript,
       "error: failed to execute osascript: exit status 1"},
      {"  /tmp/story.txt \n", [&] { return single(files_.OpenTextFilePicker()); }, OsascriptPickers::kTextFileScript,
       "/tmp/story.txt"},
      {"", [&] { return single(files_.OpenTextFilePicker()); }, OsascriptPickers::kTextFileScript, ""},
      {"/a b/c.png\n", [&] { return single(files_.OpenImageFilePicker()); }, OsascriptPickers::kImageFileScript, "/a b/c.png"},
      {"", [&] { return single(files_.OpenImageFilePicker()); }, OsascriptPickers::kImageFileScript, ""},
      {"/a/1.png\n/a/2.webp\n", [&] { return joined(files_.OpenMultipleImageFilePicker()); },
       OsascriptPickers::kImageFilesScript, "[/a/1.png|/a/2.webp|]"},
      {"/a/only.png", [&] { return joined(files_.OpenMultipleImageFilePicker()); }, OsascriptPickers::kImageFilesScript,
       "[/a/only.png|]"},
      {"", [&] { return joined(files_.OpenMultipleImageFilePicker()); }, OsascriptPickers::kImageFilesScript, "[]"},
  };
  // The reply or cancel is set before each call, so each case reads only its own answer.
  for (auto& c : cases) {
    if (c.reply.empty()) osascript.cancel();
    else osascript.reply(c.reply);
    EXPECT_EQ(c.call(), c.want) << c.script;
    EXPECT_EQ(osascript.script(), c.script);
  }
}

// The directory script has no -128 handler, while the three file scripts do; each script carries
// its prompt and, for files, the allowed types.
TEST(OsascriptPickers, ScriptsCarryTheirPromptsAndTypes) {
  const std::string types = R"(of type {"jpg", "jpeg", "png", "gif", "webp", "bmp"})";
  EXPECT_NE(std::string(OsascriptPickers::kDirectoryScript).find(R"(choose folder with prompt "Select output directory for generated images")"), std::string::npos);
  EXPECT_EQ(std::string(OsascriptPickers::kDirectoryScript).find("-128"), std::string::npos);
  EXPECT_NE(std::string(OsascriptPickers::kTextFileScript).find(R"(choose file with prompt "Select text file" of type {"txt"})"), std::string::npos);
  EXPECT_NE(std::string(OsascriptPickers::kImageFileScript).find(R"(choose file with prompt "Select image file" )" + types), std::string::npos);
  EXPECT_NE(std::string(OsascriptPickers::kImageFilesScript).find(R"(choose file with prompt "Select image files" )" + types +
                                                                  " with multiple selections allowed"),
            std::string::npos);
  for (const char* script : {OsascriptPickers::kTextFileScript, OsascriptPickers::kImageFileScript, OsascriptPickers::kImageFilesScript})
    EXPECT_NE(std::string(script).find("on error number -128"), std::string::npos);
}

// With PATH pointing at an empty folder, starting osascript fails, and the start error is wrapped
// in the picker's message.
TEST_F(FileServiceTest, PickerMissing) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  EXPECT_EQ(files_.OpenTextFilePicker().error().text(), "failed to execute osascript: start osascript: no such file or directory");
}

// A cancel is an error and changes nothing; an empty reply is success with nothing changed; a
// missing folder is refused; a refused setting reports the chosen path; only an accepted choice
// replaces the folder, trailing slash included.
TEST_F(FileServiceTest, ChoosingTheOutputFolder) {
  OsascriptStandIn osascript(dir_);
  std::filesystem::create_directories(dir_.file("chosen"));
  struct Case {
    std::string reply;  // empty: cancel
    bool refuse;
    std::string error, folder;
  } cases[] = {
      {"", false, "failed to execute osascript: exit status 1", out_},
      {"\n", false, "", out_},  // nothing chosen
      {dir_.file("absent") + "/\n", false, "selected directory does not exist: " + dir_.file("absent") + "/", out_},
      {dir_.file("chosen") + "/\n", true, "failed to set selected directory: " + dir_.file("chosen") + "/", out_},
      {dir_.file("chosen") + "/\n", false, "", dir_.file("chosen") + "/"},
  };
  for (const auto& c : cases) {
    if (c.reply.empty()) osascript.cancel();
    else osascript.reply(c.reply);
    // Tells the config to refuse the next setting, so the service's handling of that refusal is
    // checked.
    config_.refuseSet = c.refuse;
    Status got = files_.UserSelectOutputDir();
    EXPECT_EQ(got ? "" : got.error().text(), c.error) << c.reply;
    EXPECT_EQ(config_.GetOutputDirectory(), c.folder) << c.reply;
  }
}

// --- the process launcher itself ----------------------------------------------------------------

TEST(PosixProcessLauncher, RunsWithArgumentsAsAListAndReportsExitStatus) {
  TempDir dir;
  PosixProcessLauncher launcher;
  // Characters a shell would act on reach the program untouched.
  std::string tricky = "a b;$(touch " + dir.file("pwned") + ") `x` \"q\" *";
  EXPECT_EQ(launcher.run("printf", {"[%s]", tricky, "-n"}).value(), "[" + tricky + "][-n]");
  // A nonzero exit is an error even though the program printed output.
  EXPECT_EQ(launcher.run("sh", {"-c", "echo out; echo err >&2; exit 3"}).error().text(), "exit status 3");
  // A child killed by a signal is reported by signal number, not by exit status.
  EXPECT_EQ(launcher.run("sh", {"-c", "kill -9 $$"}).error().text(), "signal: 9");
  EXPECT_EQ(launcher.run("no-such-program-here", {}).error().text(), "start no-such-program-here: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
}

// start returns before the child finishes; the script writes to args.tmp and then renames it, so
// the args file appears only once it is whole.
TEST(PosixProcessLauncher, StartsWithoutWaiting) {
  TempDir dir;
  dir.write("record", "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done > '" + dir.file("args.tmp") + "'\nmv '" +
                          dir.file("args.tmp") + "' '" + dir.file("args") + "'\n",
            0755);
  PosixProcessLauncher launcher;
  std::string tricky = "x y;$(touch " + dir.file("pwned") + ")";
  ASSERT_TRUE(launcher.start(dir.file("record"), {tricky, "-a"}));
  // Polls for up to 3000 × 10 ms, about 30 seconds, for the child to finish.
  for (int i = 0; i < 3000 && !std::filesystem::exists(dir.file("args")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(dir.read("args"), "<" + tricky + "><-a>");
  EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
  // A program that cannot be found makes start itself fail, with the same text run gives.
  EXPECT_EQ(launcher.start("no-such-program-here", {}).error().text(), "start no-such-program-here: no such file or directory");
}

}  // namespace
}  // namespace pictavo
