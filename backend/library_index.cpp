#include "backend/library_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>
#include <unordered_set>
#include <nlohmann/json.hpp>

#include "backend/config_provider.h"
#include "backend/file_service.h"
#include "backend/file_marks.h"
#include "backend/generation_details.h"
#include "backend/mp4_reader.h"
#include "platform/process_tuning.h"
#include "platform/event_sink.h"
#include "platform/image_header.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sqlite.h"

#ifdef __APPLE__
#define st_mtim st_mtimespec
#endif

namespace pictavo {
namespace {

using namespace std::chrono;

// The library's own schema version, kept apart from the journal's (which owns PRAGMA user_version).
// The tables are a cache of the folder: any other version is dropped and built again.
constexpr std::int64_t kLibrarySchema = 2;

constexpr const char* kDropTables = R"sql(
DROP TRIGGER IF EXISTS library_files_ai;
DROP TRIGGER IF EXISTS library_files_ad;
DROP TRIGGER IF EXISTS library_files_au;
DROP TABLE IF EXISTS library_text;
DROP TABLE IF EXISTS library_files;
DROP TABLE IF EXISTS library_schema;
)sql";

constexpr const char* kCreateTables = R"sql(
CREATE TABLE library_schema (version INTEGER NOT NULL);
CREATE TABLE library_files (
  id INTEGER PRIMARY KEY,
  folder TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  kind TEXT NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  created_ns INTEGER,
  has_details INTEGER NOT NULL,
  prompt TEXT NOT NULL,
  negative_prompt TEXT NOT NULL,
  provider TEXT NOT NULL,
  seed INTEGER,
  aspect_ratio TEXT NOT NULL,
  task_index INTEGER NOT NULL,
  job_id TEXT NOT NULL,
  source_file TEXT NOT NULL,
  created_at TEXT NOT NULL,
  raw TEXT NOT NULL,
  -- What the file's XMP says: 0-5, and 'none', 'pick' or 'reject'.
  rating INTEGER NOT NULL DEFAULT 0,
  flag TEXT NOT NULL DEFAULT 'none',
  UNIQUE (folder, name)
);
-- In the default order (newest first, then by name), so a page of it is read straight off the index
-- however many files share a time; with the marks, which filters then test without reading rows.
CREATE INDEX library_newest ON library_files(folder, mtime_ns DESC, name, rating, flag);
-- The same for the best rated first.
CREATE INDEX library_rating ON library_files(folder, rating DESC, mtime_ns DESC, name, flag);
-- Words, with accents and case folded away; prefixes of up to three characters have their own
-- entries, so the first keystrokes of a word are answered from the index.
CREATE VIRTUAL TABLE library_text USING fts5(prompt, negative_prompt, name, content='library_files',
  content_rowid='id', tokenize='unicode61 remove_diacritics 2', prefix='1 2 3');
CREATE TRIGGER library_files_ai AFTER INSERT ON library_files BEGIN
  INSERT INTO library_text(rowid, prompt, negative_prompt, name) VALUES (new.id, new.prompt, new.negative_prompt, new.name);
END;
CREATE TRIGGER library_files_ad AFTER DELETE ON library_files BEGIN
  INSERT INTO library_text(library_text, rowid, prompt, negative_prompt, name)
    VALUES ('delete', old.id, old.prompt, old.negative_prompt, old.name);
END;
CREATE TRIGGER library_files_au AFTER UPDATE ON library_files BEGIN
  INSERT INTO library_text(library_text, rowid, prompt, negative_prompt, name)
    VALUES ('delete', old.id, old.prompt, old.negative_prompt, old.name);
  INSERT INTO library_text(rowid, prompt, negative_prompt, name) VALUES (new.id, new.prompt, new.negative_prompt, new.name);
END;
)sql";

constexpr const char* kUpsert = R"sql(
INSERT INTO library_files (folder, name, size, mtime_ns, kind, width, height, created_ns, has_details, prompt,
  negative_prompt, provider, seed, aspect_ratio, task_index, job_id, source_file, created_at, raw, rating, flag)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)
ON CONFLICT (folder, name) DO UPDATE SET size = excluded.size, mtime_ns = excluded.mtime_ns, kind = excluded.kind,
  width = excluded.width, height = excluded.height, created_ns = excluded.created_ns,
  has_details = excluded.has_details, prompt = excluded.prompt, negative_prompt = excluded.negative_prompt,
  provider = excluded.provider, seed = excluded.seed, aspect_ratio = excluded.aspect_ratio,
  task_index = excluded.task_index, job_id = excluded.job_id, source_file = excluded.source_file,
  created_at = excluded.created_at, raw = excluded.raw, rating = excluded.rating, flag = excluded.flag
)sql";

constexpr const char* kSetMarks = "UPDATE library_files SET rating = ?3, flag = ?4 WHERE folder = ?1 AND name = ?2";

constexpr const char* kRemove = "DELETE FROM library_files WHERE folder = ?1 AND name = ?2";

constexpr const char* kColumns =
    "f.folder, f.name, f.size, f.mtime_ns, f.kind, f.width, f.height, f.has_details, f.prompt, f.negative_prompt, "
    "f.provider, f.seed, f.aspect_ratio, f.task_index, f.job_id, f.source_file, f.created_at, f.rating, f.flag";

// Every filter is a bound value; an empty one lets every row through.
constexpr const char* kFilters = R"sql(
  f.folder = ?2
  AND (?3 = '' OR f.kind = ?3)
  AND (?4 = '' OR (?4 = 'landscape' AND f.width > f.height) OR (?4 = 'portrait' AND f.height > f.width)
       OR (?4 = 'square' AND f.width = f.height AND f.width > 0))
  AND (?5 IS NULL OR f.mtime_ns >= ?5)
  AND (?6 IS NULL OR f.mtime_ns < ?6)
  AND (?7 = '' OR f.job_id = ?7)
  AND (?8 IS NULL OR f.rating >= ?8)
  AND (?9 = '' OR f.flag = ?9)
)sql";

std::int64_t nanosOf(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::int64_t floorSeconds(std::int64_t nanos) {
  std::int64_t s = nanos / 1'000'000'000;
  return (nanos % 1'000'000'000 < 0) ? s - 1 : s;
}

bool isWordByte(unsigned char c) { return std::isalnum(c) != 0 || c >= 0x80; }

// Local midnight starting `date` ("YYYY-MM-DD") plus `days`, in Unix nanoseconds.
Result<std::int64_t> localMidnight(const std::string& date, int days) {
  bool shaped = date.size() == 10 && date[4] == '-' && date[7] == '-';
  for (std::size_t i = 0; shaped && i < date.size(); ++i)
    if (i != 4 && i != 7 && !std::isdigit(static_cast<unsigned char>(date[i]))) shaped = false;
  if (!shaped) return errorf("%sbad date \"%s\" (want YYYY-MM-DD)", kInvalidSearch, date);
  std::tm tm{};
  tm.tm_year = std::stoi(date.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(date.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(date.substr(8, 2));
  tm.tm_isdst = -1;
  std::tm check = tm;
  if (std::mktime(&check) == -1 || check.tm_mon != tm.tm_mon || check.tm_mday != tm.tm_mday)
    return errorf("%sbad date \"%s\" (no such day)", kInvalidSearch, date);
  tm.tm_mday += days;
  std::time_t t = std::mktime(&tm);
  // Days beyond what 64-bit nanoseconds hold (before 1678, after 2262) bound nothing that a file's
  // time can be: they become the first or last representable instant.
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(t), std::int64_t{1'000'000'000}, &nanos))
    return t < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return nanos;
}

std::string extOf(const std::string& name) { return toLower(extensionOf(name)); }

// About the bytes of JSON that a record of a search answer takes: its texts (the name appears in
// the id, the name, the path and the address) and room for the members' names and numbers.
std::size_t answerBytesOf(const LibraryItem& item) {
  constexpr std::size_t kFixed = 512;
  const MediaFile& f = item.file;
  std::size_t bytes = kFixed + f.ID.size() + 2 * f.Filename.size() + f.Path.size();
  if (item.details) {
    const LibraryDetails& d = *item.details;
    bytes += d.prompt.size() + d.negativePrompt.size() + d.provider.size() + d.aspectRatio.size() + d.jobId.size() +
             d.sourceFile.size() + d.createdAt.size();
  }
  return bytes;
}

}  // namespace

Result<std::string> libraryMatchExpression(std::string_view text) {
  std::string expression;
  auto add = [&](std::string_view term, bool prefix) {
    // A term with no letter or digit makes no token: FTS5 would find nothing for it.
    if (std::none_of(term.begin(), term.end(), [](char c) { return isWordByte(static_cast<unsigned char>(c)); })) return;
    if (!expression.empty()) expression += ' ';
    expression += '"';
    for (char c : term) expression += c == '"' ? std::string("\"\"") : std::string(1, c);
    expression += '"';
    if (prefix) expression += '*';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '"') {
      std::size_t end = text.find('"', i + 1);
      if (end == std::string_view::npos) return fail(std::string(kInvalidSearch) + "unclosed quote in the search text");
      add(text.substr(i + 1, end - i - 1), false);
      i = end + 1;
    } else {
      std::size_t end = i;
      while (end < text.size() && text[end] != '"' && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' &&
             text[end] != '\r')
        ++end;
      add(text.substr(i, end - i), true);
      i = end;
    }
  }
  return expression;
}

// ---- rows ----------------------------------------------------------------------------------------

struct LibraryIndex::Row {
  std::string name;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::string kind;
  std::int64_t width = 0, height = 0;
  std::optional<std::int64_t> created;
  bool hasDetails = false;
  LibraryDetails details;
  std::string raw;
  FileMarks marks;
  bool linked = false;
};

struct LibraryIndex::Writer {
  sqlite::Database db;
  sqlite::Statement upsert, remove;
};

namespace {

// The tables made anew in one transaction, once `clear` (SQL) has taken the old ones away.
Status createTablesAfter(sqlite::Database& db, const char* clear) {
  PICTAVO_TRY_ASSIGN(auto tx, db.begin());
  PICTAVO_TRY(db.exec(clear));
  PICTAVO_TRY(db.exec(kCreateTables));
  PICTAVO_TRY_ASSIGN(auto version, db.prepare("INSERT INTO library_schema (version) VALUES (?1)"));
  PICTAVO_TRY(version.bindAll(kLibrarySchema));
  PICTAVO_TRY(version.run());
  return tx.commit();
}

Status createTables(sqlite::Database& db) { return createTablesAfter(db, kDropTables); }

// Tables too damaged to be dropped are struck from the schema instead; the pages they held stay
// unused in the file. Only the library's own entries go.
constexpr const char* kForgetTables = R"sql(
PRAGMA writable_schema=ON;
DELETE FROM sqlite_master WHERE tbl_name IN ('library_schema', 'library_files', 'library_text')
  OR tbl_name GLOB 'library_text_*';
PRAGMA writable_schema=RESET;
)sql";

bool isDamaged(const sqlite::Database& db) { return db.lastFault() == sqlite::Fault::Corrupt; }

// The tables made again, empty, whatever state they are in: a cache of the folder is never worth
// keeping the index off for.
Status remakeTables(sqlite::Database& db) {
  auto made = createTables(db);
  if (made || !isDamaged(db)) return made;
  // In one transaction with their successors, so no other connection sees the schema without them.
  return createTablesAfter(db, kForgetTables);
}

// Indexes that earlier versions of the same tables lack, made once.
constexpr const char* kUpgradeIndexes = R"sql(
CREATE INDEX IF NOT EXISTS library_newest ON library_files(folder, mtime_ns DESC, name, rating, flag);
DROP INDEX IF EXISTS library_by_time;
)sql";

// The tables as this program makes them, readable to the end of the file list.
Status checkTables(sqlite::Database& db) {
  PICTAVO_TRY_ASSIGN(auto version, db.prepare("SELECT version FROM library_schema"));
  PICTAVO_TRY_ASSIGN(bool row, version.step());
  if (!row || version.columnInt(0) != kLibrarySchema) return fail("library schema version differs");
  PICTAVO_TRY_ASSIGN(auto count, db.prepare("SELECT count(*) FROM library_text"));
  PICTAVO_TRY(count.step());
  return ok();
}

}  // namespace

LibraryIndex::LibraryIndex(ConfigProvider& config, Options options) : config_(config), options_(std::move(options)) {}

LibraryIndex::~LibraryIndex() {
  if (thread_.joinable()) {
    thread_.request_stop();
    workChanged_.notify_all();
    thread_.join();
  }
  watcher_.reset();
}

std::unique_ptr<LibraryIndex> LibraryIndex::off(ConfigProvider& config, std::string why) {
  std::unique_ptr<LibraryIndex> index(new LibraryIndex(config, Options{}));
  index->offReason_ = std::move(why);
  return index;
}

std::unique_ptr<LibraryIndex> LibraryIndex::open(const std::string& databasePath, ConfigProvider& config, Options options) {
  std::unique_ptr<LibraryIndex> index(new LibraryIndex(config, std::move(options)));
  const auto deadline = steady_clock::now() + index->options_.busyWait;
  Status opened = ok();
  for (;;) {
    sqlite::Fault fault = sqlite::Fault::None;
    opened = index->openTables(databasePath, fault);
    if (opened || fault != sqlite::Fault::Busy) break;
    index->writer_.reset();
    index->reader_.reset();
    // Another process holds the database: it is waited out, never taken for damage.
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds(0)) break;
    std::this_thread::sleep_for(std::min(left, milliseconds(100)));
  }
  if (!opened) {
    index->writer_.reset();
    index->reader_.reset();
    index->offReason_ = format("failed to open library index %s: %v", databasePath, opened.error());
    logPrintf("library index off: %v", index->offReason_);
  }
  return index;
}

Status LibraryIndex::openTables(const std::string& databasePath, sqlite::Fault& fault) {
  const sqlite::Database::Options connection{.busyTimeout = options_.busyTimeout};
  // Gives up on a busy database, for the caller to try again; anything else is made again.
  auto busy = [&](sqlite::Database& db) {
    fault = db.lastFault();
    return fault == sqlite::Fault::Busy;
  };
  auto db = sqlite::Database::open(databasePath, connection, &fault);
  if (!db) return std::unexpected(db.error());
  // A cache of the folder: a power cut may lose the last commits, which the next scan redoes.
  if (auto set = db->exec("PRAGMA synchronous=NORMAL"); !set) {
    fault = db->lastFault();
    return set;
  }
  if (auto checked = checkTables(*db); !checked) {
    if (busy(*db)) return checked;
    // Missing (a first start), from another version, or damaged: made again from the folder.
    if (isDamaged(*db)) logPrintf("library index: %v; the index is made again", checked.error());
    if (auto made = remakeTables(*db); !made) {
      fault = db->lastFault();
      return made;
    }
  } else if (auto upgraded = db->exec(kUpgradeIndexes); !upgraded) {
    if (busy(*db)) return upgraded;
    logPrintf("library index: %v; the index is made again", upgraded.error());
    if (auto made = remakeTables(*db); !made) {
      fault = db->lastFault();
      return made;
    }
  }
  auto statements = [&]() -> Status {
    PICTAVO_TRY_ASSIGN(auto upsert, db->prepare(kUpsert));
    PICTAVO_TRY_ASSIGN(auto remove, db->prepare(kRemove));
    writer_ = std::make_unique<Writer>(Writer{std::move(*db), std::move(upsert), std::move(remove)});
    return ok();
  };
  if (auto made = statements(); !made) {
    if (busy(*db)) return made;
    logPrintf("library index: %v; the index is made again", made.error());
    if (auto remade = remakeTables(*db); !remade) {
      fault = db->lastFault();
      return remade;
    }
    if (auto again = statements(); !again) {
      fault = db->lastFault();
      return again;
    }
  }
  auto reader = sqlite::Database::open(databasePath, connection, &fault);
  if (!reader) return std::unexpected(reader.error());
  reader_ = std::make_unique<sqlite::Database>(std::move(*reader));
  fault = sqlite::Fault::None;
  return ok();
}

std::string LibraryIndex::currentFolder() {
  std::string dir = config_.GetOutputDirectory();
  auto absolute = absolutePath(dir);
  std::string folder = absolute ? *absolute : dir;
  return folder == "/" ? "" : folder;
}

void LibraryIndex::start() {
  if (!enabled() || thread_.joinable()) return;
  std::unique_ptr<FolderWatcher> watcher;
  if (options_.watch)
    watcher = newFolderWatcher([this](FolderChange change) { onFolderChange(std::move(change)); }, options_.watcher);
  {
    std::lock_guard lock(workMutex_);
    work_.scanAll = true;
    ++asked_;
    watcher_ = std::move(watcher);
  }
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void LibraryIndex::rescan() {
  if (!enabled()) return;
  {
    std::lock_guard lock(workMutex_);
    work_.scanAll = true;
    ++asked_;
  }
  workChanged_.notify_all();
}

void LibraryIndex::resultSaved(const std::string& path) {
  if (!enabled()) return;
  {
    std::lock_guard lock(workMutex_);
    work_.saved.insert(path);
    recentlySaved_[path] = steady_clock::now();
    ++asked_;
  }
  workChanged_.notify_all();
}

Status LibraryIndex::marksWritten(const std::vector<std::pair<std::string, FileMarks>>& written) {
  if (!enabled() || written.empty()) return ok();
  std::string folder = currentFolder();
  // On the reader's connection, as the writer's belongs to the index's thread, which may be deep
  // in a scan; in one transaction, however many files were marked.
  {
    std::lock_guard lock(marksMutex_);
    ++marksWrites_;
    for (const auto& [name, marks] : written) markedAt_[folder + "/" + name] = marksWrites_;
  }
  Status recorded = [&]() -> Status {
    std::lock_guard lock(readerMutex_);
    PICTAVO_TRY_ASSIGN(auto tx, reader_->begin());
    PICTAVO_TRY_ASSIGN(auto set, reader_->prepare(kSetMarks));
    for (const auto& [name, marks] : written) {
      PICTAVO_TRY(set.bindAll(folder, name, std::int64_t{marks.rating}, std::string(flagName(marks.flag))));
      PICTAVO_TRY(set.run());
    }
    return tx.commit();
  }();
  {
    // Read again by the index's thread whether or not the rows took them.
    std::lock_guard lock(workMutex_);
    auto now = steady_clock::now();
    for (const auto& [name, marks] : written) {
      work_.marked.insert(name);
      recentlySaved_[folder + "/" + name] = now;
    }
    ++asked_;
  }
  workChanged_.notify_all();
  if (!recorded) return errorf("failed to record marks: %v", recorded.error());
  return ok();
}

void LibraryIndex::onFolderChange(FolderChange change) {
  {
    std::lock_guard lock(workMutex_);
    if (change.rescan) {
      work_.scanAll = true;
    } else {
      if (work_.folder != change.folder) work_.names.clear();
      if (work_.names.empty()) work_.namesSince = steady_clock::now();
      work_.folder = change.folder;
      work_.names.insert(change.names.begin(), change.names.end());
    }
    work_.external = true;
    ++asked_;
  }
  workChanged_.notify_all();
}

bool LibraryIndex::waitIdle(std::chrono::milliseconds limit) {
  if (!enabled()) return true;
  std::unique_lock lock(workMutex_);
  std::uint64_t target = asked_;
  return idle_.wait_for(lock, limit, [&] { return finished_ >= target; });
}

void LibraryIndex::followFolder(const std::string& folder) {
  folder_ = folder;
  FolderWatcher* watcher = nullptr;
  {
    std::lock_guard lock(workMutex_);
    followed_ = folder;
    watcher = watcher_.get();
  }
  if (watcher != nullptr) {
    if (auto watching = watcher->watch(folder.empty() ? "/" : folder); !watching)
      logPrintf("library index: %v; the folder is rescanned every %d seconds", watching.error(),
                duration_cast<seconds>(options_.watcher.rescanEvery).count());
  }
}

void LibraryIndex::loadKnown(std::stop_token stop) {
  auto& w = *writer_;
  std::unordered_map<std::string, Folder> known;
  auto load = [&]() -> Status {
    known.clear();
    PICTAVO_TRY_ASSIGN(auto all, w.db.prepare("SELECT folder, name, size, mtime_ns, width, height FROM library_files"));
    for (;;) {
      PICTAVO_TRY_ASSIGN(bool row, all.step());
      if (!row) break;
      known[all.columnText(0)][all.columnText(1)] = Known{all.columnInt(2), all.columnInt(3), all.columnInt(4), all.columnInt(5)};
    }
    return ok();
  };
  const auto deadline = steady_clock::now() + options_.busyWait;
  Status loaded = load();
  // Another process holding the database is waited out: the rows are all still there.
  while (!loaded && w.db.lastFault() == sqlite::Fault::Busy && !stop.stop_requested() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
    loaded = load();
  }
  if (!loaded) {
    known.clear();
    if (w.db.lastFault() == sqlite::Fault::Busy) {
      // Still busy: every file is looked at by the scan, and the rows are kept.
      logPrintf("library index: %v; every file is looked at again", loaded.error());
    } else {
      // Unreadable rows: the tables are made again, and the scan fills them from the folder.
      logPrintf("library index: %v; the index is made again", loaded.error());
      repairTables();
    }
  }
  std::unique_lock lock(knownMutex_);
  known_ = std::move(known);
  loaded_ = true;
}

void LibraryIndex::repairTables() {
  auto& w = *writer_;
  auto remade = [&]() -> Status {
    PICTAVO_TRY(remakeTables(w.db));
    PICTAVO_TRY_ASSIGN(w.upsert, w.db.prepare(kUpsert));
    PICTAVO_TRY_ASSIGN(w.remove, w.db.prepare(kRemove));
    return ok();
  }();
  if (!remade) logPrintf("library index: failed to make the index again: %v", remade.error());
  {
    std::unique_lock lock(knownMutex_);
    known_.clear();
  }
  {
    // Nothing is vouched for until a scan has filled the tables again.
    std::lock_guard lock(workMutex_);
    scanned_.clear();
    ++repaired_;
  }
  idle_.notify_all();
}

void LibraryIndex::run(std::stop_token stop) {
  if (options_.startWhenIdle) {
    // The start-up pass on a thread of its own, in the idle class (its readers inherit it), which
    // a thread cannot leave again: later work, which the user waits for, runs as below.
    std::jthread([&] {
      runThisThreadWhenIdle();
      loadKnown(stop);
      (void)runOnce(stop);
    }).join();
  }
  runThisThreadInBackground();
  if (!options_.startWhenIdle) loadKnown(stop);
  while (runOnce(stop)) {
  }
}

bool LibraryIndex::runOnce(std::stop_token stop) {
  Work work;
  std::uint64_t taken = 0;
  {
    std::unique_lock lock(workMutex_);
    // The setting may change at any time; it is looked at once a second.
    workChanged_.wait_for(lock, stop, seconds(1), [&] {
      return work_.scanAll || work_.repair || !work_.names.empty() || !work_.saved.empty() || !work_.marked.empty();
    });
    if (stop.stop_requested()) return false;
    work = std::move(work_);
    work_ = Work{};
    // Until it is done, what it names is not vouched for (taken in the same hold of the lock, so
    // that a view never finds it in neither place).
    processing_ = work;
    taken = asked_;
    // Measured from when the watcher named the files, not from now: the index works at background
    // priority and falls behind a busy batch, and its own results would then read as another
    // program's changes (each one making the page list the whole folder).
    auto heard = work.namesSince.value_or(steady_clock::now());
    std::erase_if(recentlySaved_, [&](const auto& entry) { return heard - entry.second > options_.ownSaveWindow; });
  }
  std::string folder = currentFolder();
  if (folder != folder_) {
    followFolder(folder);
    work.scanAll = true;
  }
  if (work.repair) {
    repairTables();
    work.scanAll = true;
  }
  bool changed = false;
  bool scanned = false;
  bool damaged = false;
  if (work.scanAll) {
    // At start and when the setting changes the grid lists the folder itself: only a rescan the
    // watcher asked for finds changes the grid has not seen.
    Outcome outcome = update(folder, nullptr, true, true);
    changed = outcome.changed && work.external;
    scanned = outcome.complete;
    damaged = outcome.damaged;
  } else if (!work.names.empty() && work.folder == (folder.empty() ? "/" : folder)) {
    // Changes named by the watcher that a pipeline already reported are its own.
    std::set<std::string> names;
    {
      std::lock_guard lock(workMutex_);
      for (const auto& name : work.names)
        if (!recentlySaved_.contains(folder + "/" + name)) names.insert(name);
    }
    // Read even when size and time look the same: a file whose marks another program wrote keeps
    // both, as this program's own writes do.
    Outcome outcome = update(folder, &names, false, false, true);
    changed = outcome.changed;
    damaged = outcome.damaged;
    std::set<std::string> own;
    for (const auto& name : work.names)
      if (!names.contains(name)) own.insert(name);
    if (!own.empty()) damaged = update(folder, &own, false, false).damaged || damaged;
  }
  if (!work.saved.empty()) {
    std::set<std::string> names;
    for (const auto& path : work.saved) {
      auto slash = path.rfind('/');
      if (slash != std::string::npos && path.substr(0, slash) == folder) names.insert(path.substr(slash + 1));
    }
    if (!names.empty()) damaged = update(folder, &names, false, false).damaged || damaged;
  }
  if (!work.marked.empty()) {
    // Read again whatever a scan running at the time of the write may have read before it.
    damaged = update(folder, &work.marked, false, false, true).damaged || damaged;
  }
  if (damaged) {
    // Writing found the tables damaged: they are made again and filled from the whole folder.
    repairTables();
    Outcome outcome = update(folder, nullptr, true, true);
    changed = changed || (outcome.changed && work.external);
    scanned = outcome.complete && !outcome.damaged;
  }
  if (changed) {
    std::lock_guard lock(progressMutex_);
    changedPending_ = true;
  }
  // "library_changed" at most once a second.
  bool sendChanged = false;
  {
    std::lock_guard lock(progressMutex_);
    if (changedPending_ && steady_clock::now() - lastChanged_ >= seconds(1)) {
      changedPending_ = false;
      lastChanged_ = steady_clock::now();
      sendChanged = true;
    }
  }
  if (sendChanged) emit("library_changed", "{}");
  {
    std::lock_guard lock(workMutex_);
    processing_ = Work{};
    if (scanned) scanned_ = folder;
    // A change held back by the once-a-second rule is sent on a later turn (the wait above ends
    // within a second).
    finished_ = std::max(finished_, taken);
  }
  idle_.notify_all();
  return true;
}

LibraryIndex::Outcome LibraryIndex::update(const std::string& folder, const std::set<std::string>* names, bool all,
                                           bool reportProgress, bool force) {
  std::string dirPath = folder.empty() ? "/" : folder;
  std::vector<Row> todo;
  std::vector<std::string> gone;
  std::vector<std::pair<std::string, bool>> relinked;  // unchanged files that became links or stopped being ones
  auto look = [&](int dirFd, const std::string& name, unsigned char type) {
    std::optional<Known> known;
    {
      std::shared_lock lock(knownMutex_);
      if (auto here = known_.find(folder); here != known_.end())
        if (auto it = here->second.find(name); it != here->second.end()) known = it->second;
    }
    struct stat st {};
    std::string ext = extOf(name);
    // As the listing: media files only, regular ones (links followed), not too big.
    bool listed = type != DT_DIR && isMediaFile(ext) && name.find('/') == std::string::npos &&
                  ::fstatat(dirFd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxMediaFileSize;
    if (!listed) {
      if (known) gone.push_back(name);
      return;
    }
    struct stat own {};
    bool linked = st.st_nlink > 1 || type == DT_LNK ||
                  (type == DT_UNKNOWN && ::fstatat(dirFd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode));
    if (!force && known && known->size == st.st_size && known->modifiedUnixNanos == nanosOf(st)) {
      if (known->linked != linked) relinked.emplace_back(name, linked);
      return;
    }
    Row row;
    row.name = name;
    row.size = st.st_size;
    row.mtime = nanosOf(st);
    row.linked = linked;
    todo.push_back(std::move(row));
  };

  DIR* dir = ::opendir(dirPath.c_str());
  if (dir == nullptr) {
    // A folder that is gone lists nothing; its rows stay for when it is back, and are not searched.
    return {.changed = false, .complete = false};
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  int dirFd = ::dirfd(dir);
  if (all) {
    std::unordered_set<std::string> present;
    int listError = 0;
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        listError = errno;
        break;
      }
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      present.insert(entry->d_name);
      look(dirFd, entry->d_name, entry->d_type);
    }
    // A listing cut short must not forget the files it did not reach.
    if (listError != 0) return {.changed = false, .complete = false};
    std::shared_lock lock(knownMutex_);
    if (auto here = known_.find(folder); here != known_.end())
      for (const auto& [name, known] : here->second)
        if (!present.contains(name)) gone.push_back(name);
  } else {
    for (const auto& name : *names) look(dirFd, name, DT_UNKNOWN);
  }
  if (!relinked.empty()) {
    std::unique_lock lock(knownMutex_);
    if (auto here = known_.find(folder); here != known_.end())
      for (const auto& [name, linked] : relinked)
        if (auto it = here->second.find(name); it != here->second.end()) it->second.linked = linked;
  }
  if (todo.empty() && gone.empty()) return {};

  auto& w = *writer_;
  if (!gone.empty()) {
    Status removed = [&]() -> Status {
      PICTAVO_TRY_ASSIGN(auto tx, w.db.begin());
      for (const auto& name : gone) {
        PICTAVO_TRY(w.remove.bindAll(folder, name));
        PICTAVO_TRY(w.remove.run());
      }
      return tx.commit();
    }();
    if (!removed) {
      logPrintf("library index: failed to forget removed files: %v", removed.error());
      if (isDamaged(w.db)) return {.changed = false, .complete = false, .damaged = true};
    } else {
      std::unique_lock lock(knownMutex_);
      if (auto here = known_.find(folder); here != known_.end()) {
        for (const auto& name : gone) here->second.erase(name);
        if (here->second.empty()) known_.erase(here);
      }
    }
  }
  if (todo.empty()) return {.changed = true};

  std::sort(todo.begin(), todo.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  const auto total = static_cast<std::int64_t>(todo.size());
  if (reportProgress) setProgress(true, 0, total, true);
  std::int64_t done = 0;
  for (std::size_t start = 0; start < todo.size(); start += options_.batch) {
    std::size_t end = std::min(todo.size(), start + options_.batch);
    std::vector<Row> batch(std::make_move_iterator(todo.begin() + static_cast<std::ptrdiff_t>(start)),
                           std::make_move_iterator(todo.begin() + static_cast<std::ptrdiff_t>(end)));
    std::uint64_t readFrom = 0;
    {
      std::lock_guard lock(marksMutex_);
      readFrom = marksWrites_;
    }
    batch = readRows(folder, std::move(batch));
    // Rows whose file had its marks written since the read began: the write is newer than what was
    // read, and its own read again is queued.
    std::vector<bool> stale(batch.size(), false);
    {
      std::lock_guard lock(marksMutex_);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        auto it = markedAt_.find(folder + "/" + batch[i].name);
        if (it == markedAt_.end()) continue;
        if (it->second > readFrom) stale[i] = true;
        else markedAt_.erase(it);
      }
    }
    Status written = [&]() -> Status {
      PICTAVO_TRY_ASSIGN(auto tx, w.db.begin());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (stale[i]) continue;
        const Row& r = batch[i];
        const LibraryDetails& d = r.details;
        PICTAVO_TRY(w.upsert.bindAll(folder, r.name, r.size, r.mtime, r.kind, r.width, r.height, r.created,
                                     std::int64_t{r.hasDetails}, d.prompt, d.negativePrompt, d.provider, d.seed,
                                     d.aspectRatio, d.taskIndex, d.jobId, d.sourceFile, d.createdAt, r.raw,
                                     std::int64_t{r.marks.rating}, std::string(flagName(r.marks.flag))));
        PICTAVO_TRY(w.upsert.run());
      }
      return tx.commit();
    }();
    if (!written) {
      logPrintf("library index: failed to record files: %v", written.error());
      if (isDamaged(w.db)) {
        if (reportProgress) setProgress(false, done, total, true);
        return {.changed = true, .complete = false, .damaged = true};
      }
    } else {
      std::unique_lock lock(knownMutex_);
      Folder& here = known_[folder];
      for (const Row& r : batch) here.insert_or_assign(r.name, Known{r.size, r.mtime, r.width, r.height, r.linked});
    }
    done += static_cast<std::int64_t>(batch.size());
    if (reportProgress) setProgress(true, done, total, false);
  }
  if (reportProgress) setProgress(false, done, total, true);
  return {.changed = true};
}

std::vector<LibraryIndex::Row> LibraryIndex::readRows(const std::string& folder, std::vector<Row> rows) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < rows.size(); i = next++) {
      Row& r = rows[i];
      std::string path = folder + "/" + r.name;
      std::string ext = extOf(r.name);
      if (options_.onRead) options_.onRead(path);
      r.kind = getMediaType(ext);
      if (ext == ".mp4") {
        if (auto size = readFirstTrackSize(path); size && *size) {
          r.width = (*size)->width;
          r.height = (*size)->height;
        }
      } else if (isImageFile(ext) && ext != ".svg") {
        if (auto header = readImageHeader(path)) {
          r.width = header->width;
          r.height = header->height;
        }
      }
#ifdef __linux__
      struct statx sx {};
      if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        r.created = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
#endif
      if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".webp" && ext != ".mp4") continue;
      // A file whose marks cannot be read is shown without any.
      if (auto marks = readFileMarks(path)) r.marks = *marks;
      auto read = readFileDetails(path);
      if (!read) continue;  // a damaged file is still a file of the library, without details
      LibraryDetails& d = r.details;
      d.prompt = std::move(read->prompt);
      d.negativePrompt = std::move(read->negativePrompt);
      r.raw = std::move(read->raw);
      if (read->ours) {
        const GenerationDetails& o = *read->ours;
        d.provider = o.provider;
        d.seed = o.seed;
        d.aspectRatio = o.aspectRatio;
        d.taskIndex = o.taskIndex;
        d.jobId = o.jobId;
        d.sourceFile = o.sourceFile;
        d.createdAt = o.createdAt;
      }
      r.hasDetails = read->ours.has_value() || !d.prompt.empty() || !d.negativePrompt.empty();
    }
  };
  std::vector<std::jthread> helpers;
  for (int i = 1; i < options_.readers && static_cast<std::size_t>(i) < rows.size(); ++i)
    helpers.emplace_back([&] {
      runThisThreadInBackground();
      work();
    });
  work();
  helpers.clear();
  return rows;
}

void LibraryIndex::setProgress(bool indexing, std::int64_t done, std::int64_t total, bool force) {
  std::string payload;
  {
    std::lock_guard lock(progressMutex_);
    status_ = IndexStatus{indexing, done, total};
    // At most about four reports a second while a scan runs.
    auto now = steady_clock::now();
    if (!force && now - lastProgress_ < milliseconds(250)) return;
    lastProgress_ = now;
    payload = jsonText(nlohmann::ordered_json{{"indexing", indexing}, {"done", done}, {"total", total}});
  }
  emit("library_indexing", payload);
}

void LibraryIndex::emit(const char* name, const std::string& payload) {
  if (options_.events == nullptr) return;
  try {
    options_.events->emit(name, "[" + payload + "]");
  } catch (const std::exception& e) {
    logPrintf("Error emitting %s event: %v", name, e.what());
  }
}

IndexStatus LibraryIndex::status() const {
  std::lock_guard lock(progressMutex_);
  return status_;
}

namespace {

using KnownFolders = std::unordered_map<std::string, std::unordered_map<std::string, KnownFiles::Record>>;

// What the index knows of a folder. Vouched for, it holds the index's read lock for its life, with
// the names whose changes wait to be taken in. Not vouched for, every file is looked at anyway, so
// it takes the lock for each look-up only and answers a copy (valid until the next look-up): a
// listing that reads every header must not hold up the index's writes for its whole length.
class IndexFolderView final : public KnownFiles::FolderView {
 public:
  IndexFolderView(std::shared_mutex& mutex, const KnownFolders& known, std::string folder, bool vouched,
                  std::unordered_set<std::string> doubtful)
      : mutex_(mutex), known_(known), folder_(std::move(folder)), vouched_(vouched), doubtful_(std::move(doubtful)) {
    if (vouched_) {
      lock_ = std::shared_lock(mutex_);
      auto here = known_.find(folder_);
      records_ = here == known_.end() ? nullptr : &here->second;
    }
  }

  KnownFiles::Lookup find(const std::string& name) const override {
    if (!vouched_) {
      std::shared_lock lock(mutex_);
      auto here = known_.find(folder_);
      if (here == known_.end()) return {};
      auto it = here->second.find(name);
      if (it == here->second.end()) return {};
      copy_ = it->second;
      return {&copy_, false};
    }
    if (records_ == nullptr) return {};
    auto it = records_->find(name);
    if (it == records_->end()) return {};
    return {&it->second, !it->second.linked && !doubtful_.contains(name)};
  }

 private:
  std::shared_mutex& mutex_;
  const KnownFolders& known_;
  std::string folder_;
  bool vouched_;
  std::unordered_set<std::string> doubtful_;
  std::shared_lock<std::shared_mutex> lock_;
  const std::unordered_map<std::string, KnownFiles::Record>* records_ = nullptr;
  mutable KnownFiles::Record copy_;
};

}  // namespace

std::unique_ptr<KnownFiles::FolderView> LibraryIndex::view(const std::string& folder) {
  if (!enabled()) return nullptr;
  const std::string dirPath = folder.empty() ? "/" : folder;
  bool vouched = false;
  std::unordered_set<std::string> doubtful;
  {
    // The watcher hands its changes over under this lock: with it held, each change is either
    // still the watcher's or already in the queue.
    std::lock_guard lock(workMutex_);
    std::optional<std::vector<std::string>> seen;
    if (watcher_) seen = watcher_->undelivered(dirPath);
    vouched = seen && followed_ == folder && scanned_ == folder && !work_.scanAll && !processing_.scanAll;
    if (vouched) {
      doubtful.insert(seen->begin(), seen->end());
      for (const Work* w : {&work_, &processing_}) {
        if (w->folder == dirPath) doubtful.insert(w->names.begin(), w->names.end());
        doubtful.insert(w->marked.begin(), w->marked.end());  // of the followed folder, as `folder` is
        for (const auto& path : w->saved) {
          auto slash = path.rfind('/');
          if (slash != std::string::npos && path.compare(0, slash, folder) == 0 && slash == folder.size())
            doubtful.insert(path.substr(slash + 1));
        }
      }
    }
  }
  return std::make_unique<IndexFolderView>(knownMutex_, known_, folder, vouched, std::move(doubtful));
}

// ---- search --------------------------------------------------------------------------------------

Result<LibraryPage> LibraryIndex::search(const LibraryQuery& q) {
  bool damaged = false;
  auto found = searchOnce(q, damaged);
  if (found || !damaged) return found;
  // The tables are a cache: the index's thread makes them again, and the search is asked once more
  // (of the files scanned so far).
  logPrintf("library index: %v; the index is made again", found.error());
  {
    std::unique_lock lock(workMutex_);
    std::uint64_t before = repaired_;
    work_.repair = true;
    ++asked_;
    workChanged_.notify_all();
    if (!idle_.wait_for(lock, seconds(30), [&] { return repaired_ > before; })) return found;
  }
  return searchOnce(q, damaged);
}

Result<LibraryPage> LibraryIndex::searchOnce(const LibraryQuery& q, bool& damaged) {
  damaged = false;
  if (!enabled()) return errorf("library index is off: %s", offReason_);
  for (const std::string* text : {&q.text, &q.kind, &q.ratio, &q.from, &q.to, &q.job, &q.sort, &q.flag})
    if (text->find('\0') != std::string::npos) return errorf("%sa NUL character in the query", kInvalidSearch);
  if (!q.kind.empty() && q.kind != "image" && q.kind != "video")
    return errorf("%sunknown kind \"%s\" (want image or video)", kInvalidSearch, q.kind);
  if (!q.ratio.empty() && q.ratio != "landscape" && q.ratio != "portrait" && q.ratio != "square")
    return errorf("%sunknown ratio \"%s\" (want landscape, portrait or square)", kInvalidSearch, q.ratio);
  if (!q.sort.empty() && q.sort != "newest" && q.sort != "oldest" && q.sort != "name" && q.sort != "relevance" &&
      q.sort != "rating")
    return errorf("%sunknown sort \"%s\" (want newest, oldest, name, rating or relevance)", kInvalidSearch, q.sort);
  if (!q.flag.empty() && !flagFromName(q.flag))
    return errorf("%sunknown flag \"%s\" (want pick, reject or none)", kInvalidSearch, q.flag);
  if (q.minRating && (*q.minRating < 0 || *q.minRating > kMaxRating))
    return errorf("%sminimum rating %d is out of range 0..%d", kInvalidSearch, *q.minRating, kMaxRating);
  if (q.offset < 0) return errorf("%soffset %d is less than 0", kInvalidSearch, q.offset);
  if (q.limit < 1 || q.limit > kMaxLibraryPage)
    return errorf("%slimit %d is out of range 1..%d", kInvalidSearch, q.limit, kMaxLibraryPage);
  std::optional<std::int64_t> from, to;
  if (!q.from.empty()) {
    PICTAVO_TRY_ASSIGN(from, localMidnight(q.from, 0));
  }
  if (!q.to.empty()) {
    PICTAVO_TRY_ASSIGN(to, localMidnight(q.to, 1));
  }
  PICTAVO_TRY_ASSIGN(std::string match, libraryMatchExpression(q.text));

  // The SQL text is put together from the fixed pieces above only; every value is bound.
  const bool text = !match.empty();
  // The matches as a set of row ids: the newest-first page then walks the time index and stops at
  // the page's end, however many rows match (as the first letter typed does). A join instead makes
  // SQLite run the text search once per row of the folder.
  std::string from_ = text ? " FROM library_files AS f WHERE f.id IN (SELECT rowid FROM library_text WHERE "
                             "library_text MATCH ?1) AND "
                           : " FROM library_files AS f WHERE ";
  std::string pageFrom = from_;
  const char* order = "f.mtime_ns DESC, f.name";
  if (q.sort == "oldest") {
    order = "f.mtime_ns, f.name";
  } else if (q.sort == "name") {
    order = "f.name, f.mtime_ns DESC";
  } else if (q.sort == "rating") {
    order = "f.rating DESC, f.mtime_ns DESC, f.name";
  } else if (q.sort == "relevance" && text) {
    // Ranks come from the text search, which must then lead the join (CROSS JOIN keeps that order).
    pageFrom = " FROM library_text CROSS JOIN library_files AS f ON f.id = library_text.rowid WHERE "
               "library_text MATCH ?1 AND ";
    order = "library_text.rank, f.mtime_ns DESC, f.name";
  }
  std::string pageSQL = std::string("SELECT ") + kColumns + pageFrom + kFilters + " ORDER BY " + order + " LIMIT ?10 OFFSET ?11";
  std::string folder = currentFolder();
  // Counting is led by the text search: each match is one look-up by row id. When every row is of
  // this folder and nothing else filters, the text index alone holds the count.
  const bool filtered = !q.kind.empty() || !q.ratio.empty() || from || to || !q.job.empty() || q.minRating || !q.flag.empty();
  bool onlyText = text && !filtered;
  if (onlyText) {
    std::shared_lock lock(knownMutex_);
    onlyText = loaded_ && std::all_of(known_.begin(), known_.end(), [&](const auto& entry) { return entry.first == folder; });
  }
  std::string countSQL =
      onlyText ? "SELECT count(*) FROM library_text WHERE library_text MATCH ?1"
      : text   ? std::string("SELECT count(*) FROM library_text CROSS JOIN library_files AS f ON f.id = library_text.rowid "
                             "WHERE library_text MATCH ?1 AND ") + kFilters
      // Nothing but the folder: counted on the index alone.
      : !filtered ? "SELECT count(*) FROM library_files WHERE folder = ?1"
                  : "SELECT count(*)" + from_ + kFilters;

  std::lock_guard lock(readerMutex_);
  auto& db = *reader_;
  auto failed = [&](const Error& e) {
    damaged = isDamaged(db);
    return errorf("failed to search the library: %v", e);
  };
  auto page = db.prepare(pageSQL);
  if (!page) return failed(page.error());
  auto count = db.prepare(countSQL);
  if (!count) return failed(count.error());
  LibraryPage out;
  out.offset = q.offset;
  out.limit = q.limit;
  bool cut = false;
  Status read = [&]() -> Status {
    PICTAVO_TRY(page->bindAll(match, folder, q.kind, q.ratio, from, to, q.job, q.minRating, q.flag, q.limit, q.offset));
    std::size_t bytes = 0;
    for (;;) {
      PICTAVO_TRY_ASSIGN(bool row, page->step());
      if (!row) break;
      if (bytes >= options_.answerBytes) {
        cut = true;
        break;
      }
      LibraryItem& item = out.items.emplace_back();
      MediaFile& f = item.file;
      std::string name = page->columnText(1);
      std::int64_t mtime = page->columnInt(3);
      f.ID = generateFileID(floorSeconds(mtime), name);
      f.Path = page->columnText(0) + "/" + name;
      f.Size = page->columnInt(2);
      f.ModTime = system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(mtime)));
      f.Extension = extOf(name).substr(std::min<std::size_t>(1, extOf(name).size()));
      f.MediaType = page->columnText(4);
      f.Width = page->columnInt(5);
      f.Height = page->columnInt(6);
      f.Filename = std::move(name);
      if (page->columnInt(7) != 0) {
        LibraryDetails d;
        d.prompt = page->columnText(8);
        d.negativePrompt = page->columnText(9);
        d.provider = page->columnText(10);
        d.seed = page->columnOptionalInt(11);
        d.aspectRatio = page->columnText(12);
        d.taskIndex = page->columnInt(13);
        d.jobId = page->columnText(14);
        d.sourceFile = page->columnText(15);
        d.createdAt = page->columnText(16);
        item.details = std::move(d);
      }
      item.marks.rating = static_cast<int>(page->columnInt(17));
      item.marks.flag = flagFromName(page->columnText(18)).value_or(MarkFlag::None);
      bytes += answerBytesOf(item);
    }
    PICTAVO_TRY(page->reset());
    // A page that is full, cut or empty says nothing of the total; a short one does.
    if (!cut && !out.items.empty() && static_cast<std::int64_t>(out.items.size()) < q.limit) {
      out.total = q.offset + static_cast<std::int64_t>(out.items.size());
      return ok();
    }
    if (onlyText) {
      PICTAVO_TRY(count->bindAll(match));
    } else if (!text && !filtered) {
      PICTAVO_TRY(count->bindAll(folder));
    } else {
      PICTAVO_TRY(count->bindAll(match, folder, q.kind, q.ratio, from, to, q.job, q.minRating, q.flag));
    }
    PICTAVO_TRY_ASSIGN(bool row, count->step());
    out.total = row ? count->columnInt(0) : 0;
    return count->reset();
  }();
  if (!read) return failed(read.error());
  auto next = q.offset + static_cast<std::int64_t>(out.items.size());
  if (next < out.total) out.nextOffset = next;
  return out;
}

}  // namespace pictavo
