#pragma once
// A thin layer over SQLite: a connection opened in WAL mode with a busy timeout and foreign keys on,
// prepared statements whose values are always bound (never spliced into SQL text), and transactions
// that roll back unless committed. Only this unit includes the C API.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pictavo::sqlite {

// The kind of the last failure, for callers that react to a damaged file differently from a full disk.
enum class Fault { None, Corrupt, ReadOnly, Full, CantOpen, Busy, Other };

class Statement;
class Transaction;

namespace detail {
struct Connection;
}

class Database {
 public:
  struct Options {
    std::chrono::milliseconds busyTimeout{5000};
    // The owner checkpoints the write-ahead log itself (checkpoint()), so that no commit pays for
    // copying the log into the file.
    bool checkpointsByCaller = false;
    // The owner never uses the connection from two threads at once: SQLite's own locking is skipped.
    bool serialisedByCaller = false;
  };
  // Opens the database at `path`, creating it when missing (with 32 KiB pages), and sets WAL mode, full sync and foreign
  // keys. A file that is not a database fails here (Fault::Corrupt), and so does one that can only be
  // read (Fault::ReadOnly). `fault`, when given, receives the kind of failure.
  static Result<Database> open(const std::string& path, Options options, Fault* fault = nullptr);
  static Result<Database> open(const std::string& path, Fault* fault = nullptr) { return open(path, Options{}, fault); }

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Runs SQL text that is part of the program (schema, pragmas); never text built from values.
  Status exec(const char* sql);
  // Copies what the write-ahead log holds into the database file, as far as readers allow.
  Status checkpoint() { return exec("PRAGMA wal_checkpoint(PASSIVE)"); }
  // What a checkpoint did: `complete` when the whole log was copied (and, for Truncate, the log
  // file emptied); false when other connections' readers or writers kept it from that.
  struct Checkpointed {
    bool complete = false;
    std::int64_t logFrames = 0;
    std::int64_t copiedFrames = 0;
  };
  enum class CheckpointMode { Passive, Truncate };
  // Passive copies as far as readers allow and never waits. Truncate also waits, at most `wait`,
  // for the writer and the readers of other connections that still need the log, then empties the
  // log file; meanwhile other writers wait. The connection's own busy timeout is kept for the rest.
  Result<Checkpointed> checkpoint(CheckpointMode mode, std::chrono::milliseconds wait = {});
  // The size a reset write-ahead log file is cut back to (PRAGMA journal_size_limit).
  Status limitLogSize(std::int64_t bytes);
  Result<Statement> prepare(std::string_view sql);
  // BEGIN IMMEDIATE: takes the write lock at once, so a busy database waits here, not mid-way.
  Result<Transaction> begin();

  Result<std::int64_t> userVersion();
  Status setUserVersion(std::int64_t version);
  // Rows changed by the last statement.
  std::int64_t changes() const;
  std::int64_t lastInsertRowid() const;
  // The kind of the last failure any call on this connection (or its statements) returned.
  Fault lastFault() const;
  const std::string& path() const;

 private:
  explicit Database(std::unique_ptr<detail::Connection> c);
  std::unique_ptr<detail::Connection> c_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Parameters are numbered from 1, as ?1, ?2 in the SQL text.
  Status bindInt(int index, std::int64_t value);
  Status bindText(int index, std::string_view text);
  Status bindNull(int index);
  template <class T>
  Status bind(int index, const T& value) {
    if constexpr (std::is_same_v<T, std::nullopt_t>) {
      return bindNull(index);
    } else if constexpr (std::is_integral_v<T>) {
      return bindInt(index, static_cast<std::int64_t>(value));
    } else if constexpr (requires { value.has_value(); *value; }) {
      return value ? bind(index, *value) : bindNull(index);
    } else {
      return bindText(index, std::string_view(value));
    }
  }
  // Clears earlier bindings and binds `values` to ?1, ?2, ...
  template <class... T>
  Status bindAll(const T&... values) {
    PICTAVO_TRY(reset());
    int index = 0;
    Status status = ok();
    ((status = status ? bind(++index, values) : status), ...);
    return status;
  }

  // Steps once: true when a row is ready to be read, false when the statement has finished.
  Result<bool> step();
  // Steps to the end (for statements that return no rows) and resets.
  Status run();
  // Makes the statement ready to run again; bindings are cleared too.
  Status reset();

  std::int64_t columnInt(int column) const;
  std::string columnText(int column) const;
  bool columnIsNull(int column) const;
  std::optional<std::int64_t> columnOptionalInt(int column) const;

 private:
  friend class Database;
  Statement(detail::Connection* c, sqlite3_stmt* stmt) : c_(c), stmt_(stmt) {}
  detail::Connection* c_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : c_(other.c_) { other.c_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  // Rolls back unless committed.
  ~Transaction();
  Status commit();

 private:
  friend class Database;
  explicit Transaction(detail::Connection* c) : c_(c) {}
  detail::Connection* c_ = nullptr;
};

}  // namespace pictavo::sqlite
