#include "platform/sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace pictavo::sqlite {
namespace {

using pictavo::testing::TempDir;

// Counts the rows of t with one step, since count(*) yields exactly one row. It returns -1 when
// prepare fails, so the caller's comparison fails too.
std::int64_t count(Database& db) {
  auto stmt = db.prepare("SELECT count(*) FROM t");
  EXPECT_TRUE(stmt && *stmt->step());
  return stmt ? stmt->columnInt(0) : -1;
}

TEST(Sqlite, OpensInWalModeWithForeignKeys) {
  TempDir dir;
  auto db = Database::open(dir.file("a.db"));
  ASSERT_TRUE(db) << db.error().text();
  // open must leave this connection in WAL mode with foreign keys enforced.
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->step());
  EXPECT_EQ(mode->columnText(0), "wal");
  auto keys = db->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(keys && *keys->step());
  EXPECT_EQ(keys->columnInt(0), 1);
}

// A checkpoint copies the log into the file: until then the file alone misses the rows.
TEST(Sqlite, AnOwnerThatCheckpointsItselfLeavesCommitsInTheLog) {
  TempDir dir;
  auto db = Database::open(dir.file("a.db"), {.checkpointsByCaller = true});
  ASSERT_TRUE(db) << db.error().text();
  auto pageSize = db->prepare("PRAGMA page_size");
  ASSERT_TRUE(pageSize && *pageSize->step());
  // A database whose owner runs its own checkpoints is expected to use 32768-byte pages.
  EXPECT_EQ(pageSize->columnInt(0), 32768);
  ASSERT_TRUE(db->exec("CREATE TABLE t (x TEXT)"));
  auto insert = db->prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(insert);
  // Far more than SQLite's own threshold of 1,000 pages.
  for (int i = 0; i < 1200; ++i) ASSERT_TRUE(insert->bindAll(std::string(30000, 'x')) && insert->run());
  // Measures the main file only, not the write-ahead log beside it.
  auto fileSize = [&] { return std::filesystem::file_size(dir.file("a.db")); };
  // About 36 MB went into the log as 1200 rows of 30,000 bytes, yet the main file stays under 1
  // MiB (1 << 20). After the checkpoint it must exceed 36,000,000 bytes.
  EXPECT_LT(fileSize(), 1u << 20) << "nothing was copied from the log by a commit";
  ASSERT_TRUE(db->checkpoint());
  EXPECT_GT(fileSize(), 30000u * 1200u);
}

TEST(Sqlite, ValuesAreBoundNeverSpliced) {
  TempDir dir;
  auto db = Database::open(dir.file("a.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (a TEXT, b INTEGER, c INTEGER)"));
  auto insert = db->prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(insert);
  // Text shaped like SQL must be stored as data. If it were spliced into the statement, it would
  // drop t.
  const std::string tricky = "x'); DROP TABLE t; --";
  // An empty optional binds NULL, and a set one binds its integer.
  ASSERT_TRUE(insert->bindAll(tricky, 7, std::optional<std::int64_t>()));
  ASSERT_TRUE(insert->run());
  // Embedded NUL with an explicit length of 8 must survive, and 2^40 must not be cut to 32 bits.
  ASSERT_TRUE(insert->bindAll(std::string("with\0nul", 8), std::int64_t{1} << 40, std::optional<std::int64_t>(3)));
  ASSERT_TRUE(insert->run());
  // ORDER BY b gives the row with 7 first, then the one with 2^40.
  auto select = db->prepare("SELECT a, b, c FROM t ORDER BY b");
  ASSERT_TRUE(select && *select->step());
  EXPECT_EQ(select->columnText(0), tricky);
  EXPECT_EQ(select->columnInt(1), 7);
  EXPECT_TRUE(select->columnIsNull(2));
  EXPECT_EQ(select->columnOptionalInt(2), std::nullopt);
  ASSERT_TRUE(*select->step());
  EXPECT_EQ(select->columnText(0), std::string("with\0nul", 8));
  EXPECT_EQ(select->columnInt(1), std::int64_t{1} << 40);
  EXPECT_EQ(select->columnOptionalInt(2), 3);
  EXPECT_FALSE(*select->step());

  // An empty text is a text, whether or not its view points anywhere.
  ASSERT_TRUE(insert->bindAll(std::string_view(), 9, 0));
  ASSERT_TRUE(insert->run());
  auto empty = db->prepare("SELECT count(*) FROM t WHERE a = ''");
  ASSERT_TRUE(empty && *empty->step());
  EXPECT_EQ(empty->columnInt(0), 1);
}

TEST(Sqlite, ATransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto db = Database::open(dir.file("a.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (a INTEGER PRIMARY KEY)"));
  auto insert = db->prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(insert);
  {
    // The transaction is dropped without commit, so its row must be gone.
    auto tx = db->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(insert->bindAll(1));
    ASSERT_TRUE(insert->run());
  }
  EXPECT_EQ(count(*db), 0);
  {
    auto tx = db->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(insert->bindAll(1));
    ASSERT_TRUE(insert->run());
    ASSERT_TRUE(insert->bindAll(1));
    auto twice = insert->run();
    // A duplicate key fails with SQLite's constraint text, and lastFault reports it as Other, not
    // as a file fault.
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), "failed to run statement: UNIQUE constraint failed: t.a");
    EXPECT_EQ(db->lastFault(), Fault::Other);
  }
  // Dropping the transaction after the failure also discards the row inserted before it.
  EXPECT_EQ(count(*db), 0) << "the first row went with the failed transaction";
  {
    auto tx = db->begin();
    ASSERT_TRUE(insert->bindAll(2));
    ASSERT_TRUE(insert->run());
    // Only the committed transaction leaves a row.
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(*db), 1);
}

TEST(Sqlite, FaultsOfFilesThatCannotServe) {
  TempDir dir;
  dir.write("garbage.db", std::string(2048, 'g'));
  // The same fault variable is reused for both opens, so each open must set it itself.
  Fault fault = Fault::None;
  // 2048 bytes of 'g' fail on the first statement as Corrupt.
  auto garbage = Database::open(dir.file("garbage.db"), &fault);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(fault, Fault::Corrupt);
  EXPECT_EQ(garbage.error().text(),
            "failed to open database " + dir.file("garbage.db") + ": failed to run statement: file is not a database");

  // A path under missing folders fails on open as CantOpen.
  auto missing = Database::open(dir.file("no/such/folder/a.db"), &fault);
  ASSERT_FALSE(missing);
  EXPECT_EQ(fault, Fault::CantOpen);
  EXPECT_EQ(missing.error().text(), "failed to open database " + dir.file("no/such/folder/a.db") + ": unable to open database file");
}

}  // namespace
}  // namespace pictavo::sqlite
