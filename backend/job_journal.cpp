#include "backend/job_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/random.h"
#include "platform/sqlite.h"

namespace pictavo {
namespace {

using namespace std::chrono;

// Forward steps: entry n takes a database from version n to n + 1. A step is never edited once
// released; a change of schema is a new step.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE jobs (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  type TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  total_tasks INTEGER NOT NULL
);
CREATE INDEX jobs_by_start ON jobs(started_at);
CREATE TABLE tasks (
  job_seq INTEGER NOT NULL REFERENCES jobs(seq) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  task_index INTEGER NOT NULL,
  filename_prefix TEXT NOT NULL,
  settings TEXT NOT NULL,
  record TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  file_path TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  UNIQUE (job_seq, position)
);
-- The history's counts read this index alone.
CREATE INDEX tasks_by_status ON tasks(job_seq, status, error);
)sql",
    // The prompt each task was made from, for the history (no released program wrote version 1, so
    // there is nothing to fill in).
    R"sql(
ALTER TABLE tasks ADD COLUMN prompt TEXT NOT NULL DEFAULT '';
)sql",
    // The output settings are in the record already: a second copy cost a sixth of every start.
    R"sql(
ALTER TABLE tasks DROP COLUMN settings;
)sql",
    // The process that runs each job, so that another process tells a job still running there from
    // one cut off; every read looks for the running jobs, hence their index.
    R"sql(
ALTER TABLE jobs ADD COLUMN owner TEXT NOT NULL DEFAULT '';
CREATE INDEX jobs_by_status ON jobs(status);
)sql",
    // What a job's run was set to (output folder, concurrency, details; '' for jobs recorded before),
    // and the remote operation each task started, which a resume follows instead of paying again.
    R"sql(
ALTER TABLE jobs ADD COLUMN choices TEXT NOT NULL DEFAULT '';
ALTER TABLE tasks ADD COLUMN operation_id TEXT NOT NULL DEFAULT '';
)sql",
};
constexpr std::int64_t kSchemaVersion = std::size(kMigrations);

// A job whose tasks are still being written (see writeStart): never listed, and deleted once its
// owner is gone.
constexpr const char* kStarting = "starting";
// Task rows per transaction of a job's start.
constexpr std::size_t kStartPartRows = 2000;

std::int64_t millis(Clock::TimePoint t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }
Clock::TimePoint fromMillis(std::int64_t ms) { return Clock::TimePoint(duration_cast<Clock::TimePoint::duration>(milliseconds(ms))); }

// Invalid UTF-8 in a prompt must not keep a job out of the journal.
std::string jsonText(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string utcStamp(Clock::TimePoint t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&tt, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

bool exists(const std::string& path) { return statFile(path).kind != FileKind::Missing; }

// A database that SQLite calls damaged, or a file there that cannot even be read.
bool isDamaged(const std::string& path, sqlite::Fault fault) {
  if (fault == sqlite::Fault::Corrupt) return true;
  return fault == sqlite::Fault::CantOpen && statFile(path).kind == FileKind::Regular && ::access(path.c_str(), R_OK) != 0;
}

// Moves the database and its write-ahead log aside as "<path>.corrupt-<UTC time>"; returns the new name.
Result<std::string> moveAside(const std::string& path, Clock::TimePoint now) {
  std::string base = path + ".corrupt-" + utcStamp(now);
  std::string aside = base;
  for (int n = 2; exists(aside); ++n) aside = base + "-" + std::to_string(n);
  if (std::rename(path.c_str(), aside.c_str()) != 0)
    return errorf("failed to move damaged database aside: %s", errnoText(errno));
  // The log belongs to the old file: left in place, it would be read into the fresh one.
  if (exists(path + "-wal")) std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
  ::unlink((path + "-shm").c_str());
  return aside;
}

Status migrate(sqlite::Database& db) {
  PICTAVO_TRY_ASSIGN(std::int64_t version, db.userVersion());
  if (version > kSchemaVersion)
    return errorf("database version %d is newer than this program knows (%d)", version, kSchemaVersion);
  for (; version < kSchemaVersion; ++version) {
    PICTAVO_TRY_ASSIGN(auto tx, db.begin());
    PICTAVO_TRY(db.exec(kMigrations[version]));
    PICTAVO_TRY(db.setUserVersion(version + 1));
    PICTAVO_TRY(tx.commit());
  }
  return ok();
}

// The jobs below `beforeSeq` (all when none) of status `onlyStatus` (any when empty), newest first,
// with their counts and first prompt.
Result<std::vector<JournalJob>> selectJobs(sqlite::Database& db, std::int64_t limit,
                                           std::optional<std::int64_t> beforeSeq, std::string_view onlyStatus = {}) {
  PICTAVO_TRY_ASSIGN(auto stmt, db.prepare(R"sql(
SELECT j.id, j.type, j.status, j.started_at, j.ended_at, j.total_tasks,
  coalesce(sum(t.status = 'completed' AND t.error = ''), 0),
  coalesce(sum(t.status = 'failed' OR (t.status = 'completed' AND t.error <> '')), 0),
  coalesce(sum(t.status = 'cancelled'), 0),
  coalesce(sum(t.status IN ('pending', 'processing')), 0),
  (SELECT prompt FROM tasks WHERE job_seq = j.seq AND position = 0), j.owner
FROM (SELECT * FROM jobs WHERE (?1 IS NULL OR seq < ?1) AND (?2 = '' OR status = ?2) AND status <> 'starting'
      ORDER BY seq DESC LIMIT ?3) AS j
LEFT JOIN tasks AS t ON t.job_seq = j.seq
GROUP BY j.seq ORDER BY j.seq DESC)sql"));
  PICTAVO_TRY(stmt.bindAll(beforeSeq, onlyStatus, limit));
  std::vector<JournalJob> jobs;
  for (;;) {
    PICTAVO_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    JournalJob& job = jobs.emplace_back();
    job.ID = stmt.columnText(0);
    job.Type = stmt.columnText(1);
    job.Status = stmt.columnText(2);
    job.StartedAt = fromMillis(stmt.columnInt(3));
    if (auto ended = stmt.columnOptionalInt(4)) job.EndedAt = fromMillis(*ended);
    job.TotalTasks = stmt.columnInt(5);
    job.SucceededTasks = stmt.columnInt(6);
    job.FailedTasks = stmt.columnInt(7);
    job.CancelledTasks = stmt.columnInt(8);
    job.UnfinishedTasks = stmt.columnInt(9);
    job.FirstPrompt = stmt.columnText(10);
    job.Owner = stmt.columnText(11);
  }
  return jobs;
}

Result<std::optional<std::int64_t>> seqOf(sqlite::Database& db, std::string_view id) {
  PICTAVO_TRY_ASSIGN(auto stmt, db.prepare("SELECT seq FROM jobs WHERE id = ?1"));
  PICTAVO_TRY(stmt.bindAll(id));
  PICTAVO_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt.columnInt(0));
}

// Prunes the jobs started too long ago, and all but the newest `keepJobs`.
Status prune(sqlite::Database& db, Clock::TimePoint now, const JobJournal::Options& options) {
  PICTAVO_TRY_ASSIGN(auto tx, db.begin());
  PICTAVO_TRY_ASSIGN(auto old, db.prepare("DELETE FROM jobs WHERE started_at < ?1"));
  PICTAVO_TRY(old.bindAll(millis(now - options.keepFor)));
  PICTAVO_TRY(old.run());
  PICTAVO_TRY_ASSIGN(auto beyond,
                     db.prepare("DELETE FROM jobs WHERE seq <= (SELECT seq FROM jobs ORDER BY seq DESC LIMIT 1 OFFSET ?1)"));
  PICTAVO_TRY(beyond.bindAll(options.keepJobs));
  PICTAVO_TRY(beyond.run());
  return tx.commit();
}

std::optional<std::pair<dev_t, ino_t>> fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Whether SQLite finds the database damaged. The connection's last fault is kept from its last
// failure, which may be an older one: a damaged file is never moved aside on that alone.
bool confirmedDamaged(sqlite::Database& db) {
  auto check = db.prepare("PRAGMA quick_check(1)");
  if (!check) return db.lastFault() == sqlite::Fault::Corrupt;
  auto row = check->step();
  if (!row) return db.lastFault() == sqlite::Fault::Corrupt;
  return !*row || check->columnText(0) != "ok";
}

}  // namespace

struct JobJournal::Statements {
  sqlite::Statement insertJob, insertTask, change, endJob, cancelTasks, resumeJob, resumeTask;
};

JobJournal::JobJournal(std::string path, Options options)
    : path_(std::move(path)), options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : systemClock()), ownersFolder_(path_ + ".owners") {}

std::unique_ptr<JobJournal> JobJournal::open(const std::string& path, Options options) {
  std::unique_ptr<JobJournal> journal(new JobJournal(path, std::move(options)));
  // Until the lock is had below: no job carries it, so every running job found is another's.
  journal->ownerID_ = randomHex(16);
  std::lock_guard lock(journal->dbMutex_);
  sqlite::Fault fault = sqlite::Fault::None;
  std::vector<JournalJob> interrupted;
  Status connected = journal->connectLocked(fault, interrupted);
  if (!connected && isDamaged(path, fault)) {
    logPrintf("job journal: %v", connected.error());
    if (auto aside = moveAside(path, journal->clock_.now()); aside) {
      journal->movedAsideTo_ = *aside;
      logPrintf("job journal: the damaged database was moved aside as %s; a new one is made", *aside);
      connected = journal->connectLocked(fault, interrupted);
    } else {
      connected = std::unexpected(aside.error());
    }
  }
  if (!connected) {
    logPrintf("job journal off: %v", connected.error());
    return journal;
  }
  journal->interrupted_ = std::move(interrupted);
  // The lock lives as long as this process: another process reading the journal then knows the
  // jobs recorded with its id are still running.
  if (auto owner = OwnerLock::acquire(journal->ownersFolder_); owner) {
    journal->ownerID_ = owner->id();
    journal->owner_.emplace(std::move(*owner));
    OwnerLock::removeGone(journal->ownersFolder_);
  } else {
    // Without a lock this process's jobs read as interrupted to others, as they did before owners.
    logPrintf("job journal: %v; other processes will take this one's jobs for interrupted", owner.error());
  }
  journal->writer_ = std::jthread([j = journal.get()](std::stop_token stop) { j->runWriter(stop); });
  return journal;
}

Status JobJournal::connectLocked(sqlite::Fault& fault, std::vector<JournalJob>& interrupted) {
  // Every use of the connection holds dbMutex_.
  auto opened = sqlite::Database::open(
      path_, {.busyTimeout = options_.busyTimeout, .checkpointsByCaller = true, .serialisedByCaller = true}, &fault);
  if (!opened) return std::unexpected(opened.error());
  db_ = std::make_unique<sqlite::Database>(std::move(*opened));
  auto& db = *db_;
  Status prepared = [&]() -> Status {
    // Grouped status changes are not synced one by one: a power cut may take the last of them,
    // and a resume then finds their results on disk. Starts and other writes of their own sync.
    PICTAVO_TRY(db.exec("PRAGMA synchronous=NORMAL"));
    // A log reset after a checkpoint is cut back to a quarter of the limit, not kept at its largest.
    PICTAVO_TRY(db.limitLogSize(options_.logLimit / 4));
    PICTAVO_TRY(migrate(db));
    PICTAVO_TRY(prune(db, clock_.now(), options_));
    PICTAVO_TRY_ASSIGN(interrupted, settleLocked());
    PICTAVO_TRY_ASSIGN(auto insertJob, db.prepare("INSERT INTO jobs (id, type, status, started_at, total_tasks, owner) "
                                                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    PICTAVO_TRY_ASSIGN(auto insertTask,
                       db.prepare("INSERT INTO tasks (job_seq, position, task_index, filename_prefix, "
                                  "record, status, prompt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    PICTAVO_TRY_ASSIGN(auto change, db.prepare("UPDATE tasks SET status = ?3, error = ?4, file_path = ?5, "
                                                "attempts = attempts + ?6 "
                                                "WHERE job_seq = (SELECT seq FROM jobs WHERE id = ?1) AND position = ?2"));
    PICTAVO_TRY_ASSIGN(auto endJob, db.prepare("UPDATE jobs SET status = ?2, ended_at = ?3 WHERE id = ?1"));
    PICTAVO_TRY_ASSIGN(auto cancelTasks,
                       db.prepare("UPDATE tasks SET status = 'cancelled' WHERE job_seq = (SELECT seq FROM jobs WHERE id = ?1) "
                                  "AND status IN ('pending', 'processing')"));
    PICTAVO_TRY_ASSIGN(auto resumeJob,
                       db.prepare("UPDATE jobs SET status = 'running', ended_at = NULL, owner = ?2 WHERE id = ?1"));
    PICTAVO_TRY_ASSIGN(auto resumeTask, db.prepare("UPDATE tasks SET status = 'pending', error = '', file_path = '' "
                                                    "WHERE job_seq = (SELECT seq FROM jobs WHERE id = ?1) AND position = ?2"));
    statements_ = std::make_unique<Statements>(Statements{std::move(insertJob), std::move(insertTask), std::move(change),
                                                          std::move(endJob), std::move(cancelTasks), std::move(resumeJob),
                                                          std::move(resumeTask)});
    return ok();
  }();
  if (!prepared) {
    fault = db.lastFault();
    statements_.reset();
    db_.reset();
    return errorf("failed to open job journal %s: %v", path_, prepared.error());
  }
  fileID_ = fileIdentity(path_);
  changesSinceCheckpoint_ = 0;
  enabled_ = true;
  return ok();
}

Result<std::vector<JournalJob>> JobJournal::selectLocked(std::int64_t limit, std::optional<std::int64_t> beforeSeq,
                                                         std::string_view onlyStatus) {
  PICTAVO_TRY_ASSIGN(auto jobs, selectJobs(*db_, limit, beforeSeq, onlyStatus));
  for (auto& job : jobs) job.RunningElsewhere = job.Status == job_status::Running && job.Owner != ownerID_;
  return jobs;
}

Result<std::vector<JournalJob>> JobJournal::settleLocked() {
  PICTAVO_TRY_ASSIGN(auto owners, db_->prepare("SELECT DISTINCT owner FROM jobs WHERE status IN ('running', 'starting')"));
  std::set<std::string> gone;
  for (;;) {
    PICTAVO_TRY_ASSIGN(bool row, owners.step());
    if (!row) break;
    std::string owner = owners.columnText(0);
    if (owner != ownerID_ && !OwnerLock::isHeld(ownersFolder_, owner)) gone.insert(std::move(owner));
  }
  if (gone.empty()) return std::vector<JournalJob>();
  PICTAVO_TRY_ASSIGN(auto tx, db_->begin());
  PICTAVO_TRY_ASSIGN(auto running, selectLocked(-1, std::nullopt, job_status::Running));
  std::vector<JournalJob> interrupted;
  for (auto& job : running) {
    if (!gone.contains(job.Owner)) continue;
    job.Status = job_status::Interrupted;
    job.RunningElsewhere = false;
    interrupted.push_back(std::move(job));
  }
  // Only while the gone owner still has the job: one that another process has taken since is its.
  PICTAVO_TRY_ASSIGN(auto mark, db_->prepare("UPDATE jobs SET status = 'interrupted' WHERE status = 'running' AND owner = ?1"));
  // A start cut off sent nothing: the job goes, and its tasks with it.
  PICTAVO_TRY_ASSIGN(auto unstarted, db_->prepare("DELETE FROM jobs WHERE status = 'starting' AND owner = ?1"));
  for (const auto& owner : gone) {
    PICTAVO_TRY(mark.bindAll(owner));
    PICTAVO_TRY(mark.run());
    PICTAVO_TRY(unstarted.bindAll(owner));
    PICTAVO_TRY(unstarted.run());
  }
  PICTAVO_TRY(tx.commit());
  return interrupted;
}

bool JobJournal::repairedLocked() {
  if (!db_ || db_->lastFault() != sqlite::Fault::Corrupt || !confirmedDamaged(*db_)) return false;
  logPrintf("job journal: the database %s is damaged", path_);
  statements_.reset();
  db_.reset();
  enabled_ = false;
  std::string aside;
  // Another process may have found the damage first and made a fresh file: that one is kept.
  if (fileID_ && fileIdentity(path_) == fileID_) {
    auto moved = moveAside(path_, clock_.now());
    if (!moved) {
      logPrintf("job journal off: %v", moved.error());
      return false;
    }
    aside = *moved;
    logPrintf("job journal: the damaged database was moved aside as %s; a new one is made", aside);
  }
  sqlite::Fault fault = sqlite::Fault::None;
  std::vector<JournalJob> interrupted;
  if (auto connected = connectLocked(fault, interrupted); !connected) {
    logPrintf("job journal off: %v", connected.error());
    return false;
  }
  failedJobs_.clear();
  if (!aside.empty() && options_.onReset) options_.onReset(aside);
  return true;
}

template <class Read>
auto JobJournal::readLocked(Read read) -> decltype(read()) {
  drainLocked();  // what the engine already said reads back at once
  if (!db_) return fail("job journal is off");
  auto result = read();
  if (!result && repairedLocked()) return read();
  return result;
}

JobJournal::~JobJournal() {
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
  std::lock_guard lock(dbMutex_);
  drainLocked();
}

void JobJournal::flush() {
  if (!enabled()) return;
  std::lock_guard lock(dbMutex_);
  drainLocked();
  if (db_) checkpointIfDueLocked();
}

// ---- recording -----------------------------------------------------------------------------------

Status JobJournal::jobStarted(const Job& job) {
  Status written = writeNow(job.ID, "failed to record job start: %s", [&] {
    Status started = writeStart(job);
    // Decided under the database lock, which guards the count; the writer thread does the work.
    if (changesSinceCheckpoint_ >= options_.checkpointEvery || logFileSize() > options_.logLimit) checkpointDue_ = true;
    return started;
  });
  if (checkpointDue_) queueChanged_.notify_one();
  return written;
}

Status JobJournal::jobResumed(const Job& job, const std::vector<std::int64_t>& positions) {
  return writeNow(job.ID, "failed to record job resumption: %s", [&]() -> Status {
    auto& s = *statements_;
    PICTAVO_TRY_ASSIGN(auto tx, db_->begin());
    PICTAVO_TRY(s.resumeJob.bindAll(job.ID, ownerID_));
    PICTAVO_TRY(s.resumeJob.run());
    if (db_->changes() == 0) return errorf("job not found: %s", job.ID);
    countChangesLocked(static_cast<std::int64_t>(positions.size()));
    for (std::int64_t position : positions) {
      PICTAVO_TRY(s.resumeTask.bindAll(job.ID, position));
      PICTAVO_TRY(s.resumeTask.run());
    }
    PICTAVO_TRY(writeRunLocked(job, positions));
    return tx.commit();
  });
}

Status JobJournal::recordNow(const std::string& jobID, const std::vector<TaskChange>& changes) {
  std::vector<Op> ops;
  for (const auto& change : changes) ops.push_back(Op{change, change.JobID, {}, {}});
  return writeNow(jobID, "failed to record task changes: %s", [&] { return writeOps(ops); });
}

Status JobJournal::endJobNow(const std::string& jobID, const std::string& status) {
  if (!enabled()) return fail("job journal is off");
  return writeNow(jobID, "failed to record the end of a job: %s", [&]() -> Status {
    PICTAVO_TRY_ASSIGN(auto seq, seqOf(*db_, jobID));
    if (!seq) return errorf("job not found: %s", jobID);
    return writeOps({Op{std::nullopt, jobID, status, clock_.now()}});
  });
}

Status JobJournal::writeNow(const std::string& jobID, const char* failure, const std::function<Status()>& write) {
  if (!enabled()) return ok();
  std::lock_guard lock(dbMutex_);
  // Whatever was queued earlier goes first, so the file reads in the order the engine spoke.
  drainLocked();
  auto attempt = [&]() -> Status {
    if (!db_) return fail("job journal is off");
    // This commit is on disk before it returns, and with it every grouped change before it.
    Status written = db_->exec("PRAGMA synchronous=FULL");
    if (written) {
      written = [&]() -> Status {
        try {
          return write();
        } catch (const std::exception& e) {
          return errorf(failure, e.what());
        }
      }();
    }
    (void)db_->exec("PRAGMA synchronous=NORMAL");
    return written;
  };
  Status written = attempt();
  // On a database found damaged the write goes to the fresh one.
  if (!written && repairedLocked()) written = attempt();
  if (!written) reportFailure(jobID, written.error());
  return written;
}

Status JobJournal::writeStart(const Job& job) {
  auto& s = *statements_;
  // A large job is written in parts, each its own transaction with a checkpoint between them when
  // one is due: one transaction would keep every task record in the write-ahead log at once (over
  // a hundred MiB for 100,000 long prompts). Until the last part the job reads as starting, and no
  // reader lists it; a start cut off by a crash or a failure is deleted (its tasks with it), and no
  // request of such a job has been sent, since the engine runs none before its start is recorded.
  std::int64_t seq = 0;
  {
    PICTAVO_TRY_ASSIGN(auto tx, db_->begin());
    PICTAVO_TRY(s.insertJob.bindAll(job.ID, job.Type, kStarting, millis(job.Statistics.StartTime),
                                    static_cast<std::int64_t>(job.Tasks.size()), ownerID_));
    PICTAVO_TRY(s.insertJob.run());
    seq = db_->lastInsertRowid();
    PICTAVO_TRY(tx.commit());
  }
  Status written = [&]() -> Status {
    for (std::size_t first = 0; first < job.Tasks.size(); first += kStartPartRows) {
      const std::size_t end = std::min(job.Tasks.size(), first + kStartPartRows);
      PICTAVO_TRY_ASSIGN(auto tx, db_->begin());
      for (std::size_t i = first; i < end; ++i) {
        const Task& task = *job.Tasks[i];
        std::string prefix;
        if (const auto* media = dynamic_cast<const MediaTaskItem*>(task.Data.get())) prefix = media->ClientSettings.FilenamePrefix;
        std::string record = task.Data ? jsonText(task.Data->toJson()) : "null";
        std::string prompt = task.Data ? task.Data->promptText() : std::string();
        PICTAVO_TRY(s.insertTask.bindAll(seq, static_cast<std::int64_t>(i), task.TaskIndex, prefix, record,
                                         task.Status.empty() ? std::string(task_status::Pending) : task.Status, prompt));
        PICTAVO_TRY(s.insertTask.run());
      }
      PICTAVO_TRY(tx.commit());
      countChangesLocked(static_cast<std::int64_t>(end - first));
      if (changesSinceCheckpoint_ >= options_.checkpointEvery || logFileSize() > options_.logLimit)
        checkpointIfDueLocked();
    }
    PICTAVO_TRY_ASSIGN(auto tx, db_->begin());
    PICTAVO_TRY(writeRunLocked(job, {}));
    PICTAVO_TRY_ASSIGN(auto started, db_->prepare("UPDATE jobs SET status = ?2 WHERE seq = ?1"));
    PICTAVO_TRY(started.bindAll(seq, job_status::Running));
    PICTAVO_TRY(started.run());
    return tx.commit();
  }();
  if (!written) (void)deleteStartLocked(seq);
  return written;
}

Status JobJournal::deleteStartLocked(std::int64_t seq) {
  PICTAVO_TRY_ASSIGN(auto stmt, db_->prepare("DELETE FROM jobs WHERE seq = ?1 AND status = ?2"));
  PICTAVO_TRY(stmt.bindAll(seq, kStarting));
  return stmt.run();
}

void JobJournal::taskChanged(const TaskChange& change) {
  if (!enabled()) return;
  enqueue(Op{change, change.JobID, {}, {}});
}

void JobJournal::jobEnded(const std::string& jobID, const std::string& status, Clock::TimePoint at) {
  if (!enabled()) return;
  enqueue(Op{std::nullopt, jobID, status, at});
}

void JobJournal::enqueue(Op op) {
  bool first = false;
  try {
    std::lock_guard lock(queueMutex_);
    first = queue_.empty();
    queue_.push_back(std::move(op));
  } catch (const std::exception& e) {
    logPrintf("job journal: failed to queue a change of job %s: %s", op.jobID, e.what());
    return;
  }
  // The writer waits only for a first change: waking it for each later one while it gathers them
  // cost a wake-up and a turn on the queue's lock (which workers need) per change.
  if (first) queueChanged_.notify_one();
}

void JobJournal::runWriter(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(queueMutex_);
      if (!queueChanged_.wait(lock, stop, [&] { return !queue_.empty() || checkpointDue_; })) return;
      // Lets the changes of the next moments join this commit; closing cuts the wait short.
      if (!queue_.empty()) queueChanged_.wait_for(lock, stop, options_.groupFor, [] { return false; });
    }
    std::lock_guard lock(dbMutex_);
    drainLocked();
    if (db_) checkpointIfDueLocked();
  }
}

void JobJournal::countChangesLocked(std::int64_t rows) {
  changesSinceCheckpoint_ += rows;
  changesSinceTruncate_ += rows;
}

std::int64_t JobJournal::logFileSize() const {
  struct stat st {};
  if (::stat((path_ + "-wal").c_str(), &st) != 0) return 0;
  return st.st_size;
}

void JobJournal::checkpointIfDueLocked() {
  using Mode = sqlite::Database::CheckpointMode;
  checkpointDue_ = false;
  // A failure leaves the log to grow until the next try; nothing is lost.
  if (changesSinceCheckpoint_ >= options_.checkpointEvery) {
    changesSinceCheckpoint_ = 0;
    // Copies without waiting; a log copied whole is reset by the next commit.
    if (auto done = db_->checkpoint(Mode::Passive, {}); !done) logPrintf("job journal: checkpoint failed: %v", done.error());
  }
  // A reader that keeps its snapshot across commits (another connection: the library index's, or
  // another process's) keeps the log from being reset, so it grows with every commit. Once it is
  // past its limit, the log is emptied as soon as those readers let go.
  if (logFileSize() <= options_.logLimit || changesSinceTruncate_ < truncateHeldOffFor_) return;
  changesSinceTruncate_ = 0;
  auto done = db_->checkpoint(Mode::Truncate, options_.truncateWait);
  if (!done) logPrintf("job journal: checkpoint failed: %v", done.error());
  // Held off: tried again some changes later, not at every group, so that the writes of other
  // connections, which wait while it does, are not held up again and again.
  truncateHeldOffFor_ = done && done->complete ? 0 : kTruncateRetryAfter;
}

void JobJournal::drainLocked() {
  std::vector<Op> ops;
  {
    std::lock_guard lock(queueMutex_);
    ops.swap(queue_);
  }
  if (ops.empty() || !db_) return;
  Status written = [&]() -> Status {
    try {
      return writeOps(ops);
    } catch (const std::exception& e) {
      return errorf("failed to record task changes: %s", e.what());
    }
  }();
  // Changes found the database damaged: they are lost with it, and the next go to a fresh one.
  if (!written && repairedLocked()) return;
  for (const auto& op : ops) {
    if (!written) reportFailure(op.jobID, written.error());
    if (!op.change) failedJobs_.erase(op.jobID);  // the job is over: nothing more will be said of it
  }
}

Status JobJournal::writeOps(const std::vector<Op>& ops) {
  auto& s = *statements_;
  PICTAVO_TRY_ASSIGN(auto tx, db_->begin());
  countChangesLocked(static_cast<std::int64_t>(ops.size()));
  // A task usually starts and ends within one group: its changes are written as one, its last
  // status with one attempt for each time it was taken up.
  struct Merged {
    const TaskChange* last = nullptr;
    std::int64_t attempts = 0;
  };
  std::map<std::pair<std::string_view, std::int64_t>, Merged> merged;
  auto writeMerged = [&]() -> Status {
    for (const auto& [task, m] : merged) {
      PICTAVO_TRY(s.change.bindAll(m.last->JobID, m.last->Position, m.last->Status, m.last->Error, m.last->FilePath,
                                   m.attempts));
      PICTAVO_TRY(s.change.run());
    }
    merged.clear();
    return ok();
  };
  for (const auto& op : ops) {
    if (op.change) {
      const TaskChange& c = *op.change;
      Merged& m = merged[{c.JobID, c.Position}];
      m.last = &c;
      if (c.Status == task_status::Processing) ++m.attempts;
    } else {
      PICTAVO_TRY(writeMerged());  // the end cancels what is unfinished by then
      PICTAVO_TRY(s.endJob.bindAll(op.jobID, op.endStatus, millis(op.endedAt)));
      PICTAVO_TRY(s.endJob.run());
      if (op.endStatus == job_status::Cancelled) {
        PICTAVO_TRY(s.cancelTasks.bindAll(op.jobID));
        PICTAVO_TRY(s.cancelTasks.run());
      }
    }
  }
  PICTAVO_TRY(writeMerged());
  return tx.commit();
}

void JobJournal::reportFailure(const std::string& jobID, const Error& error) {
  if (failedJobs_.insert(jobID).second) logPrintf("job journal: failed to record job %s: %v", jobID, error);
}

// ---- reading -------------------------------------------------------------------------------------

Result<std::vector<JournalJob>> JobJournal::listJobs(int limit, std::string_view before) {
  if (!enabled()) return fail("job journal is off");
  if (limit <= 0) limit = kDefaultPageSize;
  limit = std::min(limit, kMaxPageSize);
  std::lock_guard lock(dbMutex_);
  return readLocked([&]() -> Result<std::vector<JournalJob>> {
    PICTAVO_TRY(settleLocked());
    std::optional<std::int64_t> beforeSeq;
    if (!before.empty()) {
      PICTAVO_TRY_ASSIGN(beforeSeq, seqOf(*db_, before));
      if (!beforeSeq) return errorf("job not found: %s", before);
    }
    return selectLocked(limit, beforeSeq);
  });
}

Result<std::vector<JournalJob>> JobJournal::listInterrupted() {
  if (!enabled()) return fail("job journal is off");
  std::lock_guard lock(dbMutex_);
  return readLocked([&]() -> Result<std::vector<JournalJob>> {
    PICTAVO_TRY(settleLocked());
    return selectLocked(kMaxPageSize, std::nullopt, job_status::Interrupted);
  });
}

Result<JournalJobDetail> JobJournal::getJob(std::string_view id, const JournalTaskPage& page) {
  if (!enabled()) return fail("job journal is off");
  std::lock_guard lock(dbMutex_);
  return readLocked([&]() -> Result<JournalJobDetail> {
    PICTAVO_TRY(settleLocked());
    PICTAVO_TRY_ASSIGN(auto seq, seqOf(*db_, id));
    if (!seq) return errorf("job not found: %s", id);
    PICTAVO_TRY_ASSIGN(auto jobs, selectLocked(1, *seq + 1));
    if (jobs.empty()) return errorf("job not found: %s", id);
    JournalJobDetail detail{std::move(jobs.front()), {}, 0};
    // ?2 is the page's status; "failed" counts as the job's failed count does.
    constexpr std::string_view kMatches =
        " WHERE job_seq = ?1 AND CASE ?2 WHEN '' THEN 1 "
        "WHEN 'failed' THEN status = 'failed' OR (status = 'completed' AND error <> '') "
        "WHEN 'unfinished' THEN status IN ('pending', 'processing', 'cancelled') ELSE status = ?2 END";
    PICTAVO_TRY_ASSIGN(auto count, db_->prepare(std::string("SELECT count(*) FROM tasks") + std::string(kMatches)));
    PICTAVO_TRY(count.bindAll(*seq, page.Status));
    PICTAVO_TRY_ASSIGN(bool counted, count.step());
    if (counted) detail.TaskTotal = count.columnInt(0);
    PICTAVO_TRY_ASSIGN(auto stmt, db_->prepare("SELECT position, task_index, filename_prefix, record, status, "
                                               "error, file_path, attempts, prompt FROM tasks" +
                                               std::string(kMatches) + " ORDER BY position LIMIT ?3 OFFSET ?4"));
    PICTAVO_TRY(stmt.bindAll(*seq, page.Status, page.Limit, std::max<std::int64_t>(page.Offset, 0)));
    for (;;) {
      PICTAVO_TRY_ASSIGN(bool row, stmt.step());
      if (!row) break;
      detail.Tasks.push_back(JournalTask{stmt.columnInt(0), stmt.columnInt(1), stmt.columnText(2), stmt.columnText(3),
                                         stmt.columnText(4), stmt.columnText(5), stmt.columnText(6), stmt.columnInt(7),
                                         stmt.columnText(8)});
    }
    return detail;
  });
}

Status JobJournal::deleteJob(std::string_view id) {
  if (!enabled()) return fail("job journal is off");
  std::lock_guard lock(dbMutex_);
  return readLocked([&]() -> Status {
    PICTAVO_TRY_ASSIGN(auto stmt, db_->prepare("DELETE FROM jobs WHERE id = ?1"));
    PICTAVO_TRY(stmt.bindAll(id));
    PICTAVO_TRY(stmt.run());
    if (db_->changes() == 0) return errorf("job not found: %s", id);
    return ok();
  });
}

// ---- ownership -----------------------------------------------------------------------------------

Result<JobClaim> JobJournal::claim(std::string_view id) {
  if (!enabled()) return fail("job journal is off");
  std::lock_guard lock(dbMutex_);
  return readLocked([&]() -> Result<JobClaim> {
    // The write lock from here to the commit: two processes claiming at once take turns.
    PICTAVO_TRY_ASSIGN(auto tx, db_->begin());
    PICTAVO_TRY_ASSIGN(auto seq, seqOf(*db_, id));
    if (!seq) return errorf("job not found: %s", id);
    PICTAVO_TRY_ASSIGN(auto jobs, selectLocked(1, *seq + 1));
    if (jobs.empty()) return errorf("job not found: %s", id);
    JobClaim claim{std::move(jobs.front()), false};
    JournalJob& job = claim.Job;
    if (job.Status == job_status::Running) {
      if (job.Owner == ownerID_) return claim;  // this process runs it: its own pipelines answer
      if (OwnerLock::isHeld(ownersFolder_, job.Owner)) return errorf("job is running in another process: %s", id);
      job.Status = job_status::Interrupted;  // its owner is gone
      job.RunningElsewhere = false;
    }
    PICTAVO_TRY_ASSIGN(auto take, db_->prepare("UPDATE jobs SET status = 'running', owner = ?2 WHERE seq = ?1"));
    PICTAVO_TRY(take.bindAll(*seq, ownerID_));
    PICTAVO_TRY(take.run());
    PICTAVO_TRY(tx.commit());
    claim.Taken = true;
    return claim;
  });
}

Status JobJournal::release(const JobClaim& claim) {
  if (!claim.Taken) return ok();
  return writeNow(claim.Job.ID, "failed to release a job: %s", [&]() -> Status {
    // Only while the claim still holds: a job the engine has started or ended since is left alone.
    PICTAVO_TRY_ASSIGN(auto back, db_->prepare("UPDATE jobs SET status = ?2 WHERE id = ?1 AND status = 'running' AND owner = ?3"));
    PICTAVO_TRY(back.bindAll(claim.Job.ID, claim.Job.Status, ownerID_));
    return back.run();
  });
}

// ---- runs: their choices and their tasks' remote operations ------------------------------------

Status JobJournal::writeRunLocked(const Job& job, const std::vector<std::int64_t>& positions) {
  // A job started with no choices (a prompt batch saves no files) records none.
  if (job.Choices != RunChoices{}) {
    PICTAVO_TRY_ASSIGN(auto choices, db_->prepare("UPDATE jobs SET choices = ?2 WHERE id = ?1"));
    PICTAVO_TRY(choices.bindAll(job.ID, toJSONText(job.Choices)));
    PICTAVO_TRY(choices.run());
  }
  if (positions.empty()) return ok();
  // A resumed task follows the operation it was given, and a retried one none: it starts anew.
  PICTAVO_TRY_ASSIGN(auto operation,
                     db_->prepare("UPDATE tasks SET operation_id = ?3 "
                                  "WHERE job_seq = (SELECT seq FROM jobs WHERE id = ?1) AND position = ?2"));
  for (std::size_t i = 0; i < positions.size() && i < job.Tasks.size(); ++i) {
    PICTAVO_TRY(operation.bindAll(job.ID, positions[i], job.Tasks[i]->OperationID));
    PICTAVO_TRY(operation.run());
  }
  return ok();
}

Status JobJournal::taskOperationStarted(const TaskOperation& started) {
  return writeNow(started.JobID, "failed to record a task's operation: %s", [&]() -> Status {
    PICTAVO_TRY_ASSIGN(auto stmt, db_->prepare("UPDATE tasks SET operation_id = ?3 "
                                               "WHERE job_seq = (SELECT seq FROM jobs WHERE id = ?1) AND position = ?2"));
    PICTAVO_TRY(stmt.bindAll(started.JobID, started.Position, started.OperationID));
    return stmt.run();
  });
}

Result<RecordedRunState> JobJournal::recordedRun(std::string_view id) {
  if (!enabled()) return fail("job journal is off");
  std::lock_guard lock(dbMutex_);
  drainLocked();  // what the engine already said reads back at once
  PICTAVO_TRY_ASSIGN(auto seq, seqOf(*db_, id));
  if (!seq) return errorf("job not found: %s", id);
  RecordedRunState state;
  PICTAVO_TRY_ASSIGN(auto job, db_->prepare("SELECT choices FROM jobs WHERE seq = ?1"));
  PICTAVO_TRY(job.bindAll(*seq));
  PICTAVO_TRY_ASSIGN(bool found, job.step());
  if (found && !job.columnText(0).empty()) {
    // A damaged record is not guessed at: the job then runs as the settings say, as before.
    if (auto choices = runChoicesFromJSON(job.columnText(0)); choices)
      state.Choices = std::move(*choices);
    else
      logPrintf("job journal: job %s: %v", id, choices.error());
  }
  PICTAVO_TRY_ASSIGN(auto tasks, db_->prepare("SELECT position, operation_id FROM tasks "
                                              "WHERE job_seq = ?1 AND operation_id <> '' AND status <> 'completed'"));
  PICTAVO_TRY(tasks.bindAll(*seq));
  for (;;) {
    PICTAVO_TRY_ASSIGN(bool row, tasks.step());
    if (!row) break;
    state.Operations.emplace(tasks.columnInt(0), tasks.columnText(1));
  }
  return state;
}

}  // namespace pictavo
