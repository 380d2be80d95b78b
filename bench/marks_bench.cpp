// Ratings and flags against their peers, measured in the same run:
// - rating 500 selected results through LibraryService.SetRating, as the page asks (each file's
//   XMP rewritten, the file replaced, the index told), against copying the same 500 files (the
//   bytes every rewrite must at least read and write);
// - at 100,000 indexed files, the searches a rating filter makes (minimum rating, flag, sort by
//   rating: the first page of 200 with its total), against the same pages with no filter.
// Goals: 500 files rated under 2 s; filter p95 under 50 ms.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backend/file_marks.h"
#include "backend/generation_details.h"
#include "backend/library_index.h"
#include "backend/library_service.h"
#include "backend/media_test_support.h"
#include "platform/files.h"
#include "platform/image.h"
#include "platform/paths.h"
#include "platform/sqlite.h"

namespace {

using namespace pictavo;
using namespace std::chrono;

constexpr int kRatedFiles = 500;
constexpr int kIndexedFiles = 100000;

// A folder removed when the benchmark that made it ends.
struct Folder {
  std::string path = tempDirectory() + "/pictavo-bench-marks-" + std::to_string(::getpid());
  Folder() { std::filesystem::create_directories(path + "/out"); }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string out() const { return path + "/out"; }
};

// A result as the pipelines save one: a 1024x576 picture of noise (about 1.7 MB as PNG, which
// does not compress it) with its generation details.
std::string resultPicture() {
  std::mt19937 random(7);
  std::string pixels(1024 * 576 * 3, '\0');
  for (char& c : pixels) c = static_cast<char>(random() & 0xff);
  auto png = Image::fromPixels(1024, 576, 3, pixels).value().encodePNG().value();
  GenerationDetails details;
  details.prompt = "a lighthouse at dusk, oil painting";
  details.provider = "imagen";
  details.seed = 42;
  return withGenerationDetails(png, "result.png", details).value();
}

void reportPercentiles(benchmark::State& state, std::vector<double> ms, const char* what) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["max_ms"] = ms.back();
  state.counters[what] = static_cast<double>(ms.size());
}

void BM_MarksRate500(benchmark::State& state) {
  Folder folder;
  std::string picture = resultPicture();
  for (int i = 0; i < kRatedFiles; ++i)
    (void)writeFileAtomically(folder.out() + "/result_" + std::to_string(i) + ".png", picture, 0644);
  testing::FolderConfig config(folder.out());
  auto index = LibraryIndex::open(folder.path + "/pictavo.db", config);
  index->start();
  index->waitIdle(minutes(5));
  LibraryService service(*index, config);
  std::vector<std::string> ids;
  auto listed = index->search({.limit = kRatedFiles});
  if (!listed) return state.SkipWithError(listed.error().text().c_str());
  for (const auto& item : listed->items) ids.push_back(item.file.ID);
  if (ids.size() != kRatedFiles) return state.SkipWithError("the files were not indexed");
  std::int64_t rating = 0;
  for (auto _ : state) {
    rating = rating % 5 + 1;  // a new rating each time, so that every file is written
    auto answer = service.SetRating(ids, rating);
    if (!answer || (*answer)["success_count"] != kRatedFiles) {
      std::string why = answer ? (*answer)["results"][0].dump() : answer.error().text();
      return state.SkipWithError(("a file was not rated: " + why).c_str());
    }
  }
  state.counters["files"] = kRatedFiles;
  state.counters["file_MB"] = static_cast<double>(picture.size()) / 1e6;
}
BENCHMARK(BM_MarksRate500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Peer: the same 500 files copied, each read whole and written to a new file, as a rewrite must.
void BM_MarksCopy500(benchmark::State& state) {
  Folder folder;
  std::string picture = resultPicture();
  for (int i = 0; i < kRatedFiles; ++i)
    (void)writeFileAtomically(folder.out() + "/result_" + std::to_string(i) + ".png", picture, 0644);
  for (auto _ : state) {
    for (int i = 0; i < kRatedFiles; ++i) {
      std::string path = folder.out() + "/result_" + std::to_string(i) + ".png";
      auto bytes = readFile(path);
      if (!bytes || !writeFileAtomically(path, *bytes, 0644, Durability::Replaced)) return state.SkipWithError("copy failed");
    }
  }
  state.counters["files"] = kRatedFiles;
}
BENCHMARK(BM_MarksCopy500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// An index of 100,000 rows (ratings 0-5 and flags spread as a culled batch might have them),
// written straight into its tables: the searches read only the tables.
struct FilledIndex {
  Folder folder;
  testing::FolderConfig config{folder.out()};
  std::unique_ptr<LibraryIndex> index;
  FilledIndex() {
    std::string db = folder.path + "/pictavo.db";
    index = LibraryIndex::open(db, config);
    auto conn = sqlite::Database::open(db).value();
    std::string where = absolutePath(folder.out()).value();
    auto tx = conn.begin().value();
    auto insert = conn.prepare(
                          "INSERT INTO library_files (folder, name, size, mtime_ns, kind, width, height, has_details, prompt, "
                          "negative_prompt, provider, aspect_ratio, task_index, job_id, source_file, created_at, raw, rating, flag) "
                          "VALUES (?1, ?2, 1000, ?3, 'image', 1024, 576, 1, ?4, '', 'imagen', '16:9', 0, 'job', '', '', '', ?5, ?6)")
                      .value();
    std::mt19937 random(11);
    for (int i = 0; i < kIndexedFiles; ++i) {
      // Most results unrated; a few of each rating; one in ten rejected, one in twenty picked.
      int roll = static_cast<int>(random() % 100);
      int rating = roll < 60 ? 0 : 1 + roll % 5;
      const char* flag = roll % 10 == 0 ? "reject" : roll % 20 == 1 ? "pick" : "none";
      if (std::string(flag) == "reject") rating = 0;
      (void)insert.bindAll(where, "result_" + std::to_string(i) + ".png", std::int64_t{1'790'000'000'000'000'000} + i * 1'000'000'000LL,
                           "a prompt number " + std::to_string(i % 2000), std::int64_t{rating}, std::string(flag));
      (void)insert.run();
    }
    (void)tx.commit();
  }
};

std::vector<LibraryQuery> ratingQueries() {
  std::vector<LibraryQuery> queries;
  for (std::int64_t r = 1; r <= 5; ++r) {
    queries.push_back({.minRating = r});
    queries.push_back({.sort = "rating", .minRating = r});
  }
  for (const char* flag : {"pick", "reject", "none"}) {
    queries.push_back({.flag = flag});
    queries.push_back({.sort = "rating", .flag = flag});
  }
  queries.push_back({.sort = "rating"});
  queries.push_back({.minRating = 3, .flag = "pick"});
  return queries;
}

void runQueries(benchmark::State& state, const std::vector<LibraryQuery>& queries) {
  static FilledIndex filled;
  std::vector<double> ms;
  for (auto _ : state) {
    for (const LibraryQuery& q : queries) {
      auto start = steady_clock::now();
      auto page = filled.index->search(q);
      ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
      if (!page) return state.SkipWithError(page.error().text().c_str());
      benchmark::DoNotOptimize(page->total);
    }
  }
  reportPercentiles(state, std::move(ms), "searches");
}

void BM_MarksFilter100k(benchmark::State& state) { runQueries(state, ratingQueries()); }
BENCHMARK(BM_MarksFilter100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Peer: the first page of the newest and of the oldest, with their totals, over the same rows.
void BM_MarksUnfiltered100k(benchmark::State& state) {
  runQueries(state, {LibraryQuery{}, LibraryQuery{.sort = "oldest"}, LibraryQuery{.sort = "name"}});
}
BENCHMARK(BM_MarksUnfiltered100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
