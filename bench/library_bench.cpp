// The media library's index against its peers, measured in the same run, over a folder that
// scripts/make_library makes (PNG, JPEG, WebP and a few MP4, each with generation details):
// - a first index against reading every file whole, and against the listing (which reads each header);
// - a restart with nothing changed against a bare listing of the folder (readdir and stat);
// - a search keystroke (typical queries typed letter by letter) against the same searches as a LIKE
//   scan of the same table;
// - the listing as the page receives it, through the index, against the same listing looking at
//   every file and reading its header.
// Goals at 100,000 files: first index under 60 s, restart under 1 s, keystroke p95 under 50 ms,
// listing through the index under 300 ms.
//
// The default run uses 5,000 files; PICTAVO_BENCH_LIBRARY_FILES=100000 sets another count, and
// PICTAVO_BENCH_LIBRARY=<folder> uses a folder made beforehand by scripts/make_library.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backend/file_service.h"
#include "backend/library_index.h"
#include "backend/media_test_support.h"
#include "platform/process_tuning.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sqlite.h"

namespace {

using namespace pictavo;
using namespace std::chrono;

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The folder of results, made once per run unless one is given.
const std::string& libraryFolder() {
  static const std::string folder = [] {
    std::string given = envOr("PICTAVO_BENCH_LIBRARY", "");
    if (!given.empty()) return given;
    std::string made = tempDirectory() + "/pictavo-bench-library-" + std::to_string(::getpid());
    std::string count = envOr("PICTAVO_BENCH_LIBRARY_FILES", "5000");
    std::string command = std::string(PICTAVO_SOURCE_DIR) + "/scripts/make_library '" + made + "' --count " + count + " >/dev/null";
    if (std::system(command.c_str()) != 0) return std::string();
    // Removed when the run ends.
    static struct Remover {
      std::string path;
      ~Remover() { std::filesystem::remove_all(path); }
    } remover{made};
    return made;
  }();
  return folder;
}

// One database path for the run, emptied for each first index and removed when the run ends.
std::string freshDatabase() {
  static struct Database {
    std::string path = tempDirectory() + "/pictavo-bench-library-" + std::to_string(::getpid()) + ".db";
    void remove() const {
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    }
    ~Database() { remove(); }
  } database;
  database.remove();
  return database.path;
}

// The index's database as the first-index benchmark left it (or made here when that one did not run).
std::string gIndexed;
const std::string& indexedDatabase() {
  if (gIndexed.empty()) {
    std::string db = freshDatabase();
    testing::FolderConfig config(libraryFolder());
    auto index = LibraryIndex::open(db, config);
    index->start();
    index->waitIdle(minutes(10));
    gIndexed = db;
  }
  return gIndexed;
}

std::int64_t fileCount(const std::string& folder) {
  std::int64_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

void BM_LibraryFirstIndex(benchmark::State& state) {
  const std::string& folder = libraryFolder();
  if (folder.empty()) return state.SkipWithError("scripts/make_library failed");
  testing::FolderConfig config(folder);
  for (auto _ : state) {
    state.PauseTiming();
    std::string db = freshDatabase();
    state.ResumeTiming();
    auto index = LibraryIndex::open(db, config);
    if (!index->enabled()) return state.SkipWithError(index->offReason().c_str());
    index->start();
    if (!index->waitIdle(minutes(10))) return state.SkipWithError("the index did not finish");
    gIndexed = db;
  }
  state.SetItemsProcessed(state.iterations() * fileCount(folder));
}
BENCHMARK(BM_LibraryFirstIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Peer: every file opened and read whole, one after the other.
void BM_LibraryReadEveryFile(benchmark::State& state) {
  const std::string& folder = libraryFolder();
  if (folder.empty()) return state.SkipWithError("scripts/make_library failed");
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      while (::read(fd, buffer.data(), buffer.size()) > 0) {
      }
      ::close(fd);
    }
  }
  state.SetItemsProcessed(state.iterations() * fileCount(folder));
}
BENCHMARK(BM_LibraryReadEveryFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_LibraryRestartUnchanged(benchmark::State& state) {
  const std::string& folder = libraryFolder();
  const std::string& db = indexedDatabase();
  testing::FolderConfig config(folder);
  for (auto _ : state) {
    auto index = LibraryIndex::open(db, config);
    index->start();
    if (!index->waitIdle(minutes(1))) return state.SkipWithError("the index did not finish");
    if (index->status().total != 0) return state.SkipWithError("files were read again");
  }
}
BENCHMARK(BM_LibraryRestartUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

// Peer: the folder's names and stat, nothing else.
void BM_LibraryBareListing(benchmark::State& state) {
  const std::string& folder = libraryFolder();
  for (auto _ : state) {
    DIR* dir = ::opendir(folder.c_str());
    std::int64_t n = 0;
    while (dirent* entry = ::readdir(dir)) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0) ++n;
    }
    ::closedir(dir);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_LibraryBareListing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

// Typical searches, typed a letter at a time; each prefix is one keystroke's search.
std::vector<std::string> keystrokes() {
  std::vector<std::string> typed;
  for (std::string query : {"lighthouse", "harbour at dusk", "fox in winter", "\"oil painting\"", "café", "robot 42",
                            "cathedral rain", "jelly", "owl under the stars", "job"}) {
    for (std::size_t n = 1; n <= query.size(); ++n) {
      std::string prefix = query.substr(0, n);
      // An unclosed quote is refused; the page waits for the closing one.
      if (std::count(prefix.begin(), prefix.end(), '"') % 2 == 1) continue;
      typed.push_back(prefix);
    }
  }
  return typed;
}

void reportPercentiles(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["max_ms"] = ms.back();
  state.counters["keystrokes"] = static_cast<double>(ms.size());
}

void BM_LibrarySearchKeystroke(benchmark::State& state) {
  const std::string& folder = libraryFolder();
  const std::string& db = indexedDatabase();
  testing::FolderConfig config(folder);
  auto index = LibraryIndex::open(db, config);
  auto typed = keystrokes();
  std::vector<double> ms;
  for (auto _ : state) {
    for (const auto& text : typed) {
      auto start = steady_clock::now();
      auto page = index->search({.text = text});
      ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
      if (!page) return state.SkipWithError(page.error().text().c_str());
      benchmark::DoNotOptimize(page->total);
    }
  }
  reportPercentiles(state, std::move(ms));
}
BENCHMARK(BM_LibrarySearchKeystroke)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Peer: the same keystrokes as a LIKE scan of the prompts and names (every word a substring), with
// the same page of 200 newest and the same count.
void BM_LibrarySearchLikeScan(benchmark::State& state) {
  const std::string& db = indexedDatabase();
  auto conn = sqlite::Database::open(db);
  if (!conn) return state.SkipWithError(conn.error().text().c_str());
  auto page = conn->prepare(
      "SELECT name, size, mtime_ns, width, height, prompt FROM library_files WHERE (prompt || ' ' || negative_prompt || ' ' || name) "
      "LIKE ?1 ORDER BY mtime_ns DESC LIMIT 200");
  auto count = conn->prepare("SELECT count(*) FROM library_files WHERE (prompt || ' ' || negative_prompt || ' ' || name) LIKE ?1");
  if (!page || !count) return state.SkipWithError("cannot prepare the peer's statements");
  auto typed = keystrokes();
  std::vector<double> ms;
  for (auto _ : state) {
    for (auto text : typed) {
      std::erase(text, '"');
      std::string pattern = "%";
      for (char c : text) pattern += c == ' ' ? '%' : c;
      pattern += "%";
      auto start = steady_clock::now();
      (void)page->bindAll(pattern);
      for (auto row = page->step(); row && *row; row = page->step()) benchmark::DoNotOptimize(page->columnInt(1));
      (void)count->bindAll(pattern);
      if (auto row = count->step(); row && *row) benchmark::DoNotOptimize(count->columnInt(0));
      (void)count->reset();
      ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    }
  }
  reportPercentiles(state, std::move(ms));
}
BENCHMARK(BM_LibrarySearchLikeScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

namespace {

// The listing the grid asks for, as the page receives it (the JSON text of every file's record):
// through the index, which watches the folder and vouches for the files it has taken in (range
// 1), or looking at every file and reading its header as without the index (range 0, the peer).
void BM_LibraryListing(benchmark::State& state) {
  keepFreedMemoryForReuse();  // as the program does at start
  const std::string& folder = libraryFolder();
  const std::string& db = indexedDatabase();
  testing::FolderConfig config(folder);
  auto index = LibraryIndex::open(db, config);
  auto files = NewFileService(config);
  if (state.range(0) == 1) {
    index->start();
    index->waitIdle(minutes(10));
    // The watcher is following the folder once the index vouches for a file it holds.
    std::string absolute = absolutePath(folder).value();
    std::string any = std::filesystem::directory_iterator(folder)->path().filename().string();
    for (auto until = steady_clock::now() + seconds(30); steady_clock::now() < until && !index->view(absolute)->find(any).current;)
      std::this_thread::sleep_for(milliseconds(20));
    if (!index->view(absolute)->find(any).current) return state.SkipWithError("the index does not vouch for the folder");
    files->setKnownFiles(index.get());
  }
  for (auto _ : state) {
    auto listed = files->GetMediaWithDynamicURLsJSON();
    if (!listed) return state.SkipWithError(listed.error().text().c_str());
    benchmark::DoNotOptimize(listed->text.size());
  }
  state.SetItemsProcessed(state.iterations() * fileCount(folder));
}
BENCHMARK(BM_LibraryListing)->ArgName("through_index")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

}  // namespace
