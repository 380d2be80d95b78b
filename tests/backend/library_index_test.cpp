/*
 * Tests LibraryIndex, which scans an output folder into a SQLite database, records each picture's
 * size, time, dimensions and generation details, and answers searches over them; it also tests
 * LibraryService, the HTTP search route and the folder watchers the index relies on. The fixture
 * gives each test a temporary folder and configuration, an event sink, and an onRead hook that
 * logs every file the index reads, so a test can prove which files a scan touched. Tests follow
 * open, start, waitIdle, then search or view. Reopening on the same database file checks what
 * survives, and several tests damage, lock or alter that file between opens to check recovery.
 * Watcher tests poll with eventually, and the hostile-file test runs in a child process.
 */
#include "backend/library_index.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "backend/file_service.h"
#include "backend/generation_details.h"
#include "backend/http_server.h"
#include "backend/library_service.h"
#include "media_test_support.h"
#include "platform/files.h"
#include "platform/folder_watcher.h"
#include "platform/http_client.h"
#include "platform/image.h"
#include "platform/sqlite.h"
#include "support/child_role.h"
#include "support/hostile_files.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Unix seconds of local noon on `date` ("YYYY-MM-DD").
std::int64_t localNoon(const std::string& date) {
  // Noon keeps the instant well inside the local day, so the from/to day filters place each file
  // on the date named whatever the zone's offset; tm_isdst = -1 lets mktime work out daylight
  // saving itself instead of shifting the result by an hour.
  std::tm tm{};
  tm.tm_year = std::stoi(date.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(date.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(date.substr(8, 2));
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

void setModified(const std::string& path, std::int64_t seconds, long nanos = 0) {
  // The first timespec is the access time and the second the modification time; both get the same
  // instant. Flags 0 means a symbolic link at `path` is followed.
  timespec times[2] = {{static_cast<time_t>(seconds), nanos}, {static_cast<time_t>(seconds), nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A small picture in the format its name says, with `details` written in when given.
void writePicture(const std::string& path, int width, int height, const std::optional<GenerationDetails>& details) {
  // Every pixel byte has the same value, so the content carries nothing; only the picture's size
  // and format matter to the tests.
  auto image = Image::fromPixels(width, height, 3, std::string(static_cast<std::size_t>(width * height * 3), '\x60')).value();
  std::string ext = std::filesystem::path(path).extension().string();
  // Any extension other than .png or .webp, .txt included, gets JPEG bytes at quality 80.
  auto bytes = ext == ".png" ? image.encodePNG() : ext == ".webp" ? image.encodeWebPLossless() : image.encodeJPEG(80);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(writeFileAtomically(path, *bytes, 0644));
  // With no details the file is left exactly as encoded, for the cases expected to come back
  // without details.
  if (details) {
    auto written = writeGenerationDetails(path, *details);
    ASSERT_TRUE(written) << written.error().text();
  }
}

GenerationDetails details(std::string prompt, std::string negative, std::string job) {
  // Only the prompt, negative prompt and job differ between calls; the other fields are fixed, so
  // the serialized details in the service test can be compared byte for byte.
  GenerationDetails d;
  d.prompt = std::move(prompt);
  d.negativePrompt = std::move(negative);
  d.provider = "imagen";
  d.seed = 7;
  d.aspectRatio = "16:9";
  d.taskIndex = 3;
  d.jobId = std::move(job);
  d.createdAt = "2026-03-01T10:00:00Z";
  return d;
}

std::vector<std::string> names(const LibraryPage& page) {
  std::vector<std::string> out;
  // Names keep the page's own order, so comparisons check sorting too.
  for (const auto& item : page.items) out.push_back(item.file.Filename);
  return out;
}

class LibraryIndexTest : public ::testing::Test {
 protected:
  // dir_ is declared before out_ and config_, so it is built first and out_ can be taken from it;
  // the out folder exists before any index opens.
  LibraryIndexTest() : out_(dir_.file("out")), config_(out_) { std::filesystem::create_directories(out_); }

  // With `watch` false the index changes only on start, rescan or resultSaved. `adjust` runs last,
  // so a test can replace any option set here, onRead included.
  std::unique_ptr<LibraryIndex> openIndex(bool watch = false, const std::function<void(LibraryIndex::Options&)>& adjust = {}) {
    LibraryIndex::Options options;
    options.events = &sink_;
    options.watch = watch;
    options.watcher.coalesce = 50ms;
    // onRead may be called from the index's worker threads, hence the lock; only the file name is
    // kept, so expectations don't depend on the temporary path.
    options.onRead = [this](const std::string& path) {
      std::lock_guard lock(readMutex_);
      reads_.push_back(std::filesystem::path(path).filename().string());
    };
    if (adjust) adjust(options);
    auto index = LibraryIndex::open(dir_.file("pictavo.db"), config_, options);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_TRUE(index->enabled()) << index->offReason();
    return index;
  }
  // The files read since the last call, in name order.
  std::vector<std::string> takeReads() {
    std::lock_guard lock(readMutex_);
    // Reads arrive in whatever order the workers take files, so the list is sorted before
    // comparing; clearing after the move leaves reads_ in a known empty state.
    std::vector<std::string> r = std::move(reads_);
    reads_.clear();
    std::sort(r.begin(), r.end());
    return r;
  }
  std::string file(const std::string& name) { return out_ + "/" + name; }

  TempDir dir_;
  std::string out_;
  testing::FolderConfig config_;
  testing::RecordingSink sink_;
  std::mutex readMutex_;
  std::vector<std::string> reads_;
};

TEST_F(LibraryIndexTest, ScanReadsOnlyNewAndChangedFilesAndForgetsRemovedOnes) {
  // The sequence checked: the first start reads every media file, a rescan reads only what is new
  // or differs in size or time, and a reopened index with nothing changed reads nothing.
  writePicture(file("a.png"), 16, 9, details("a lighthouse", "", "job-1"));
  writePicture(file("b.jpg"), 9, 16, std::nullopt);
  // Real JPEG bytes under a .txt name must still be left out, as the reads and results below show.
  writePicture(file("notes.txt"), 4, 4, std::nullopt);  // not media
  // b.jpg is set back to 1'700'000'000 seconds, older than a.png's write time, so newest-first
  // puts a.png ahead.
  setModified(file("b.jpg"), 1'700'000'000);
  {
    auto index = openIndex();
    index->start();
    ASSERT_TRUE(index->waitIdle(30s));
    EXPECT_EQ(takeReads(), (std::vector<std::string>{"a.png", "b.jpg"}));
    auto all = index->search({});
    ASSERT_TRUE(all) << all.error().text();
    // search({}) uses the default sort: a.png, written just now, comes before the backdated b.jpg.
    EXPECT_EQ(names(*all), (std::vector<std::string>{"a.png", "b.jpg"}));
    EXPECT_EQ(all->items[1].file.Width, 9);
    EXPECT_EQ(all->items[1].file.Height, 16);
    // The expected id is the modification seconds in hex (1'700'000'000 = 0x6553f100), an
    // underscore, then the name.
    EXPECT_EQ(all->items[1].file.ID, "6553f100_b.jpg");
    ASSERT_TRUE(all->items[0].details);
    EXPECT_EQ(all->items[0].details->jobId, "job-1");
    EXPECT_FALSE(all->items[1].details);

    // Same size, new time: read again. A new file: read. A removed one: forgotten.
    setModified(file("b.jpg"), 1'700'000'100);
    writePicture(file("c.webp"), 5, 5, std::nullopt);
    std::filesystem::remove(file("a.png"));
    // The rescan compares each file's size and time with its stored row; b.jpg's new time alone is
    // enough to read it again.
    index->rescan();
    ASSERT_TRUE(index->waitIdle(30s));
    EXPECT_EQ(takeReads(), (std::vector<std::string>{"b.jpg", "c.webp"}));
    // c.webp, written just now, is newer than b.jpg's 1'700'000'100, and a.png's row is gone.
    EXPECT_EQ(names(*index->search({})), (std::vector<std::string>{"c.webp", "b.jpg"}));

    // Nothing changed: nothing read.
    index->rescan();
    ASSERT_TRUE(index->waitIdle(30s));
    EXPECT_EQ(takeReads(), std::vector<std::string>{});
  }
  // A restart with nothing changed reads nothing either.
  auto again = openIndex();
  again->start();
  ASSERT_TRUE(again->waitIdle(30s));
  EXPECT_EQ(takeReads(), std::vector<std::string>{});
  EXPECT_EQ(names(*again->search({})), (std::vector<std::string>{"c.webp", "b.jpg"}));

  // What the index recorded, for the listing; without a watcher nothing is vouched for as current.
  struct stat st {};
  ASSERT_EQ(::stat(file("b.jpg").c_str(), &st), 0);
  // The stored time is whole nanoseconds: seconds times 1e9 plus the sub-second part stat reports.
  std::int64_t nanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  {
    auto view = again->view(std::filesystem::absolute(out_).string());
    ASSERT_NE(view, nullptr);
    KnownFiles::Lookup b = view->find("b.jpg");
    ASSERT_NE(b.record, nullptr);
    EXPECT_EQ(std::make_tuple(b.record->size, b.record->modifiedUnixNanos, b.record->width, b.record->height),
              std::make_tuple(std::int64_t{st.st_size}, nanos, std::int64_t{9}, std::int64_t{16}));
    EXPECT_FALSE(b.current);
    EXPECT_EQ(view->find("a.png").record, nullptr);
  }

  // Progress went out while the first scan ran, and its end.
  auto events = sink_.events();
  // Searched from the end so the check sees the last progress event, which must report indexing
  // over with done equal to total.
  auto last = std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return e.name == "library_indexing"; });
  ASSERT_NE(last, events.rend());
  EXPECT_EQ(last->payload(), nlohmann::json({{"indexing", false}, {"done", 2}, {"total", 2}}));
}

class LibrarySearchTest : public LibraryIndexTest {
 protected:
  // Five pictures dated one local noon apart, 03-01 to 03-05, so newest-first order is odd,
  // plain-name, square, cafe, lighthouse, and each date filter takes whole files. square.webp has
  // lighthouse only in its negative prompt; odd.jpg's prompt is built from quoting, column and
  // NEAR forms of query syntax.
  void SetUp() override {
    writePicture(file("lighthouse.png"), 160, 90, details("A lighthouse at dusk", "blurry", "job-1"));
    writePicture(file("cafe.jpg"), 90, 160, details("Café on the corner", "", "job-2"));
    writePicture(file("square.webp"), 50, 50, details("red square", "lighthouse", "job-1"));
    writePicture(file("plain-name.png"), 30, 20, std::nullopt);
    writePicture(file("odd.jpg"), 20, 30, details("col:word NEAR(a b) \"quoted\"", "", "job-3"));
    setModified(file("lighthouse.png"), localNoon("2026-03-01"));
    setModified(file("cafe.jpg"), localNoon("2026-03-02"));
    setModified(file("square.webp"), localNoon("2026-03-03"));
    setModified(file("plain-name.png"), localNoon("2026-03-04"));
    setModified(file("odd.jpg"), localNoon("2026-03-05"));
    // Every case shares this one index, built once and waited on before any test body runs.
    index_ = openIndex();
    index_->start();
    ASSERT_TRUE(index_->waitIdle(30s));
  }
  std::unique_ptr<LibraryIndex> index_;
};

TEST_F(LibrarySearchTest, FindsByWordsPhrasesAndFilters) {
  // Each case gives the expected names in page order and the total of matches, which exceeds the
  // names shown when a limit or offset cuts the page.
  struct Case {
    LibraryQuery query;
    std::vector<std::string> found;
    std::int64_t total;
  } cases[] = {
      {{.text = "lighthouse"}, {"square.webp", "lighthouse.png"}, 2},  // prompt and negative prompt
      {{.text = "ligh"}, {"square.webp", "lighthouse.png"}, 2},        // a prefix while typing
      {{.text = "LIGHTHOUSE"}, {"square.webp", "lighthouse.png"}, 2},
      {{.text = "cafe"}, {"cafe.jpg"}, 1},
      {{.text = "CAFÉ corner"}, {"cafe.jpg"}, 1},
      {{.text = "lighthouse dusk"}, {"lighthouse.png"}, 1},  // every word
      {{.text = "lighthouse cafe"}, {}, 0},
      {{.text = "\"at dusk\""}, {"lighthouse.png"}, 1},
      {{.text = "\"dusk at\""}, {}, 0},
      {{.text = "\"at dus\""}, {}, 0},  // a phrase is exact
      {{.text = "plain"}, {"plain-name.png"}, 1},  // the file name
      {{.text = "png"}, {"plain-name.png", "lighthouse.png"}, 2},
      // Text that is query syntax elsewhere is looked for as it is.
      {{.text = "a\" OR 1=1 --\""}, {}, 0},
      {{.text = "NEAR("}, {"odd.jpg"}, 1},
      {{.text = "col:word"}, {"odd.jpg"}, 1},
      {{.text = "prompt:lighthouse"}, {}, 0},
      {{.text = "*"}, {"odd.jpg", "plain-name.png", "square.webp", "cafe.jpg", "lighthouse.png"}, 5},
      {{.text = "\"quoted\""}, {"odd.jpg"}, 1},
      {{.ratio = "landscape"}, {"plain-name.png", "lighthouse.png"}, 2},
      {{.ratio = "portrait"}, {"odd.jpg", "cafe.jpg"}, 2},
      {{.ratio = "square"}, {"square.webp"}, 1},
      {{.kind = "video"}, {}, 0},
      {{.kind = "image", .limit = 2}, {"odd.jpg", "plain-name.png"}, 5},
      {{.from = "2026-03-02", .to = "2026-03-03"}, {"square.webp", "cafe.jpg"}, 2},
      {{.from = "2026-03-05"}, {"odd.jpg"}, 1},
      {{.to = "2026-03-01"}, {"lighthouse.png"}, 1},
      // Days beyond what nanoseconds since 1970 hold in 64 bits bound nothing.
      {{.from = "1600-01-01"}, {"odd.jpg", "plain-name.png", "square.webp", "cafe.jpg", "lighthouse.png"}, 5},
      {{.to = "2300-01-01"}, {"odd.jpg", "plain-name.png", "square.webp", "cafe.jpg", "lighthouse.png"}, 5},
      {{.from = "0001-01-01", .to = "9999-12-31"}, {"odd.jpg", "plain-name.png", "square.webp", "cafe.jpg", "lighthouse.png"}, 5},
      {{.from = "2300-01-01"}, {}, 0},
      {{.to = "1600-01-01"}, {}, 0},
      {{.job = "job-1"}, {"square.webp", "lighthouse.png"}, 2},
      {{.text = "lighthouse", .job = "job-1", .sort = "oldest"}, {"lighthouse.png", "square.webp"}, 2},
      {{.sort = "name"}, {"cafe.jpg", "lighthouse.png", "odd.jpg", "plain-name.png", "square.webp"}, 5},
      {{.sort = "name", .offset = 3, .limit = 1}, {"plain-name.png"}, 5},
      {{.sort = "name", .offset = 9}, {}, 5},
      // The prompt's own word ranks above a word of the negative prompt.
      {{.text = "lighthouse", .sort = "relevance"}, {"lighthouse.png", "square.webp"}, 2},
  };
  // Worked cases: landscape holds plain-name 30x20 and lighthouse 160x90, portrait odd 20x30 and
  // cafe 90x160, square 50x50 alone. From 03-02 to 03-03 includes both ends, giving cafe and
  // square. The name sort puts plain-name.png fourth, so offset 3 with limit 1 returns it with
  // total still 5; offset 9 returns nothing, total 5. "png" finds the two .png names through the
  // file name, newest first; a lone "*" returns all five rather than failing.
  for (const auto& c : cases) {
    // The trace names every field of the failing case, since the text alone repeats across cases.
    SCOPED_TRACE(c.query.text + " kind=" + c.query.kind + " ratio=" + c.query.ratio + " from=" + c.query.from +
                 " to=" + c.query.to + " job=" + c.query.job + " sort=" + c.query.sort);
    // A signed 64-bit count of nanoseconds reaches about ±292 years from 1970, roughly 1677 to
    // 2262. So a from of 1600 or a to of 2300 leaves all five in, while a from of 2300 or a to of
    // 1600 leaves none.
    auto page = index_->search(c.query);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(names(*page), c.found);
    EXPECT_EQ(page->total, c.total);
  }
}

TEST_F(LibrarySearchTest, BadQueriesAreRefusedWithTheirReason) {
  struct Case {
    LibraryQuery query;
    std::string error;
  } cases[] = {
      {{.text = "\"lighthouse"}, "invalid search: unclosed quote in the search text"},
      {{.text = "a\" OR 1=1 --"}, "invalid search: unclosed quote in the search text"},
      {{.kind = "audio"}, "invalid search: unknown kind \"audio\" (want image or video)"},
      {{.ratio = "wide"}, "invalid search: unknown ratio \"wide\" (want landscape, portrait or square)"},
      {{.sort = "random"}, "invalid search: unknown sort \"random\" (want newest, oldest, name, rating or relevance)"},
      {{.from = "2026-13-01"}, "invalid search: bad date \"2026-13-01\" (no such day)"},
      {{.to = "2026-02-30"}, "invalid search: bad date \"2026-02-30\" (no such day)"},
      {{.to = "yesterday"}, "invalid search: bad date \"yesterday\" (want YYYY-MM-DD)"},
      {{.offset = -1}, "invalid search: offset -1 is less than 0"},
      {{.limit = 0}, "invalid search: limit 0 is out of range 1..100000"},
      {{.limit = 100001}, "invalid search: limit 100001 is out of range 1..100000"},
      {{.text = std::string("light\0house", 11)}, "invalid search: a NUL character in the query"},
      {{.job = std::string("job-1\0", 6)}, "invalid search: a NUL character in the query"},
  };
  // Each refused query must come back as an error with exactly this text. 'a" OR 1=1 --' holds one
  // quote and is refused, while the same text closed by a second quote among the search cases is a
  // phrase that finds nothing. A NUL is caught in job as well as in text, and the limit range is
  // 1..100000 inclusive.
  for (const auto& c : cases) {
    auto page = index_->search(c.query);
    ASSERT_FALSE(page) << c.error;
    EXPECT_EQ(page.error().text(), c.error);
  }
}

TEST_F(LibrarySearchTest, ServiceAnswersTheListingsRecordsWithDetails) {
  // The service wraps the same index and folder configuration and answers with JSON built from the
  // search page.
  LibraryService service(*index_, config_);
  auto found = service.Search(nlohmann::json{{"q", "dusk"}});
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ((*found)["items"].size(), 1u);
  const auto& item = (*found)["items"][0];
  std::vector<std::string> keys;
  // The expected list fixes both which fields an item has and the order they come in.
  for (const auto& [key, value] : item.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "path", "size", "mod_time", "extension", "width", "height",
                                             "media_type", "dynamic_url", "details", "rating", "flag"}));
  EXPECT_EQ(item["dynamic_url"], "/images/lighthouse.png");
  EXPECT_EQ(item["extension"], "png");
  EXPECT_EQ(item["details"].dump(),
            R"({"prompt":"A lighthouse at dusk","negative_prompt":"blurry","provider":"imagen","seed":7,)"
            R"("aspect_ratio":"16:9","task_index":3,"job_id":"job-1","source_file":"","created_at":"2026-03-01T10:00:00Z"})");
  EXPECT_EQ((*found)["total"], 1);
  // No limit was asked for, so the service's default of 200 is reported.
  EXPECT_EQ((*found)["limit"], 200);

  // The id from the search leads back to the file: the top-level prompt and the job id under
  // "ours" both come from the details written into lighthouse.png.
  auto details = service.GetDetails(item["id"].get<std::string>());
  ASSERT_TRUE(details) << details.error().text();
  EXPECT_EQ((*details)["prompt"], "A lighthouse at dusk");
  EXPECT_EQ((*details)["ours"]["job_id"], "job-1");
  // Each fails the same way: a time that is not the file's, an id with no prefix, a name leading
  // out of the folder to the database, and a file that does not exist.
  for (const std::string id : {"0_lighthouse.png", "nonsense", "1_../pictavo.db", "1_missing.png"}) {
    auto missing = service.GetDetails(id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "file not found: " + id);
  }
  // A limit sent as a JSON string is refused as a type error rather than parsed.
  auto badType = service.Search(nlohmann::json{{"limit", "10"}});
  ASSERT_FALSE(badType);
  EXPECT_EQ(badType.error().text(), "invalid search: limit is not a whole number");
}

TEST_F(LibrarySearchTest, HttpRouteAnswersSearchesAndRefusals) {
  // Two servers on their own ports: one over the working index, one over an index made off on
  // purpose, to see the 503 it answers with.
  LibraryService service(*index_, config_);
  auto off = LibraryIndex::off(config_, "the job journal is off");
  LibraryService offService(*off, config_);
  // Only the library and a session token are given to this server; requests must carry the same
  // token in their header.
  HTTPServer server(nullptr, nullptr, nullptr, nullptr, nullptr, SessionGuard("secret-token"));
  server.setLibrary(&service);
  ASSERT_TRUE(server.Start());
  HTTPServer offServer(nullptr, nullptr, nullptr, nullptr, nullptr, SessionGuard("secret-token"));
  offServer.setLibrary(&offService);
  ASSERT_TRUE(offServer.Start());
  auto get = [](HTTPServer& s, const std::string& path, bool token = true) {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(s.GetPort()) + path;
    if (token) request.headers = {{"X-Pictavo-Token", "secret-token"}};
    request.timeout = 10s;
    auto response = HttpClient::shared().send(request);
    EXPECT_TRUE(response) << response.error().text();
    // A failed request is reported, then replaced by a default response, so the status checks
    // below fail instead of crashing.
    return response.value_or(HttpResponse{});
  };
  // %22at%20dusk%22 decodes to the phrase "at dusk"; its one match fits in the limit of 5, so
  // there is no next page and next_offset is null.
  auto ok = get(server, "/api/library/search?q=%22at%20dusk%22&kind=image&limit=5");
  EXPECT_EQ(ok.status, 200);
  auto body = nlohmann::json::parse(ok.body);
  EXPECT_EQ(body["total"], 1);
  EXPECT_EQ(body["items"][0]["filename"], "lighthouse.png");
  EXPECT_EQ(body["limit"], 5);
  EXPECT_TRUE(body["next_offset"].is_null());
  for (const std::string dates : {"from=1600-01-01", "to=2300-01-01"}) {
    auto wide = get(server, "/api/library/search?" + dates);
    EXPECT_EQ(wide.status, 200) << dates;
    EXPECT_EQ(nlohmann::json::parse(wide.body, nullptr, false).value("total", -1), 5) << dates;
  }

  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"q=%22open", 400, "invalid search: unclosed quote in the search text"},
      {"sort=sideways", 400, "invalid search: unknown sort \"sideways\" (want newest, oldest, name, rating or relevance)"},
      {"limit=ten", 400, "invalid search: limit \"ten\" is not a whole number"},
      {"offset=-2", 400, "invalid search: offset -2 is less than 0"},
      {"q=light%00house", 400, "invalid search: a NUL character in the query"},
  };
  // The route reads query-string values as text, so its limit error quotes "ten", unlike the
  // service's JSON type error; %00 decodes to a NUL and is refused like the direct NUL queries.
  for (const auto& c : cases) {
    auto res = get(server, "/api/library/search?" + c.query);
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_EQ(nlohmann::json::parse(res.body, nullptr, false).value("error", res.body), c.error);
  }
  // Without the token header the same search is refused with 401; over the off index it gets 503.
  EXPECT_EQ(get(server, "/api/library/search?q=dusk", false).status, 401);
  EXPECT_EQ(get(offServer, "/api/library/search?q=dusk").status, 503);
}

TEST_F(LibraryIndexTest, DamagedTablesAreMadeAgainFromTheFolder) {
  // kept.png is indexed once; then the triggers and tables are dropped behind the index's back and
  // library_files is made again with the wrong columns.
  writePicture(file("kept.png"), 8, 8, details("harbour at night", "", "job-9"));
  {
    auto index = openIndex();
    index->start();
    ASSERT_TRUE(index->waitIdle(30s));
  }
  {
    auto db = sqlite::Database::open(dir_.file("pictavo.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("DROP TRIGGER library_files_ai; DROP TRIGGER library_files_ad; DROP TRIGGER library_files_au; "
                         "DROP TABLE library_text; DROP TABLE library_files; CREATE TABLE library_files (x);"));
  }
  // Reads from the first open are thrown away, so only the reopen's reads are compared.
  takeReads();
  auto index = openIndex();
  index->start();
  ASSERT_TRUE(index->waitIdle(30s));
  // The broken schema is built again at open, and kept.png is read afresh to fill it.
  EXPECT_EQ(takeReads(), std::vector<std::string>{"kept.png"});
  auto found = index->search({.text = "harbour"});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(names(*found), std::vector<std::string>{"kept.png"});
}

// Overwrites the page at the root of `table` with bytes no page has, the database closed: damage as
// a failing disk leaves it.
void damageRootPage(const std::string& dbPath, const std::string& table) {
  std::int64_t root = 0, pageSize = 0;
  {
    auto db = sqlite::Database::open(dbPath).value();
    {
      auto rows = db.prepare("SELECT rootpage FROM sqlite_master WHERE name = ?1").value();
      ASSERT_TRUE(rows.bindAll(table));
      ASSERT_TRUE(rows.step().value_or(false)) << table;
      root = rows.columnInt(0);
      auto size = db.prepare("PRAGMA page_size").value();
      ASSERT_TRUE(size.step().value_or(false));
      pageSize = size.columnInt(0);
    }
    // Everything into the file itself, so the write below is what is read.
    ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  // Page 1 holds the database header and the schema's own root, so any table's root is above it;
  // overwriting page 1 would break the whole file, not just this table.
  ASSERT_GT(root, 1) << table;
  std::fstream f(dbPath, std::ios::in | std::ios::out | std::ios::binary);
  // Pages count from 1: a root of 5 with 4096-byte pages starts at byte 16384.
  f.seekp((root - 1) * pageSize);
  f.write(std::string(static_cast<std::size_t>(pageSize), '\xa5').data(), pageSize);
  ASSERT_TRUE(f.good());
}

// Returns journal_rows in order, to show that rebuilding the index's tables leaves this table
// alone.
std::vector<std::string> keptRows(const std::string& dbPath) {
  auto db = sqlite::Database::open(dbPath).value();
  auto rows = db.prepare("SELECT x FROM journal_rows ORDER BY x").value();
  std::vector<std::string> out;
  while (rows.step().value_or(false)) out.push_back(rows.columnText(0));
  return out;
}

// Damaged pages in the index's tables make it build them again from the folder: found at open, by
// recording a file, or by the search that first reads them. The database's other tables are left as
// they were.
TEST_F(LibraryIndexTest, DamagedPagesAreMadeAgainAtOpenOrWhenASearchFindsThem) {
  enum class Found { AtOpen, ByAWrite, ByASearch };
  struct Case {
    const char* table;
    Found found;
  } cases[] = {
      {"library_files", Found::AtOpen},
      {"library_text_data", Found::AtOpen},
      {"library_text_idx", Found::ByASearch},
      // Last: the file it adds stays.
      {"library_text_idx", Found::ByAWrite},
  };
  // Two files with details give the rebuild something to read again and the searches something to
  // find.
  writePicture(file("harbour.png"), 8, 8, details("harbour at night", "", "job-9"));
  writePicture(file("field.jpg"), 8, 8, details("field of poppies", "", "job-9"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Each case starts from a new database holding journal_rows, a table the index does not own
    // and must leave untouched.
    std::filesystem::remove(dir_.file("pictavo.db"));
    {
      auto db = sqlite::Database::open(dir_.file("pictavo.db")).value();
      ASSERT_TRUE(db.exec("CREATE TABLE journal_rows (x TEXT); INSERT INTO journal_rows VALUES ('job-1'), ('job-2');"));
    }
    {
      auto index = openIndex();
      index->start();
      ASSERT_TRUE(index->waitIdle(30s));
    }
    // The damage is done with every connection closed, between one index's life and the next.
    damageRootPage(dir_.file("pictavo.db"), c.table);
    // new.png is added only in the ByAWrite case, after the damage, so the restarted scan must
    // write its row into the damaged table.
    if (c.found == Found::ByAWrite) writePicture(file("new.png"), 8, 8, details("new moon", "", "job-9"));
    takeReads();
    {
      auto index = openIndex();
      index->start();
      ASSERT_TRUE(index->waitIdle(30s));
      // Every file is read again once the tables are made again (the new one first read for the
      // write that met the damage).
      std::vector<std::string> reread =
          c.found == Found::ByAWrite ? std::vector<std::string>{"field.jpg", "harbour.png", "new.png", "new.png"}
                                     : std::vector<std::string>{"field.jpg", "harbour.png"};
      // ByASearch reads nothing yet: the damaged pages are not met until the search below.
      EXPECT_EQ(takeReads(), c.found == Found::ByASearch ? std::vector<std::string>{} : reread);
      // The search that meets the damage still answers, from what is scanned again so far.
      auto first = index->search({.text = "harbour"});
      ASSERT_TRUE(first) << first.error().text();
      // Waiting after the first search lets any rebuild it started finish before the result is
      // checked.
      ASSERT_TRUE(index->waitIdle(30s));
      auto found = index->search({.text = "harbour"});
      ASSERT_TRUE(found) << found.error().text();
      EXPECT_EQ(names(*found), std::vector<std::string>{"harbour.png"});
      auto all = index->search({});
      ASSERT_TRUE(all) << all.error().text();
      // new.png stays in the folder, so the ByAWrite case counts three files, which is also why it
      // runs last.
      EXPECT_EQ(all->total, c.found == Found::ByAWrite ? 3 : 2);
    }
    EXPECT_EQ(keptRows(dir_.file("pictavo.db")), (std::vector<std::string>{"job-1", "job-2"}));
    // Made again soundly: the next start reads nothing.
    takeReads();
    auto again = openIndex();
    again->start();
    ASSERT_TRUE(again->waitIdle(30s));
    EXPECT_TRUE(takeReads().empty());
    auto found = again->search({.text = "poppies"});
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(names(*found), std::vector<std::string>{"field.jpg"});
  }
}

// Another process holding the database while the index opens is waited for: the rows stay, and no
// file is read again.
TEST_F(LibraryIndexTest, ABusyDatabaseAtOpenIsWaitedOutNotTakenForDamage) {
  struct Case {
    const char* name;
    bool wholeFile;    // the holder keeps readers out too, not only writers
    bool tablesMade;   // an index was kept before
  } cases[] = {
      {"write lock over kept tables", false, true},
      {"whole file over kept tables", true, true},
      {"write lock before the first start", false, false},
  };
  writePicture(file("harbour.png"), 8, 8, details("harbour at night", "", "job-9"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.file("pictavo.db"));
    if (c.tablesMade) {
      auto index = openIndex();
      index->start();
      ASSERT_TRUE(index->waitIdle(30s));
    } else {
      auto db = sqlite::Database::open(dir_.file("pictavo.db")).value();
      ASSERT_TRUE(db.exec("CREATE TABLE journal_rows (x TEXT)"));
    }
    takeReads();
    // The promise tells the main thread the lock is held before the index opens, so the open
    // always meets it.
    std::promise<void> holding;
    std::jthread holder([&] {
      auto db = sqlite::Database::open(dir_.file("pictavo.db")).value();
      if (c.wholeFile) {
        EXPECT_TRUE(db.exec("PRAGMA locking_mode=EXCLUSIVE"));
      }
      EXPECT_TRUE(db.exec("BEGIN EXCLUSIVE"));
      // A statement runs inside the transaction before the signal, so the hold is in force when
      // the index opens.
      EXPECT_TRUE(db.exec("SELECT count(*) FROM sqlite_master"));
      holding.set_value();
      // 1500 ms of holding is fifteen of the index's 100 ms busy timeouts, well inside its 60 s
      // busyWait: each timeout must be waited out again, not taken for damage.
      std::this_thread::sleep_for(1500ms);
      EXPECT_TRUE(db.exec("COMMIT"));
    });  // closing the connection lets go of the file
    holding.get_future().wait();
    auto index = openIndex(false, [](LibraryIndex::Options& o) {
      o.busyTimeout = 100ms;
      o.busyWait = 60s;
    });
    // Joined before checking, so the holder's EXPECTs have all run and its connection is closed
    // before the index starts scanning.
    holder.join();
    ASSERT_TRUE(index->enabled()) << index->offReason();
    if (c.tablesMade) {
      // Before any scan: the rows kept are there.
      auto kept = index->search({.text = "harbour"});
      ASSERT_TRUE(kept) << kept.error().text();
      EXPECT_EQ(names(*kept), std::vector<std::string>{"harbour.png"});
    }
    index->start();
    ASSERT_TRUE(index->waitIdle(30s));
    // With kept tables the rows are used and nothing is read; with none made before, harbour.png
    // is read for the first time.
    EXPECT_EQ(takeReads(), c.tablesMade ? std::vector<std::string>{} : std::vector<std::string>{"harbour.png"});
  }
}

// However long the prompts, an answer stops at its size bound, and says where the next page starts.
TEST_F(LibraryIndexTest, AnswersAreBoundedBySizeAndSayWhereTheNextPageStarts) {
  // Each prompt is "tide " plus 4000 characters, and times one second apart make p4 the newest.
  const std::string longPrompt(4000, 'w');
  for (int i = 0; i < 5; ++i) {
    std::string name = "p" + std::to_string(i) + ".png";
    writePicture(file(name), 8, 8, details("tide " + longPrompt, "", "job-1"));
    setModified(file(name), 1'700'000'000 + i);
  }
  // answerBytes of 10000 bounds each page by size; the limit of 100000 asked below would otherwise
  // take all five at once.
  auto index = openIndex(false, [](LibraryIndex::Options& o) { o.answerBytes = 10000; });
  index->start();
  ASSERT_TRUE(index->waitIdle(30s));
  std::vector<std::string> seen;
  std::optional<std::int64_t> next = 0;
  int pages = 0;
  // pages caps the loop at ten, so a nextOffset that never empties fails the test instead of
  // hanging it.
  while (next && pages++ < 10) {
    auto page = index->search({.text = "tide", .offset = *next, .limit = 100000});
    ASSERT_TRUE(page) << page.error().text();
    // Two records of about 4.5 KB reach the bound; the third is left to the next page.
    EXPECT_LE(page->items.size(), 3u);
    EXPECT_EQ(page->total, 5);
    // Each page starts where the previous one said the next begins.
    EXPECT_EQ(page->offset, *next);
    for (const auto& n : names(*page)) seen.push_back(n);
    next = page->nextOffset;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"p4.png", "p3.png", "p2.png", "p1.png", "p0.png"}));
  EXPECT_GT(pages, 1);

  LibraryService service(*index, config_);
  auto first = service.Search(nlohmann::json{{"q", "tide"}, {"limit", 100000}});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)["total"], 5);
  EXPECT_EQ((*first)["limit"], 100000);
  // Starting at 0, next_offset equals the number of items returned.
  EXPECT_EQ((*first)["next_offset"], (*first)["items"].size());
  // A single record larger than the bound is still answered.
  auto tiny = openIndex(false, [](LibraryIndex::Options& o) { o.answerBytes = 1; });
  // Offset 4 is the last of five matches, p0.png, whose record alone is far over one byte; it is
  // still answered and, being last, leaves no next offset.
  auto one = tiny->search({.text = "tide", .offset = 4});
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(names(*one), std::vector<std::string>{"p0.png"});
  EXPECT_FALSE(one->nextOffset);
}

// A name that is not valid UTF-8 gets an id and an address that lead back to its bytes.
TEST_F(LibraryIndexTest, NamesThatAreNotUtf8AreFoundWithIdsThatLeadBackToThem) {
  const std::string name = "bad\xff%name.png";
  writePicture(file(name), 8, 8, details("moonlit bay", "", "job-4"));
  setModified(file(name), 1'700'000'000);
  auto index = openIndex();
  index->start();
  ASSERT_TRUE(index->waitIdle(30s));
  LibraryService service(*index, config_);
  auto found = service.Search(nlohmann::json{{"q", "moonlit"}});
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ((*found)["items"].size(), 1u);
  const auto& item = (*found)["items"][0];
  // Unlike the plain b.jpg id, this one carries the name after a slash, percent-escaped: the byte
  // 0xFF, which never occurs in UTF-8, as %FF and the percent sign as %25. The address takes the
  // same form.
  EXPECT_EQ(item["id"], "6553f100_/bad%FF%25name.png");
  EXPECT_EQ(item["dynamic_url"], "/images//bad%FF%25name.png");
  // The escaped id still leads back to the file and its details.
  auto details = service.GetDetails(item["id"].get<std::string>());
  ASSERT_TRUE(details) << details.error().text();
  EXPECT_EQ((*details)["prompt"], "moonlit bay");
}

// An index kept by an earlier version gains the newest-first index at open, and keeps its rows.
TEST_F(LibraryIndexTest, AnEarlierIndexIsUpgradedInPlace) {
  writePicture(file("kept.png"), 8, 8, details("harbour at night", "", "job-9"));
  {
    auto index = openIndex();
    index->start();
    ASSERT_TRUE(index->waitIdle(30s));
  }
  // Lists the indexes on library_files by name, leaving out those SQLite makes itself under
  // sqlite_ names.
  auto indexes = [&] {
    auto db = sqlite::Database::open(dir_.file("pictavo.db")).value();
    auto rows = db.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'library_files' "
                            "AND name NOT LIKE 'sqlite_%' ORDER BY name").value();
    std::vector<std::string> out;
    while (rows.step().value_or(false)) out.push_back(rows.columnText(0));
    return out;
  };
  {
    auto db = sqlite::Database::open(dir_.file("pictavo.db"));
    ASSERT_TRUE(db);
    // library_newest is replaced by library_by_time, an index of another name and columns, before
    // the next open.
    ASSERT_TRUE(db->exec("DROP INDEX library_newest; CREATE INDEX library_by_time ON library_files(folder, mtime_ns);"));
  }
  ASSERT_EQ(indexes(), (std::vector<std::string>{"library_by_time", "library_rating"}));
  takeReads();
  auto index = openIndex();
  index->start();
  ASSERT_TRUE(index->waitIdle(30s));
  // Open drops library_by_time, makes library_newest and keeps library_rating; nothing is read, so
  // the rows were kept.
  EXPECT_EQ(indexes(), (std::vector<std::string>{"library_newest", "library_rating"}));
  EXPECT_TRUE(takeReads().empty());
  auto found = index->search({.text = "harbour"});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(names(*found), std::vector<std::string>{"kept.png"});
}

// The application's index gives way to its start: the start-up pass runs in the idle class, and
// later work (a result saved) at background priority, which the idle class could not be left for.
TEST_F(LibraryIndexTest, OnlyTheStartUpPassWaitsForIdleProcessors) {
  writePicture(file("first.png"), 8, 8, std::nullopt);
  std::mutex mutex;
  std::map<std::string, int> policies;
  LibraryIndex::Options options;
  options.watch = false;
  options.startWhenIdle = true;
  // The reading thread's scheduling policy is noted per file, so the test sees which class each
  // read ran in.
  options.onRead = [&](const std::string& path) {
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    std::lock_guard lock(mutex);
    policies[std::filesystem::path(path).filename().string()] = policy;
  };
  // Opened without the fixture's helper: no event sink, and this test's own read hook.
  auto index = LibraryIndex::open(dir_.file("pictavo.db"), config_, options);
  ASSERT_TRUE(index->enabled()) << index->offReason();
  index->start();
  ASSERT_TRUE(index->waitIdle(30s));
  writePicture(file("later.png"), 8, 8, std::nullopt);
  // A file announced through resultSaved is read as later work, outside the start-up pass.
  index->resultSaved(file("later.png"));
  ASSERT_TRUE(index->waitIdle(30s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(policies["first.png"], SCHED_IDLE);
  EXPECT_EQ(policies["later.png"], SCHED_OTHER);
  auto found = index->search({});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->total, 2);
}

TEST_F(LibraryIndexTest, OffWhenTheDatabaseCannotBeOpened) {
  // The folder that should hold the database does not exist, so opening fails and the index stays
  // off; searches then return the reason instead of results.
  auto index = LibraryIndex::open(dir_.file("missing-folder/pictavo.db"), config_);
  EXPECT_FALSE(index->enabled());
  auto found = index->search({});
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().text().starts_with("library index is off: failed to open library index ")) << found.error().text();
}

// Waits (up to a deadline) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  // Polls every 20 ms for up to 20 s, and checks once more after the deadline, so a condition met
  // at the last moment still counts.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST_F(LibraryIndexTest, WatcherBringsFilesWrittenAndRemovedByOthers) {
  auto index = openIndex(true);
  index->start();
  ASSERT_TRUE(index->waitIdle(30s));
  writePicture(file("dropped.jpg"), 8, 8, details("a copied picture", "", ""));
  // With watch on, the file is found without any rescan call, though its details carry an empty
  // job id.
  ASSERT_TRUE(eventually([&] { return index->search({.text = "copied"})->total == 1; }));
  ASSERT_TRUE(eventually([&] {
    auto names = sink_.names();
    return std::find(names.begin(), names.end(), "library_changed") != names.end();
  }));
  // A removal made outside the index drops the row as well.
  std::filesystem::remove(file("dropped.jpg"));
  EXPECT_TRUE(eventually([&] { return index->search({.text = "copied"})->total == 0; }));
}

// The index works at background priority and falls behind a busy batch: a result the pipeline
// saved is still the program's own, however late the index takes in the watcher's word of it.
TEST_F(LibraryIndexTest, OwnResultsTakenInLateAreNotAnotherProgramsChange) {
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  // gate and open hold copied.png's read until the test lets it through; held tells the test that
  // read has begun.
  std::atomic<bool> held{false};
  auto index = openIndex(true, [&](LibraryIndex::Options& options) {
    // The 600 ms wait below runs three times past this 200 ms window, so result.png must still
    // count as the program's own after the window has passed.
    options.ownSaveWindow = 200ms;
    options.onRead = [&](const std::string& path) {
      if (std::filesystem::path(path).filename() != "copied.png") return;
      held = true;
      std::unique_lock lock(gate);
      opened.wait(lock, [&] { return open; });
    };
  });
  index->start();
  ASSERT_TRUE(index->waitIdle(30s));
  auto changes = [&] {
    auto names = sink_.names();
    return std::count(names.begin(), names.end(), "library_changed");
  };
  // Another program's file holds the index up while a result is saved and heard of.
  writePicture(file("copied.png"), 8, 8, std::nullopt);
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  writePicture(file("result.png"), 8, 8, std::nullopt);
  index->resultSaved(std::filesystem::absolute(file("result.png")).string());
  std::this_thread::sleep_for(600ms);  // the watcher has named it, and the window has passed
  {
    std::lock_guard lock(gate);
    open = true;
  }
  opened.notify_all();
  ASSERT_TRUE(index->waitIdle(30s));
  // Both files end up indexed: copied.png and result.png.
  EXPECT_EQ(index->search({})->total, 2);
  // A second change would be sent within a second of the first.
  std::this_thread::sleep_for(1500ms);
  // Only copied.png is another program's change, so there is one library_changed event; result.png
  // must not add a second.
  EXPECT_EQ(changes(), 1);
}

// What a listing says of each file: the fields that come from the file system.
std::vector<std::string> listingFacts(FileService& files) {
  // Each file becomes "id size WxH", in the order GetMedia returns, so two listings compare field
  // for field.
  auto listed = files.GetMedia();
  EXPECT_TRUE(listed) << listed.error().text();
  std::vector<std::string> out;
  for (const auto& f : listed.value_or(std::vector<MediaFile>{}))
    out.push_back(f.ID + " " + std::to_string(f.Size) + " " + std::to_string(f.Width) + "x" + std::to_string(f.Height));
  return out;
}

// Writes a picture into the file in place (the same inode), as an editor saving over it does.
void overwritePicture(const std::string& path, int width, int height) {
  // A different fill byte from writePicture's, so the bytes really change; truncating through
  // ofstream rewrites the same inode.
  auto image = Image::fromPixels(width, height, 3, std::string(static_cast<std::size_t>(width * height * 3), '\x20')).value();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << image.encodePNG().value();
}

TEST_F(LibraryIndexTest, WatchedFolderListsFromTheIndexExactlyAsTheFolderIs) {
  writePicture(file("a.png"), 16, 9, std::nullopt);
  writePicture(file("b.jpg"), 9, 16, std::nullopt);
  // Files changed through another name: the watcher of this folder hears nothing of it.
  std::string elsewhere = dir_.file("elsewhere");
  std::filesystem::create_directories(elsewhere);
  writePicture(elsewhere + "/target.png", 4, 4, std::nullopt);
  writePicture(elsewhere + "/twin.png", 5, 5, std::nullopt);
  // The links put files of the elsewhere folder into out, so writes made to them there raise no
  // events in out.
  std::filesystem::create_symlink(elsewhere + "/target.png", file("symlinked.png"));
  std::filesystem::create_hard_link(elsewhere + "/twin.png", file("hardlinked.png"));
  auto index = openIndex(true);
  index->start();
  ASSERT_TRUE(index->waitIdle(30s));
  const std::string folder = std::filesystem::absolute(out_).string();
  // Once the watcher runs, a.png is vouched for as current in this folder, and in no other folder.
  ASSERT_TRUE(eventually([&] { return index->view(folder)->find("a.png").current; }));
  EXPECT_FALSE(index->view(folder + "/elsewhere")->find("a.png").current);

  auto plain = NewFileService(config_);
  auto through = NewFileService(config_);
  // through answers from the index where it can, while plain reads the folder; their listings must
  // match.
  through->setKnownFiles(index.get());
  EXPECT_EQ(listingFacts(*through), listingFacts(*plain));

  // Right after each change, before the watcher has said anything, the listing already shows it.
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    // b.jpg changes width (10 to 14 across the rounds) and time, a new webp is added each round,
    // and a.png is removed in round 3.
    writePicture(file("b.jpg"), 9 + round, 16, std::nullopt);
    setModified(file("b.jpg"), 1'700'000'000 + round);
    writePicture(file("new" + std::to_string(round) + ".webp"), round, round, std::nullopt);
    if (round == 3) std::filesystem::remove(file("a.png"));
    // Compared at once, before the watcher's 50 ms coalescing could deliver anything.
    EXPECT_EQ(listingFacts(*through), listingFacts(*plain));
  }
  // Changes made through the links land outside the watched folder; the listing must still see
  // them.
  overwritePicture(elsewhere + "/target.png", 6, 7);
  overwritePicture(elsewhere + "/twin.png", 8, 9);
  std::this_thread::sleep_for(200ms);  // past the watcher's coalescing, had it heard anything
  EXPECT_EQ(listingFacts(*through), listingFacts(*plain));

  // Once taken in, the changed files are vouched for again.
  EXPECT_TRUE(eventually([&] {
    auto view = index->view(folder);
    return view->find("b.jpg").current && view->find("new5.webp").current;
  }));
  EXPECT_EQ(listingFacts(*through), listingFacts(*plain));
}

TEST_F(LibraryIndexTest, ResultsSavedAreIndexedAndFollowTheFolderSetting) {
  auto index = openIndex();
  index->start();
  ASSERT_TRUE(index->waitIdle(30s));
  writePicture(file("result.png"), 8, 8, details("fresh result", "", "job-5"));
  index->resultSaved(std::filesystem::absolute(file("result.png")).string());
  ASSERT_TRUE(index->waitIdle(30s));
  EXPECT_EQ(index->search({.text = "fresh"})->total, 1);

  // Another folder: its files are searched, the first folder's rows are left out.
  std::string other = dir_.file("other");
  std::filesystem::create_directories(other);
  writePicture(other + "/elsewhere.webp", 8, 8, details("fresh elsewhere", "", "job-6"));
  // Changing the output folder moves the index to other, with no call made to the index.
  ASSERT_TRUE(config_.SetOutputDirectory(other));
  EXPECT_TRUE(eventually([&] {
    auto found = index->search({.text = "fresh"});
    return found && names(*found) == std::vector<std::string>{"elsewhere.webp"};
  }));
  // A full page is counted: the other folder's match is not.
  auto page = index->search({.text = "fresh", .limit = 1});
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->total, 1);
}

TEST(FolderWatcher, SeesAFileWrittenAndRemoved) {
  TempDir dir;
  std::mutex mutex;
  std::vector<FolderChange> changes;
  // The listener gathers every change it is handed; a rescanEvery of 30 s keeps periodic rescans
  // out of the test's time.
  auto watcher = newFolderWatcher(
      [&](FolderChange change) {
        std::lock_guard lock(mutex);
        changes.push_back(std::move(change));
      },
      {.coalesce = 50ms, .rescanEvery = 30s});
  ASSERT_TRUE(watcher->watch(dir.path()));
  auto named = [&](const std::string& name) {
    // A change counts only if it names the file and comes for the watched folder itself.
    return eventually([&] {
      std::lock_guard lock(mutex);
      for (const auto& c : changes)
        if (std::find(c.names.begin(), c.names.end(), name) != c.names.end()) return c.folder == dir.path();
      return false;
    });
  };
  dir.write("new.png", "bytes");
  EXPECT_TRUE(named("new.png"));
  {
    // Cleared so the next check sees the removal, not the earlier write.
    std::lock_guard lock(mutex);
    changes.clear();
  }
  std::filesystem::remove(dir.file("new.png"));
  EXPECT_TRUE(named("new.png"));

  // A folder that cannot be watched is rescanned instead.
  auto missing = watcher->watch(dir.file("nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("failed to watch folder ")) << missing.error().text();
}

TEST(FolderWatcher, NamesWhatItHasNotYetHandedOver) {
  TempDir dir;
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> calls{0};
  // The listener holds each change until the test lets it go.
  auto watcher = newFolderWatcher(
      [&](FolderChange) {
        // The listener blocks inside the call, so each change stays handed over but unfinished
        // until release is set.
        ++calls;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
      },
      {.coalesce = 50ms, .rescanEvery = 30s});
  ASSERT_TRUE(watcher->watch(dir.path()));
  // A watched folder with nothing pending gives an empty list; a folder not watched gives nullopt.
  EXPECT_EQ(watcher->undelivered(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(watcher->undelivered(dir.file("other")), std::nullopt);
  dir.write("new.png", "bytes");
  // Seen (or waiting to be read) until handed over, and while the listener has it.
  auto pending = watcher->undelivered(dir.path());
  // The write may not have been read from the system yet, so nullopt is accepted alongside the
  // file's name.
  EXPECT_TRUE(!pending || *pending == std::vector<std::string>{"new.png"});
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  // Still named while the listener holds the change: a change counts as undelivered until the call
  // returns.
  EXPECT_EQ(watcher->undelivered(dir.path()), std::vector<std::string>{"new.png"});
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  EXPECT_TRUE(eventually([&] { return watcher->undelivered(dir.path()) == std::vector<std::string>{}; }));

  auto polled = newPollingFolderWatcher([](FolderChange) {}, {});
  ASSERT_TRUE(polled->watch(dir.path()));
  // A polling watcher answers nullopt even for its own folder.
  EXPECT_EQ(polled->undelivered(dir.path()), std::nullopt);
}

TEST(FolderWatcher, UnwatchableAndPolledFoldersAreRescanned) {
  for (bool polling : {false, true}) {
    SCOPED_TRACE(polling ? "polling" : "system");
    TempDir dir;
    std::atomic<int> rescans{0};
    FolderWatcher::Listener listener = [&](FolderChange change) {
      if (change.rescan) ++rescans;
    };
    FolderWatcher::Options options{.coalesce = 10ms, .rescanEvery = 50ms};
    // One pass uses the system watcher on a folder that does not exist, the other the polling
    // watcher on a real one; both must report rescans at least twice with a 50 ms rescan period.
    // The watch result is dropped because the first one fails.
    auto watcher = polling ? newPollingFolderWatcher(listener, options) : newFolderWatcher(listener, options);
    (void)watcher->watch(polling ? dir.path() : dir.file("nowhere"));
    EXPECT_TRUE(eventually([&] { return rescans >= 2; }));
  }
}

// Scans a folder where files made to stall or bloat a reader lie beside a good picture; exits 0
// when every file is indexed, the good one with its details and the others without.
int scanHostileFolder(const std::string& root) {
  // Return codes 2 to 7 tell the parent test which step failed.
  std::string out = root + "/out";
  std::filesystem::create_directories(out);
  // Each of the three formats gets the same stalling content from the helper.
  for (const char* name : {"stall.jpg", "stall.png", "stall.webp"})
    if (!writeFileAtomically(out + "/" + name, testing::stallingFile(), 0644)) return 2;
  auto png = Image::fromPixels(4, 4, 3, std::string(48, '\x60')).value().encodePNG().value();
  if (!writeFileAtomically(out + "/texts.png", testing::withCompressedTexts(png, 60, 8 * 1024 * 1024 - 1024), 0644)) return 2;
  writePicture(out + "/good.png", 16, 9, details("a lighthouse", "", "job-1"));
  testing::FolderConfig config(out);
  // Default options, with none of the fixture's hooks.
  LibraryIndex::Options options;
  auto index = LibraryIndex::open(root + "/pictavo.db", config, options);
  if (!index->enabled()) return 3;
  index->start();
  if (!index->waitIdle(60s)) return 4;
  auto all = index->search({});
  if (!all) return 5;
  std::set<std::string> withDetails, without;
  for (const auto& item : all->items) (item.details ? withDetails : without).insert(item.file.Filename);
  // Only good.png may carry details; every hostile file must still have a row, without them.
  if (withDetails != std::set<std::string>{"good.png"}) return 6;
  if (without != std::set<std::string>{"stall.jpg", "stall.png", "stall.webp", "texts.png"}) return 7;
  return 0;
}
// Registers scanHostileFolder under the role name that runChildRole starts it by below.
PICTAVO_CHILD_ROLE("scan-hostile-folder", scanHostileFolder);

TEST(LibraryIndexHostileFiles, EveryOtherFileIsStillIndexed) {
  TempDir dir;
  // In a child: a scan that never ends is stopped there, and its memory is its own.
  auto child = testing::runChildRole("scan-hostile-folder", dir.path(), std::chrono::seconds(180));
  ASSERT_TRUE(child.finished) << "the scan did not end";
  EXPECT_EQ(child.exitCode, 0);
  // 300 * 1024 KiB is 300 MiB of peak memory, plus what the sanitizer build adds.
  EXPECT_LT(child.peakKiB, 300 * 1024 + testing::kSanitizerOverheadKiB);
}

}  // namespace
}  // namespace pictavo
