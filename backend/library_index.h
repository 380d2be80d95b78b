#pragma once
// The media library's index: every media file of the output folder with its size, times, pixel size
// and the generation details read from it, in tables of the job journal's database, with a full-text
// index over prompts and file names. It is a cache of the folder: brought up to date by scans on a
// thread of its own (only new or changed files are read), by a folder watcher, and by the pipelines
// as they save results; a table that cannot be read is dropped and rebuilt.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/file_marks.h"
#include "backend/media_file.h"
#include "backend/result_observer.h"
#include "platform/error.h"
#include "platform/folder_watcher.h"

namespace pictavo {

class ConfigProvider;
class EventSink;

namespace sqlite {
class Database;
enum class Fault;
}

// Searches begin their error texts with this.
inline constexpr std::string_view kInvalidSearch = "invalid search: ";

struct LibraryQuery {
  std::string text;   // words and "quoted phrases", all of which must match
  std::string kind;   // "", "image" or "video"
  std::string ratio;  // "", "landscape", "portrait" or "square"
  std::string from, to;  // "" or local dates "YYYY-MM-DD", both inclusive, on the modification time
  std::string job;    // "" or a job id
  std::string sort;   // "", "newest", "oldest", "name", "rating" (best first, then newest) or "relevance"
  std::optional<std::int64_t> minRating;  // 0-5
  std::string flag;   // "", "pick", "reject" or "none"
  std::int64_t offset = 0;
  std::int64_t limit = 200;
};
inline constexpr std::int64_t kMaxLibraryPage = 100000;
// An answer holds records of about this many bytes of JSON at most (always at least one record),
// however long their prompts: the rest is left to a later page.
inline constexpr std::size_t kMaxLibraryAnswerBytes = 128u << 20;

// What a file says made it; texts are "" when unknown.
struct LibraryDetails {
  std::string prompt, negativePrompt, provider;
  std::optional<std::int64_t> seed;
  std::string aspectRatio;
  std::int64_t taskIndex = 0;
  std::string jobId, sourceFile, createdAt;
};

struct LibraryItem {
  MediaFile file;
  std::optional<LibraryDetails> details;
  FileMarks marks;
};

struct LibraryPage {
  std::vector<LibraryItem> items;
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  // Where the next page starts; nothing once this one reaches the last match. A page cut short by
  // its size ends before `limit` records with more to come.
  std::optional<std::int64_t> nextOffset;
};

struct IndexStatus {
  bool indexing = false;
  std::int64_t done = 0;
  std::int64_t total = 0;
};

// The search text as an FTS5 query in which every word and phrase is a quoted string (so no user
// text is query syntax): a bare word matches as a prefix, a phrase exactly. "" when the text has no
// word to look for. An unclosed quote is an error.
Result<std::string> libraryMatchExpression(std::string_view text);

class LibraryIndex final : public ResultObserver, public KnownFiles {
 public:
  struct Options {
    // Where "library_indexing" and "library_changed" go; none are sent without one.
    EventSink* events = nullptr;
    // Without a watcher the folder is only scanned at start, when the setting changes and on rescan().
    bool watch = true;
    FolderWatcher::Options watcher;
    // Files read between two commits.
    std::size_t batch = 256;
    // Threads that read files' headers and details during a scan.
    int readers = 2;
    // Called for each file that is read (not merely looked at); from a reader thread.
    std::function<void(const std::string& path)> onRead;
    // The start-up pass (loading what is known, the first scan) runs only when the processors are
    // otherwise idle, instead of at background priority: the application's start (its window, the
    // page and the first screen's thumbnails) then never shares them with the scan of a large
    // library. Later work runs at background priority.
    bool startWhenIdle = false;
    // How long one statement waits for another process's lock, and how long opening the index
    // keeps trying while the database stays busy: a lock is not damage, and is waited out.
    std::chrono::milliseconds busyTimeout{5000};
    std::chrono::milliseconds busyWait{30000};
    // A change the watcher names within this long of a pipeline reporting the same file is the
    // program's own result, not another program's change.
    std::chrono::milliseconds ownSaveWindow{5000};
    // The largest answer a search builds (see kMaxLibraryAnswerBytes).
    std::size_t answerBytes = kMaxLibraryAnswerBytes;
  };

  // Never fails: when the tables cannot be made the index is off (with one log line) and searches
  // say so.
  static std::unique_ptr<LibraryIndex> open(const std::string& databasePath, ConfigProvider& config, Options options);
  static std::unique_ptr<LibraryIndex> open(const std::string& databasePath, ConfigProvider& config) {
    return open(databasePath, config, Options{});
  }
  // An index that is off from the start (the database cannot be written).
  static std::unique_ptr<LibraryIndex> off(ConfigProvider& config, std::string why);
  ~LibraryIndex() override;
  LibraryIndex(const LibraryIndex&) = delete;
  LibraryIndex& operator=(const LibraryIndex&) = delete;

  bool enabled() const { return writer_ != nullptr; }
  // Why the index is off ("" when it is on).
  const std::string& offReason() const { return offReason_; }

  // Where the events go, when they are not known at open; before start().
  void setEvents(EventSink* events) { options_.events = events; }
  // Starts the index's thread: a scan of the output folder, then the watcher. Once only.
  void start();
  // Asks for a scan of the whole output folder.
  void rescan();
  // Waits until everything asked of the index before the call is done; false when `limit` passed.
  bool waitIdle(std::chrono::milliseconds limit);

  Result<LibraryPage> search(const LibraryQuery& query);
  IndexStatus status() const;

  // ResultObserver: the file is indexed on the index's thread, soon.
  void resultSaved(const std::string& path) override;
  // The program wrote the marks into these files of the output folder (by name): searches show them
  // at once, and the index's thread reads the files again as the program's own change.
  Status marksWritten(const std::vector<std::pair<std::string, FileMarks>>& written);
  // KnownFiles: from memory. Files are current once a scan of the folder has finished, while the
  // watcher follows it with the system's notifications and no change to them waits in the
  // watcher or in the index's queue.
  std::unique_ptr<FolderView> view(const std::string& folder) override;

 private:
  using Known = KnownFiles::Record;
  using Folder = std::unordered_map<std::string, Known>;  // by file name
  struct Row;
  struct Writer;
  struct Work {
    bool scanAll = false;
    std::string folder;  // of `names`
    std::set<std::string> names;
    // When the watcher named the oldest of `names`: the index may take them in much later.
    std::optional<std::chrono::steady_clock::time_point> namesSince;
    std::set<std::string> saved;  // paths the pipelines reported
    std::set<std::string> marked;  // names in the followed folder whose marks the program wrote
    bool external = false;        // changes seen by the watcher
    bool repair = false;          // a search found the tables damaged
  };

  struct Outcome {
    bool changed = false;   // files were added, changed or forgotten
    bool complete = true;   // every file asked for was looked at
    bool damaged = false;   // the tables were found damaged on the way
  };

  LibraryIndex(ConfigProvider& config, Options options);
  // Opens the two connections and makes sure the tables are there and readable, making them again
  // when they are missing or damaged; `fault` tells a busy database from other failures.
  Status openTables(const std::string& databasePath, sqlite::Fault& fault);
  // Makes the damaged tables again, empty, and forgets what they held: a scan fills them.
  void repairTables();
  Result<LibraryPage> searchOnce(const LibraryQuery& query, bool& damaged);
  void run(std::stop_token stop);
  // Takes one turn of work, waiting up to a second for some; false once stopped.
  bool runOnce(std::stop_token stop);
  // What the database records of every folder, read on the index's thread before its first scan.
  void loadKnown(std::stop_token stop);
  // The output folder made absolute, as the listing names files ("" for the root).
  std::string currentFolder();
  void followFolder(const std::string& folder);
  void onFolderChange(FolderChange change);
  // Looks at the named files (every file of the folder when `all`), reads new and changed ones and
  // forgets the ones gone; true when the index changed.
  // With `force`, the named files are read even when their size and time look unchanged (writing
  // marks keeps the time, and may keep the size).
  Outcome update(const std::string& folder, const std::set<std::string>* names, bool all, bool reportProgress,
                 bool force = false);
  // Reads each file's pixel size and details, on several threads.
  std::vector<Row> readRows(const std::string& folder, std::vector<Row> todo);
  void setProgress(bool indexing, std::int64_t done, std::int64_t total, bool force);
  void emit(const char* name, const std::string& payload);

  ConfigProvider& config_;
  Options options_;
  std::string offReason_;
  std::unique_ptr<Writer> writer_;  // used by the index's thread only (and open)

  std::mutex readerMutex_;  // guards reader_
  std::unique_ptr<sqlite::Database> reader_;

  mutable std::shared_mutex knownMutex_;  // guards known_ and loaded_
  std::unordered_map<std::string, Folder> known_;  // by folder; no empty ones
  bool loaded_ = false;

  mutable std::mutex progressMutex_;  // guards status_ and lastProgress_
  IndexStatus status_;
  std::chrono::steady_clock::time_point lastProgress_{};
  std::chrono::steady_clock::time_point lastChanged_{};
  bool changedPending_ = false;

  std::mutex workMutex_;  // guards the members below
  std::condition_variable_any workChanged_;
  Work work_;
  Work processing_;         // taken from work_ and not yet done
  std::string followed_;    // folder_, for other threads
  std::string scanned_;     // the folder whose last full scan finished
  std::unique_ptr<FolderWatcher> watcher_;  // set by start()
  std::uint64_t asked_ = 0, finished_ = 0;
  std::uint64_t repaired_ = 0;  // repairs done
  std::condition_variable_any idle_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> recentlySaved_;

  // Marks written while the index's thread was reading the same file must not be overwritten by
  // what it read before: each write of marks takes the next number, kept per file ("folder/name")
  // until a read that started after it is recorded. Guarded by marksMutex_.
  std::mutex marksMutex_;
  std::uint64_t marksWrites_ = 0;
  std::unordered_map<std::string, std::uint64_t> markedAt_;

  std::string folder_;  // the folder followed; the index's thread only
  std::jthread thread_;  // last: started once the members it uses exist
};

}  // namespace pictavo
