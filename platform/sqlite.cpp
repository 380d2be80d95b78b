#include "platform/sqlite.h"

#include <sqlite3.h>

namespace pictavo::sqlite {

namespace detail {
struct Connection {
  sqlite3* db = nullptr;
  std::string path;
  Fault lastFault = Fault::None;
  std::chrono::milliseconds busyTimeout{0};
  ~Connection() {
    // _v2: a statement still alive does not keep the close from happening later.
    if (db != nullptr) sqlite3_close_v2(db);
  }
};
}  // namespace detail

namespace {

Fault faultOf(int code) {
  switch (code & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return Fault::None;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Fault::Corrupt;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return Fault::ReadOnly;
    case SQLITE_FULL:
      return Fault::Full;
    case SQLITE_CANTOPEN:
      return Fault::CantOpen;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Fault::Busy;
    default:
      return Fault::Other;
  }
}

// Records the failure's kind on the connection and builds "what failed: cause".
std::unexpected<Error> failure(detail::Connection* c, std::string_view what, int code) {
  c->lastFault = faultOf(code);
  const char* cause = c->db != nullptr ? sqlite3_errmsg(c->db) : sqlite3_errstr(code);
  // The connection's message may describe an earlier call when the code came from elsewhere.
  if (c->db != nullptr && (sqlite3_extended_errcode(c->db) & 0xff) != (code & 0xff)) cause = sqlite3_errstr(code);
  return errorf("%s: %s", what, cause);
}

}  // namespace

// ---- Database ------------------------------------------------------------------------------------

Database::Database(std::unique_ptr<detail::Connection> c) : c_(std::move(c)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

Result<Database> Database::open(const std::string& path, Options options, Fault* fault) {
  auto c = std::make_unique<detail::Connection>();
  c->path = path;
  auto give = [&](std::unexpected<Error> e) {
    if (fault != nullptr) *fault = c->lastFault;
    return e;
  };
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (options.serialisedByCaller ? SQLITE_OPEN_NOMUTEX : 0);
  int rc = sqlite3_open_v2(path.c_str(), &c->db, flags, nullptr);
  if (rc != SQLITE_OK) return give(failure(c.get(), format("failed to open database %s", path), rc));
  sqlite3_extended_result_codes(c->db, 1);
  c->busyTimeout = options.busyTimeout;
  sqlite3_busy_timeout(c->db, static_cast<int>(options.busyTimeout.count()));
  // SQLite falls back to reading alone when the file cannot be written; a journal needs to write.
  if (sqlite3_db_readonly(c->db, "main") == 1)
    return give(failure(c.get(), format("failed to open database %s", path), SQLITE_READONLY));

  Database db(std::move(c));
  // The first statements read the file's header: a file that is not a database fails here.
  // The page size takes effect only in a new file. A job's start writes megabytes in one commit:
  // with 32 KiB pages it costs about half of what it did with the default 4 KiB (fewer pages, and
  // fewer writes of the log).
  for (const char* pragma : {"PRAGMA page_size=32768", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                             "PRAGMA foreign_keys=ON"}) {
    if (auto done = db.exec(pragma); !done) {
      if (fault != nullptr) *fault = db.lastFault();
      return errorf("failed to open database %s: %v", path, done.error());
    }
  }
  if (options.checkpointsByCaller) {
    if (auto done = db.exec("PRAGMA wal_autocheckpoint=0"); !done) return errorf("failed to open database %s: %v", path, done.error());
  }
  if (fault != nullptr) *fault = Fault::None;
  return db;
}

Status Database::exec(const char* sql) {
  int rc = sqlite3_exec(c_->db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return failure(c_.get(), "failed to run statement", rc);
  return ok();
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(c_->db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return failure(c_.get(), "failed to prepare statement", rc);
  return Statement(c_.get(), stmt);
}

Result<Transaction> Database::begin() {
  PICTAVO_TRY(exec("BEGIN IMMEDIATE"));
  return Transaction(c_.get());
}

Result<std::int64_t> Database::userVersion() {
  PICTAVO_TRY_ASSIGN(auto stmt, prepare("PRAGMA user_version"));
  PICTAVO_TRY_ASSIGN(bool row, stmt.step());
  return row ? stmt.columnInt(0) : 0;
}

Status Database::setUserVersion(std::int64_t version) {
  // A pragma takes no bound parameters; the value is a number formatted here, not outside text.
  std::string sql = format("PRAGMA user_version=%d", version);
  return exec(sql.c_str());
}

Result<Database::Checkpointed> Database::checkpoint(CheckpointMode mode, std::chrono::milliseconds wait) {
  bool truncate = mode == CheckpointMode::Truncate;
  if (truncate) sqlite3_busy_timeout(c_->db, static_cast<int>(wait.count()));
  int logFrames = 0;
  int copiedFrames = 0;
  int rc = sqlite3_wal_checkpoint_v2(c_->db, nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                     &logFrames, &copiedFrames);
  if (truncate) sqlite3_busy_timeout(c_->db, static_cast<int>(c_->busyTimeout.count()));
  // Busy: others still need the log. Not a failure; the log waits for the next checkpoint.
  if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) return failure(c_.get(), "failed to checkpoint", rc);
  bool complete = rc == SQLITE_OK && copiedFrames == logFrames;
  return Checkpointed{complete, logFrames, copiedFrames};
}

Status Database::limitLogSize(std::int64_t bytes) {
  // A pragma takes no bound parameters; the value is a number formatted here, not outside text.
  std::string sql = format("PRAGMA journal_size_limit=%d", bytes);
  return exec(sql.c_str());
}

std::int64_t Database::changes() const { return sqlite3_changes64(c_->db); }
std::int64_t Database::lastInsertRowid() const { return sqlite3_last_insert_rowid(c_->db); }
Fault Database::lastFault() const { return c_->lastFault; }
const std::string& Database::path() const { return c_->path; }

// ---- Statement -----------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept : c_(other.c_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    c_ = other.c_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Statement::bindInt(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return failure(c_, "failed to bind parameter", rc);
  return ok();
}

Status Statement::bindText(int index, std::string_view text) {
  // Transient: SQLite copies the text, so the caller's buffer may go before the statement runs.
  // An empty view may have no buffer at all, which SQLite would bind as NULL instead of ''.
  const char* data = text.data() != nullptr ? text.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return failure(c_, "failed to bind parameter", rc);
  return ok();
}

Status Statement::bindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return failure(c_, "failed to bind parameter", rc);
  return ok();
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto error = failure(c_, "failed to run statement", rc);
  sqlite3_reset(stmt_);
  return error;
}

Status Statement::run() {
  for (;;) {
    PICTAVO_TRY_ASSIGN(bool row, step());
    if (!row) break;
  }
  return reset();
}

Status Statement::reset() {
  sqlite3_reset(stmt_);  // repeats the last step's error, which that step has reported already
  sqlite3_clear_bindings(stmt_);
  return ok();
}

std::int64_t Statement::columnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::columnText(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Statement::columnIsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::optional<std::int64_t> Statement::columnOptionalInt(int column) const {
  if (columnIsNull(column)) return std::nullopt;
  return columnInt(column);
}

// ---- Transaction ---------------------------------------------------------------------------------

Transaction::~Transaction() {
  // SQLite may already have rolled back on its own after some errors (a full disk, for one).
  if (c_ != nullptr && sqlite3_get_autocommit(c_->db) == 0) sqlite3_exec(c_->db, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::commit() {
  if (c_ == nullptr) return fail("failed to commit: transaction already ended");
  int rc = sqlite3_exec(c_->db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return failure(c_, "failed to commit", rc);
  c_ = nullptr;
  return ok();
}

}  // namespace pictavo::sqlite
