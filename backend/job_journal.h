#pragma once
// The job journal: every job and its tasks in an SQLite database beside the settings, so a job
// outlives a crash or a quit and a history of past jobs remains. Status changes are written in groups
// by a thread of the journal's own; a job's start is written at once, in one transaction.
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "backend/job_recorder.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/owner_lock.h"

namespace pictavo {

namespace sqlite {
class Database;
enum class Fault;
}

// A job as the history lists it.
struct JournalJob {
  std::string ID;
  std::string Type;
  std::string Status;  // running, completed, cancelled or interrupted
  Clock::TimePoint StartedAt{};
  std::optional<Clock::TimePoint> EndedAt;
  std::int64_t TotalTasks = 0;
  std::int64_t SucceededTasks = 0;
  std::int64_t FailedTasks = 0;
  std::int64_t CancelledTasks = 0;
  // Pending or processing: what a resume would run.
  std::int64_t UnfinishedTasks = 0;
  std::string FirstPrompt;  // of the job's first task
  // The process that runs or last ran the job (an OwnerLock id; "" for jobs of older programs).
  std::string Owner;
  // "running" in another process that still lives: no one else may resume, retry or discard it.
  bool RunningElsewhere = false;
};

// What claim() found and did.
struct JobClaim {
  JournalJob Job;       // as it read before the claim
  bool Taken = false;   // this process became its owner and marked it running
};

struct JournalTask {
  std::int64_t Position = 0;
  std::int64_t TaskIndex = 0;
  std::string FilenamePrefix;
  std::string RecordJSON;    // the whole task as submitted
  std::string Status;
  std::string Error;
  std::string FilePath;
  std::int64_t Attempts = 0;
  std::string Prompt;
};

// Which of a job's tasks a read takes: a page, in list order, of those with a status.
struct JournalTaskPage {
  std::int64_t Offset = 0;
  std::int64_t Limit = -1;  // all from the offset on when negative
  // "" for all, or a task status. "failed" also takes completed tasks with an error, as the job's
  // failed count does; "unfinished" takes what a resume runs: pending, processing and cancelled.
  std::string Status;
};

struct JournalJobDetail {
  JournalJob Job;
  std::vector<JournalTask> Tasks;  // the page asked for, in list order
  std::int64_t TaskTotal = 0;      // the job's tasks of the page's status, on every page
};

// What a job's runs left for the next one: the choices they ran with (none for a job recorded
// before choices were) and, by position, the remote operation of each unfinished task that has one.
struct RecordedRunState {
  std::optional<RunChoices> Choices;
  std::map<std::int64_t, std::string> Operations;
};

class JobJournal final : public JobRecorder {
 public:
  static constexpr int kDefaultPageSize = 50;
  static constexpr int kMaxPageSize = 500;

  struct Options {
    Clock* clock = nullptr;  // the system clock when null
    // Pruned at open: jobs started longer ago than this, and all but the newest `keepJobs`.
    std::chrono::hours keepFor = std::chrono::days(90);
    std::int64_t keepJobs = 5000;
    // Status changes wait at most this long to be written together.
    std::chrono::milliseconds groupFor{100};
    // How long a write waits for another connection's lock before it fails.
    std::chrono::milliseconds busyTimeout{5000};
    // The write-ahead log (which the library index shares) stays small through a long job: the
    // writer thread copies it into the database every `checkpointEvery` changes, and once the log
    // file is larger than `logLimit` it empties it, waiting at most `truncateWait` for the readers
    // and the writer of other connections (whose writes wait meanwhile).
    std::int64_t checkpointEvery = 4000;
    std::int64_t logLimit = 16 << 20;
    std::chrono::milliseconds truncateWait{50};
    // Called (from whichever thread found it) when damage found after open made the journal move
    // its database aside and start afresh, with the name the damaged file now has.
    std::function<void(const std::string& movedTo)> onReset;
  };

  // Never fails: a damaged database is moved aside and a fresh one made (also when a later read or
  // write finds the damage; `onReset` then tells); one that cannot be written
  // (read-only folder, full disk, a newer program's schema) turns the journal off with one warning.
  static std::unique_ptr<JobJournal> open(const std::string& path, Options options);
  static std::unique_ptr<JobJournal> open(const std::string& path) { return open(path, Options{}); }
  // Writes what is still queued.
  ~JobJournal() override;
  JobJournal(const JobJournal&) = delete;
  JobJournal& operator=(const JobJournal&) = delete;

  bool enabled() const { return enabled_; }
  // Where a damaged database was moved at open ("" when none was), for start-up to tell the user.
  const std::string& movedAsideTo() const { return movedAsideTo_; }
  // Jobs left running by processes that had ended (quit, crash or kill), found at open, newest first.
  const std::vector<JournalJob>& interruptedAtOpen() const { return interrupted_; }
  // The id this process records on the jobs it runs ("" when no owner lock could be had: its jobs
  // then read as interrupted to other processes, as before owners were recorded).
  const std::string& ownerID() const { return ownerID_; }

  // Writes every status change queued before the call, and checkpoints as the writer thread does.
  void flush();

  // Newest first; `limit` out of 1..kMaxPageSize reads as the nearest bound (0 or less: the default).
  // `before` is a job id: only older jobs are listed.
  Result<std::vector<JournalJob>> listJobs(int limit = kDefaultPageSize, std::string_view before = {});
  Result<JournalJobDetail> getJob(std::string_view id, const JournalTaskPage& page = {});
  // The jobs now "interrupted" (the process that ran them ended first), newest first, at most a page.
  // Like every read, it first marks interrupted the running jobs whose owner is gone.
  Result<std::vector<JournalJob>> listInterrupted();
  // Removes the job from the journal; its result files are left alone.
  Status deleteJob(std::string_view id);

  // Makes this process the job's owner before it acts on the job, so that no other process acts on
  // it at the same time: the job reads "running" from then on. Fails "job is running in another
  // process: <id>" when a live process owns it running, and "job not found: <id>". A job this
  // process runs already is left as it is (not Taken).
  Result<JobClaim> claim(std::string_view id);
  // Undoes a claim whose action did not start: the job reads as it did before.
  Status release(const JobClaim& claim);

  // JobRecorder
  Status jobStarted(const Job& job) override;
  void taskChanged(const TaskChange& change) override;
  Status jobResumed(const Job& job, const std::vector<std::int64_t>& positions) override;
  void jobEnded(const std::string& jobID, const std::string& status, Clock::TimePoint at) override;

  // Written before they return, in one transaction each, after whatever is queued.
  Status recordNow(const std::string& jobID, const std::vector<TaskChange>& changes);
  // Ends a job that no engine runs (one found interrupted, or one whose last tasks were settled
  // without running): "cancelled" also cancels its unfinished tasks. Unknown ids fail.
  Status endJobNow(const std::string& jobID, const std::string& status);

  Status taskOperationStarted(const TaskOperation& started) override;
  Result<RecordedRunState> recordedRun(std::string_view id);

 private:
  struct Op {
    std::optional<TaskChange> change;  // a task's change, or else the job's end
    std::string jobID;
    std::string endStatus;
    Clock::TimePoint endedAt{};
  };
  struct Statements;

  JobJournal(std::string path, Options options);
  // Opens the database, brings its schema up to date, prunes, marks interrupted the jobs of owners
  // that are gone and prepares the statements. `fault` receives the kind of a failure.
  Status connectLocked(sqlite::Fault& fault, std::vector<JournalJob>& interrupted);
  // Marks interrupted the running jobs whose owner is gone; returns them as they now read.
  Result<std::vector<JournalJob>> settleLocked();
  Result<std::vector<JournalJob>> selectLocked(std::int64_t limit, std::optional<std::int64_t> beforeSeq,
                                               std::string_view onlyStatus = {});
  // After a failed call: when the database is damaged, moves it aside and starts afresh (true).
  bool repairedLocked();
  // Runs `read`; when it fails on damage, repairs and runs it once more on the fresh database.
  template <class Read>
  auto readLocked(Read read) -> decltype(read());
  void enqueue(Op op);
  void runWriter(std::stop_token stop);
  // Writes the queued operations; the caller holds dbMutex_.
  void drainLocked();
  // On the writer thread: checkpoints when enough was written, and empties the log when it has
  // grown past its limit.
  void checkpointIfDueLocked();
  void countChangesLocked(std::int64_t rows);
  std::int64_t logFileSize() const;
  Status writeOps(const std::vector<Op>& ops);
  Status writeStart(const Job& job);
  // Deletes the job of row `seq` while its start is unfinished (see writeStart).
  Status deleteStartLocked(std::int64_t seq);
  // Runs `write` under the database lock once the queue is written; a failure (`failure` formats
  // an exception's text) is logged once per job.
  Status writeNow(const std::string& jobID, const char* failure, const std::function<Status()>& write);
  // Logs a failed write once per job.
  void reportFailure(const std::string& jobID, const Error& error);
  // The run's choices, and at a resume (`positions` given) each task's operation; the caller holds
  // dbMutex_ in a transaction.
  Status writeRunLocked(const Job& job, const std::vector<std::int64_t>& positions);

  std::string path_;
  Options options_;
  Clock& clock_;
  std::string ownersFolder_;
  std::optional<OwnerLock> owner_;
  std::string ownerID_;
  // The file the connection opened, so that a repair never moves aside a database another process
  // has already replaced.
  std::optional<std::pair<dev_t, ino_t>> fileID_;
  std::string movedAsideTo_;
  std::vector<JournalJob> interrupted_;

  // Guards the database and its statements; taken before queueMutex_ when both are needed.
  std::mutex dbMutex_;
  std::unique_ptr<sqlite::Database> db_;
  std::unique_ptr<Statements> statements_;
  std::atomic<bool> enabled_{false};
  std::set<std::string> failedJobs_;
  // Rows written since the last checkpoint, and since the last attempt to empty the log. The writer
  // thread checkpoints, so that no job's start pays for it.
  std::int64_t changesSinceCheckpoint_ = 0;
  std::int64_t changesSinceTruncate_ = 0;
  // Changes to wait for before the next attempt to empty the log, after one that readers held off.
  static constexpr std::int64_t kTruncateRetryAfter = 500;
  std::int64_t truncateHeldOffFor_ = 0;
  std::atomic<bool> checkpointDue_{false};

  std::mutex queueMutex_;
  std::condition_variable_any queueChanged_;
  std::vector<Op> queue_;
  std::jthread writer_;  // last: started once the members it uses exist
};

}  // namespace pictavo
