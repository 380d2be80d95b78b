// Ratings and flags through the library: written by the service, shown by the index at once and
// after a restart, filtered and sorted on, and reached over the localhost API.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/file_marks.h"
#include "backend/http_server.h"
#include "backend/library_index.h"
#include "backend/library_service.h"
#include "media_test_support.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/image.h"
#include "platform/sqlite.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Builds a 6×4 three-channel picture of one flat value and encodes it by extension: PNG for
// ".png", lossless WebP for ".webp", and JPEG at quality 80 for anything else. It then sets both
// its access and modification times to `modified` whole seconds, so the fixture decides which file
// counts as newer. A failed ASSERT here only returns from this helper.
void writePicture(const std::string& path, std::int64_t modified) {
  auto image = Image::fromPixels(6, 4, 3, std::string(6 * 4 * 3, '\x40')).value();
  std::string ext = std::filesystem::path(path).extension().string();
  auto bytes = ext == ".png" ? image.encodePNG() : ext == ".webp" ? image.encodeWebPLossless() : image.encodeJPEG(80);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(writeFileAtomically(path, *bytes, 0644));
  // The first entry is the access time and the second the modification time, both with a zero
  // nanosecond part.
  timespec times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> names(const LibraryPage& page) {
  std::vector<std::string> out;
  for (const auto& item : page.items) out.push_back(item.file.Filename);
  return out;
}

// Polls `done` every 20 ms for up to 20 s and returns as soon as it holds.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still passes.
  return done();
}

// Five pictures, one minute apart (a.png the oldest), b.jpg rated 4 by another program before the
// index first saw it.
class LibraryMarksTest : public ::testing::Test {
 protected:
  // `dir_` is declared before `out_` and `config_`, so it is built first, and `config_` receives
  // the already-built `out_`.
  LibraryMarksTest() : out_(dir_.file("out")), config_(out_) {
    std::filesystem::create_directories(out_);
    const char* files[] = {"a.png", "b.jpg", "c.webp", "d.png", "e.jpg"};
    // File i gets 1'790'000'000 + 60·i seconds: a.png is the oldest and e.jpg, at +240, the
    // newest, which gives the default newest-first order e, d, c, b, a.
    for (int i = 0; i < 5; ++i) writePicture(file(files[i]), 1'790'000'000 + 60 * i);
    // -P keeps b.jpg's modification date and -overwrite_original leaves no backup copy in the
    // folder. This is EXPECT rather than ASSERT, so the fixture still finishes if the tool fails.
    EXPECT_EQ(std::system(("exiftool -q -overwrite_original -P -XMP-xmp:Rating=4 '" + file("b.jpg") + "' >/dev/null 2>&1").c_str()), 0)
        << "exiftool is missing: run scripts/bootstrap";
  }

  // Opens the index on the shared database with the gate hook and waits up to 30 s for it to go
  // idle, so the first scan is done before a test queries. `watch` turns on the folder watcher,
  // which groups events over 50 ms.
  std::unique_ptr<LibraryIndex> openIndex(bool watch = false) {
    LibraryIndex::Options options;
    options.events = &sink_;
    options.watch = watch;
    options.watcher.coalesce = 50ms;
    // A gate the index's readers stop at while the test holds it: the index's thread is then busy.
    options.onRead = [this](const std::string&) {
      // The predicate form re-checks `gateClosed_` after every wake-up, so a spurious wake never
      // lets a reader through while the gate is closed.
      std::unique_lock lock(gateMutex_);
      gateChanged_.wait(lock, [&] { return !gateClosed_; });
    };
    auto index = LibraryIndex::open(dir_.file("pictavo.db"), config_, options);
    EXPECT_TRUE(index->enabled()) << index->offReason();
    index->start();
    EXPECT_TRUE(index->waitIdle(30s));
    return index;
  }
  // The flag is changed under the mutex so a waiting reader cannot miss it. `notify_all` then
  // releases every reader that is stopped at the gate.
  void closeGate(bool closed) {
    {
      std::lock_guard lock(gateMutex_);
      gateClosed_ = closed;
    }
    gateChanged_.notify_all();
  }
  std::string file(const std::string& name) { return out_ + "/" + name; }
  // Looks the name up in a default search and returns an empty string when no item has that
  // filename.
  std::string idOf(LibraryIndex& index, const std::string& name) {
    LibraryPage page = index.search({}).value();
    for (const auto& item : page.items)
      if (item.file.Filename == name) return item.file.ID;
    return "";
  }
  // "name rating flag" for each file, in the order asked for.
  std::vector<std::string> marksOf(LibraryIndex& index, LibraryQuery query = {}) {
    // If the search fails, the failure is recorded and an empty list is returned, so the caller's
    // comparison fails instead of dereferencing an error.
    std::vector<std::string> out;
    auto page = index.search(query);
    EXPECT_TRUE(page) << page.error().text();
    if (!page) return out;
    for (const auto& item : page->items)
      out.push_back(item.file.Filename + " " + std::to_string(item.marks.rating) + " " + std::string(flagName(item.marks.flag)));
    return out;
  }

  // Members are built in declaration order, which the constructor's initialiser list relies on.
  TempDir dir_;
  std::string out_;
  testing::FolderConfig config_;
  testing::RecordingSink sink_;
  std::mutex gateMutex_;
  std::condition_variable gateChanged_;
  // Open by default, so readers pass until `closeGate(true)` is called.
  bool gateClosed_ = false;
};

using Marks = std::vector<std::string>;

TEST_F(LibraryMarksTest, WrittenMarksShowAtOnceStayAfterARestartAndAreNotAnotherProgramsChange) {
  auto index = openIndex(true);
  // b.jpg already shows 4 from the rating exiftool wrote before the index's first scan.
  EXPECT_EQ(marksOf(*index), (Marks{"e.jpg 0 none", "d.png 0 none", "c.webp 0 none", "b.jpg 4 none", "a.png 0 none"}));
  LibraryService service(*index, config_);
  std::string a = idOf(*index, "a.png"), c = idOf(*index, "c.webp"), d = idOf(*index, "d.png");

  // The index's thread is held up: what a search shows comes from the write itself.
  closeGate(true);
  // Two real ids and two that name no file, one of them reaching outside the folder. Each failure
  // stands alone, and results keep the order of the ids passed in, so entry 0 is a and entry 2 is
  // the escaping id.
  auto rated = service.SetRating({a, d, "1_../pictavo.db", "nonsense"}, 5);
  ASSERT_TRUE(rated) << rated.error().text();
  EXPECT_EQ((*rated)["success_count"], 2);
  EXPECT_EQ((*rated)["failure_count"], 2);
  EXPECT_EQ((*rated)["results"][0].dump(), R"({"id":")" + a + R"(","filename":"a.png","success":true,"error":""})");
  EXPECT_EQ((*rated)["results"][2]["error"], "file not found: 1_../pictavo.db");
  ASSERT_TRUE(service.SetFlag({a}, "pick"));
  ASSERT_TRUE(service.SetFlag({c}, "reject"));
  // A rating takes a reject away; a reject takes the rating away.
  ASSERT_TRUE(service.SetFlag({d}, "reject"));
  ASSERT_TRUE(service.SetRating({d}, 2));
  Marks want{"e.jpg 0 none", "d.png 2 none", "c.webp 0 reject", "b.jpg 4 none", "a.png 5 pick"};
  EXPECT_EQ(marksOf(*index), want);
  // The files say the same (and the ids did not change: writing keeps the modification time).
  EXPECT_EQ(readFileMarks(file("a.png")).value(), (FileMarks{5, MarkFlag::Pick}));
  EXPECT_EQ(readFileMarks(file("c.webp")).value(), (FileMarks{0, MarkFlag::Reject}));
  EXPECT_EQ(idOf(*index, "a.png"), a);
  closeGate(false);
  // Once the gate opens, the index's own thread re-reads the files. The marks must come out the
  // same, so that pass neither undoes the writes nor counts them as changes.
  ASSERT_TRUE(index->waitIdle(30s));
  EXPECT_EQ(marksOf(*index), want);

  // Another program's file, heard of after the marks: the only change reported.
  writePicture(file("f.png"), 1'790'000'600);
  ASSERT_TRUE(eventually([&] { return index->search({}).value().total == 6; }));
  ASSERT_TRUE(eventually([&] {
    auto names = sink_.names();
    return std::count(names.begin(), names.end(), "library_changed") >= 1;
  }));
  auto names = sink_.names();
  // Exactly one `library_changed` event: the new file produces it, and none of the service's own
  // mark writes do.
  EXPECT_EQ(std::count(names.begin(), names.end(), "library_changed"), 1);

  // The old index is destroyed before a new one opens the same database file; the reopened index
  // runs without the watcher.
  index.reset();
  index = openIndex();
  want.insert(want.begin(), "f.png 0 none");
  EXPECT_EQ(marksOf(*index), want);
}

// The page's export: ids in, the files with their marks out, an id that names no file failing alone.
TEST_F(LibraryMarksTest, ExportCopiesTheChosenFilesAndMarksAreReadBackPerFile) {
  auto index = openIndex();
  LibraryService service(*index, config_);
  std::string a = idOf(*index, "a.png"), b = idOf(*index, "b.jpg");
  ASSERT_TRUE(service.SetFlag({a}, "pick"));
  // The id is read again after the flag is written, and the export result is expected to carry
  // this value.
  a = idOf(*index, "a.png");
  // Results follow the order b, escaping id, a, and the archive lists only the two files that
  // exist, in that order.
  auto done = service.Export({b, "1_../pictavo.db", a}, dir_.file("chosen.zip"), dir_.file("sheet.pdf"));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ((*done)["success_count"], 2);
  EXPECT_EQ((*done)["failure_count"], 1);
  EXPECT_EQ((*done)["results"][1]["error"], "file not found: 1_../pictavo.db");
  EXPECT_EQ((*done)["results"][2].dump(), R"({"id":")" + a + R"(","filename":"a.png","success":true,"error":""})");
  EXPECT_EQ((*done)["destination"], dir_.file("chosen.zip"));
  EXPECT_EQ(testing::commandOutput("unzip -Z1 '" + dir_.file("chosen.zip") + "'"), "b.jpg\na.png\n");
  std::string sheet = testing::commandOutput("pdftotext '" + dir_.file("sheet.pdf") + "' -");
  // Rating 4 is printed as four filled stars and one empty one.
  EXPECT_NE(sheet.find("★★★★☆"), std::string::npos) << sheet;  // b.jpg, rated by another program
  EXPECT_NE(sheet.find("Pick"), std::string::npos) << sheet;
  auto marks = service.GetMarks({a, "nonsense", b});
  ASSERT_TRUE(marks);
  // An unknown id is not a failure here: it is reported with rating 0 and flag "none", in the
  // position it was asked for.
  EXPECT_EQ((*marks)["marks"].dump(), R"([{"id":")" + a + R"(","rating":0,"flag":"pick"},{"id":"nonsense","rating":0,"flag":"none"},{"id":")" + b +
                                          R"(","rating":4,"flag":"none"}])");
  // One id over `kMaxMarksRead` refuses the whole request.
  EXPECT_FALSE(service.GetMarks(std::vector<std::string>(LibraryService::kMaxMarksRead + 1, a)));
  auto nowhere = service.Export({a}, "", "");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().text(), "export: no destination given");
}

// Another program marking a file keeps its time (as `pictavo rate` does) and here its size too: the
// watcher's word of the change is enough for the file to be read again.
TEST_F(LibraryMarksTest, MarksAnotherProgramWritesAreTakenInFromTheWatcher) {
  // Written before the index opens, so its first scan reads rating 3 from the file.
  ASSERT_TRUE(writeFileMarks(file("a.png"), {3, MarkFlag::None}));
  auto index = openIndex(true);
  // Without a sort, matches come newest first, so b.jpg comes before a.png.
  EXPECT_EQ(marksOf(*index, {.minRating = 3}), (Marks{"b.jpg 4 none", "a.png 3 none"}));
  struct stat before {}, after {};
  ASSERT_EQ(::stat(file("a.png").c_str(), &before), 0);
  ASSERT_TRUE(writeFileMarks(file("a.png"), {4, MarkFlag::None}));
  ASSERT_EQ(::stat(file("a.png").c_str(), &after), 0);
  // Size and the nanosecond part of the modification time are unchanged, so a size or time check
  // alone would not catch this rewrite. Only the watcher's event can make the index read a.png
  // again.
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(eventually([&] { return marksOf(*index, {.minRating = 4}) == Marks{"b.jpg 4 none", "a.png 4 none"}; }))
      << ::testing::PrintToString(marksOf(*index, {.minRating = 4}));
}

TEST_F(LibraryMarksTest, SearchFiltersAndSortsByMarks) {
  ASSERT_TRUE(writeFileMarks(file("a.png"), {5, MarkFlag::Pick}));
  ASSERT_TRUE(writeFileMarks(file("c.webp"), {3, MarkFlag::None}));
  ASSERT_TRUE(writeFileMarks(file("d.png"), {0, MarkFlag::Reject}));
  ASSERT_TRUE(writeFileMarks(file("e.jpg"), {3, MarkFlag::Pick}));
  auto index = openIndex();
  struct Case {
    LibraryQuery query;
    Marks found;
  } cases[] = {
      {{.sort = "rating"}, {"a.png 5 pick", "b.jpg 4 none", "e.jpg 3 pick", "c.webp 3 none", "d.png 0 reject"}},
      {{.minRating = 3}, {"e.jpg 3 pick", "c.webp 3 none", "b.jpg 4 none", "a.png 5 pick"}},
      {{.minRating = 4, .flag = "none"}, {"b.jpg 4 none"}},
      {{.flag = "pick"}, {"e.jpg 3 pick", "a.png 5 pick"}},
      {{.flag = "reject"}, {"d.png 0 reject"}},
      {{.kind = "image", .sort = "rating", .minRating = 0, .flag = "none"}, {"b.jpg 4 none", "c.webp 3 none"}},
      {{.sort = "rating", .minRating = 1, .limit = 2}, {"a.png 5 pick", "b.jpg 4 none"}},
      {{.sort = "rating", .minRating = 1, .offset = 2}, {"e.jpg 3 pick", "c.webp 3 none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.found));
    EXPECT_EQ(marksOf(*index, c.query), c.found);
  }
  auto counted = index->search({.minRating = 1, .limit = 2});
  ASSERT_TRUE(counted);
  // `total` counts all four matches (a 5, b 4, e 3, c 3) even though `limit` returns only two
  // items.
  EXPECT_EQ(counted->total, 4);
  // Ratings outside 0–5 and an unknown flag are refused with an error beginning with
  // `kInvalidSearch`, not treated as an empty result.
  for (const LibraryQuery& bad : {LibraryQuery{.minRating = 6}, LibraryQuery{.minRating = -1}, LibraryQuery{.flag = "maybe"}}) {
    auto refused = index->search(bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with(kInvalidSearch)) << refused.error().text();
  }
}

// An index made before marks were kept is made again, and reads them from the files.
TEST_F(LibraryMarksTest, AnIndexOfTheEarlierVersionIsMadeAgainWithTheFilesMarks) {
  // Creates a current database, then closes it so the block below can edit the file directly.
  openIndex().reset();
  {
    auto db = sqlite::Database::open(dir_.file("pictavo.db")).value();
    // SQLite will not drop a column that an index still uses, so the two indexes go first and
    // `library_newest` is rebuilt without rating. Then both columns are dropped and the schema
    // version is set to 1.
    ASSERT_TRUE(db.exec("DROP INDEX library_rating; DROP INDEX library_newest; "
                        "CREATE INDEX library_newest ON library_files(folder, mtime_ns DESC, name); "
                        "ALTER TABLE library_files DROP COLUMN rating; "
                        "ALTER TABLE library_files DROP COLUMN flag; UPDATE library_schema SET version = 1"));
  }
  // Written after the downgrade, so the marks the reopened index shows can only have come from
  // reading the files.
  ASSERT_TRUE(writeFileMarks(file("a.png"), {2, MarkFlag::Pick}));
  auto index = openIndex();
  EXPECT_EQ(marksOf(*index, {.minRating = 1}), (Marks{"b.jpg 4 none", "a.png 2 pick"}));
}

TEST_F(LibraryMarksTest, HttpRoutesMarkFilesAndRefuseBadRequests) {
  auto index = openIndex();
  LibraryService service(*index, config_);
  // The server has no other backends, only the library. Every request must carry the token given
  // to `SessionGuard`.
  HTTPServer server(nullptr, nullptr, nullptr, nullptr, nullptr, SessionGuard("secret-token"));
  server.setLibrary(&service);
  ASSERT_TRUE(server.Start());
  // `token` decides whether the session header is sent. A failed send yields an empty response,
  // whose status then fails the caller's comparison.
  auto send = [&](const std::string& method, const std::string& path, const std::string& body, bool token = true) {
    HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server.GetPort()) + path;
    request.headers = {{"Content-Type", "application/json"}};
    if (token) request.headers.emplace_back("X-Pictavo-Token", "secret-token");
    request.body = body;
    request.timeout = 10s;
    auto response = HttpClient::shared().send(request);
    EXPECT_TRUE(response) << response.error().text();
    return response.value_or(HttpResponse{});
  };
  std::string a = idOf(*index, "a.png"), c = idOf(*index, "c.webp");
  // The missing id fails alone, while a and c are rated 3.
  auto rated = send("POST", "/api/library/rating", nlohmann::json{{"ids", {a, c, "1_gone.png"}}, {"rating", 3}}.dump());
  ASSERT_EQ(rated.status, 200) << rated.body;
  auto body = nlohmann::json::parse(rated.body);
  EXPECT_EQ(body["results"].size(), 3u);
  EXPECT_EQ(body["results"][0]["id"], a);
  EXPECT_EQ(body["results"][0]["success"], true);
  EXPECT_EQ(body["results"][2]["success"], false);
  EXPECT_EQ(body["results"][2]["error"], "file not found: 1_gone.png");
  auto flagged = send("POST", "/api/library/flag", nlohmann::json{{"ids", {c}}, {"flag", "pick"}}.dump());
  ASSERT_EQ(flagged.status, 200) << flagged.body;
  // Flagging c keeps the rating it was given just before.
  EXPECT_EQ(readFileMarks(file("c.webp")).value(), (FileMarks{3, MarkFlag::Pick}));

  // Rating 3 or more matches b (4), c (3) and a (3). Between the two files rated 3, c.webp is
  // newer, so it comes before a.png.
  auto found = send("GET", "/api/library/search?min_rating=3&sort=rating", "");
  ASSERT_EQ(found.status, 200) << found.body;
  auto items = nlohmann::json::parse(found.body)["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["filename"], "b.jpg");
  EXPECT_EQ(items[0]["rating"], 4);
  EXPECT_EQ(items[1]["filename"], "c.webp");
  EXPECT_EQ(items[1]["flag"], "pick");
  auto picks = send("GET", "/api/library/search?flag=pick", "");
  // Only c.webp carries the pick flag.
  EXPECT_EQ(nlohmann::json::parse(picks.body, nullptr, false).value("total", -1), 1) << picks.body;

  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"POST", "/api/library/rating", R"({"ids": [], "rating": 6})", 400},
      {"POST", "/api/library/rating", R"({"ids": [], "rating": -1})", 400},
      {"POST", "/api/library/rating", R"({"ids": [], "rating": "3"})", 400},
      {"POST", "/api/library/rating", R"({"rating": 3})", 400},
      {"POST", "/api/library/rating", R"({"ids": [1], "rating": 3})", 400},
      {"POST", "/api/library/rating", "not json", 400},
      {"POST", "/api/library/flag", R"({"ids": [], "flag": "maybe"})", 400},
      {"POST", "/api/library/flag", R"({"ids": []})", 400},
      {"GET", "/api/library/flag", "", 405},
      {"GET", "/api/library/search?min_rating=9", "", 400},
      {"GET", "/api/library/search?min_rating=high", "", 400},
      {"GET", "/api/library/search?flag=maybe", "", 400},
  };
  // Covers out-of-range and mistyped values, missing fields, a body that is not JSON, the wrong
  // method (405) and bad search parameters.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path + " " + k.body);
    EXPECT_EQ(send(k.method, k.path, k.body).status, k.status);
  }
  // Without the token the request is refused with 401, and a.png keeps the rating 3 it was given
  // earlier.
  EXPECT_EQ(send("POST", "/api/library/rating", nlohmann::json{{"ids", {a}}, {"rating", 1}}.dump(), false).status, 401);
  EXPECT_EQ(readFileMarks(file("a.png")).value(), (FileMarks{3, MarkFlag::None}));
}

}  // namespace
}  // namespace pictavo
