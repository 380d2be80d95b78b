/*
 * Tests FreedesktopTrash on a data folder inside a TempDir, with a ManualClock and TZ set to UTC.
 * Files move into Trash/files with a .trashinfo description beside them, and taken names are
 * numbered. Failed moves leave no description, and restore puts a file back only where nothing is
 * in the way. The data home comes from XDG_DATA_HOME or HOME. A file on another file system goes
 * to the trash at the top of that file system.
 */
#include "platform/freedesktop_trash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "support/test_support.h"

namespace pictavo {
namespace {

using testing::ManualClock;
using testing::ScopedEnv;
using testing::TempDir;

namespace fs = std::filesystem;

// Returns the permission bits with setuid, setgid and sticky included (07777), or -1 when stat
// fails.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

class FreedesktopTrashTest : public ::testing::Test {
 protected:
  // Members are set up in declaration order: tz_ first, then dir_, data_, clock_ and trash_. data_
  // needs dir_ and trash_ needs both, so that order must hold. tzset then makes the C library use
  // UTC.
  FreedesktopTrashTest() : data_(dir_.file("data")), trash_(data_, clock_) { ::tzset(); }

  // The paths where the trash is expected to put a file and its description under data_.
  std::string trashed(const std::string& name) const { return data_ + "/Trash/files/" + name; }
  std::string info(const std::string& name) const { return data_ + "/Trash/info/" + name + ".trashinfo"; }

  ScopedEnv tz_{"TZ", "UTC"};
  TempDir dir_;
  std::string data_;
  ManualClock clock_;  // 2027-01-15 08:00:00 UTC
  FreedesktopTrash trash_;
};

TEST_F(FreedesktopTrashTest, MovesTheFileAndDescribesIt) {
  dir_.write("out/a b%ü.png", "pixels");
  std::string original = dir_.file("out/a b%ü.png");

  auto moved = trash_.moveToTrash(original);
  // The name has a space, '%' and a non-ASCII letter. The trashed file keeps the raw name, while
  // the Path line percent-encodes them: %20, %25, and %C3%BC for the letter's two UTF-8 bytes.
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, trashed("a b%ü.png"));
  EXPECT_FALSE(fs::exists(original));
  EXPECT_EQ(dir_.read("data/Trash/files/a b%ü.png"), "pixels");
  EXPECT_EQ(dir_.read("data/Trash/info/a b%ü.png.trashinfo"),
            "[Trash Info]\nPath=" + dir_.path() + "/out/a%20b%25%C3%BC.png\nDeletionDate=2027-01-15T08:00:00\n");
  // Other users must not see what was deleted.
  for (const char* folder : {"/Trash", "/Trash/files", "/Trash/info"}) EXPECT_EQ(modeOf(data_ + folder), 0700) << folder;
}

TEST_F(FreedesktopTrashTest, DeletionDateIsLocalTime) {
  // EST5 is five hours behind UTC, so the clock's 08:00 is written as 03:00: DeletionDate is local
  // time without a zone.
  ScopedEnv tz("TZ", "EST5");
  ::tzset();
  dir_.write("a.png", "a");
  ASSERT_TRUE(trash_.moveToTrash(dir_.file("a.png")));
  EXPECT_NE(dir_.read("data/Trash/info/a.png.trashinfo").find("\nDeletionDate=2027-01-15T03:00:00\n"), std::string::npos);
}

TEST_F(FreedesktopTrashTest, TakenNamesAreNumbered) {
  // A description alone, or a file alone (its description lost), each hold a name.
  fs::create_directories(data_ + "/Trash/files");
  fs::create_directories(data_ + "/Trash/info");
  dir_.write("data/Trash/info/a.png.trashinfo", "[Trash Info]\n");
  dir_.write("data/Trash/files/a.2.png", "older");
  // a.png and a.2.png are both taken, so the first a.png becomes a.3.png and the next one a.4.png.
  // The number goes before the extension. For a name with a leading dot or no dot at all, it is
  // appended instead.
  struct Case {
    std::string folder, name, want;
  } cases[] = {
      {"one", "a.png", "a.3.png"},
      {"two", "a.png", "a.4.png"},
      {"one", ".hidden", ".hidden"},
      {"two", ".hidden", ".hidden.2"},
      {"one", "plain", "plain"},
      {"two", "plain", "plain.2"},
  };
  for (const auto& c : cases) {
    // Each file holds its folder's name, so the two trashed copies can be told apart.
    dir_.write(c.folder + "/" + c.name, c.folder);
    auto moved = trash_.moveToTrash(dir_.file(c.folder + "/" + c.name));
    ASSERT_TRUE(moved) << c.name << ": " << moved.error().text();
    EXPECT_EQ(*moved, trashed(c.want)) << c.name;
    EXPECT_EQ(dir_.read("data/Trash/files/" + c.want), c.folder) << c.name;
    EXPECT_NE(dir_.read("data/Trash/info/" + c.want + ".trashinfo").find("Path=" + dir_.file(c.folder + "/" + c.name) + "\n"),
              std::string::npos)
        << c.name;
  }
  // The older numbered file is left as it was.
  EXPECT_EQ(dir_.read("data/Trash/files/a.2.png"), "older");
}

TEST_F(FreedesktopTrashTest, AFailedMoveLeavesNoDescription) {
  // A folder cannot move into a folder inside itself.
  fs::create_directories(dir_.file("data"));
  // The TempDir holds the trash, so it cannot be moved into it. rename fails with EINVAL, and no
  // description may remain.
  auto moved = trash_.moveToTrash(dir_.path());
  ASSERT_FALSE(moved);
  std::string name = fs::path(dir_.path()).filename().string();
  EXPECT_EQ(moved.error().text(), "rename " + dir_.path() + " " + trashed(name) + ": invalid argument");
  EXPECT_FALSE(fs::exists(info(name)));
  EXPECT_TRUE(fs::is_empty(data_ + "/Trash/info"));

  // A missing file fails at lstat, before anything is written.
  auto missing = trash_.moveToTrash(dir_.file("gone.png"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "lstat " + dir_.file("gone.png") + ": no such file or directory");
  EXPECT_TRUE(fs::is_empty(data_ + "/Trash/info"));
}

TEST_F(FreedesktopTrashTest, RestorePutsTheFileBackAndForgetsIt) {
  dir_.write("out/a.png", "a");
  // The modification time is set to 1,700,000,000 s, and restore must keep it.
  timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file("out/a.png").c_str(), times, 0), 0);
  auto moved = trash_.moveToTrash(dir_.file("out/a.png"));
  ASSERT_TRUE(moved);

  ASSERT_TRUE(trash_.restore(*moved, dir_.file("out/a.png")));
  EXPECT_EQ(dir_.read("out/a.png"), "a");
  EXPECT_EQ(fs::last_write_time(dir_.file("out/a.png")),
            fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))));
  // A restore removes both the trashed file and its description.
  EXPECT_FALSE(fs::exists(*moved));
  EXPECT_FALSE(fs::exists(info("a.png")));
}

TEST_F(FreedesktopTrashTest, RestoreNeverReplacesAFile) {
  dir_.write("out/a.png", "old");
  auto moved = trash_.moveToTrash(dir_.file("out/a.png"));
  ASSERT_TRUE(moved);
  dir_.write("out/a.png", "new");

  // The target exists, so restore refuses, and all three files stay as they were.
  auto restored = trash_.restore(*moved, dir_.file("out/a.png"));
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().text(), "restore target exists: " + dir_.file("out/a.png"));
  EXPECT_EQ(dir_.read("out/a.png"), "new");
  EXPECT_EQ(dir_.read("data/Trash/files/a.png"), "old");
  EXPECT_TRUE(fs::exists(info("a.png")));

  fs::remove(dir_.file("out/a.png"));
  ASSERT_TRUE(trash_.restore(*moved, dir_.file("out/a.png")));
  EXPECT_EQ(dir_.read("out/a.png"), "old");
  EXPECT_FALSE(fs::exists(info("a.png")));

  fs::remove(dir_.file("out/a.png"));
  // The trashed file is gone after the earlier restore, so rename fails with ENOENT.
  auto again = trash_.restore(*moved, dir_.file("out/a.png"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "failed to restore file: rename " + *moved + " " + dir_.file("out/a.png") +
                                      ": no such file or directory");
}

TEST(FreedesktopTrash, DataHomeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {"/x/data", "/home/u", "/x/data"},
      {"relative/data", "/home/u", "/home/u/.local/share"},
      {std::nullopt, "/home/u", "/home/u/.local/share"},
      {"", "", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
    EXPECT_EQ(FreedesktopTrash::userDataHome(), c.want) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
  // A trash with an empty data home is unavailable and refuses moves, and so is noTrash().
  FreedesktopTrash none("");
  EXPECT_FALSE(none.available());
  EXPECT_FALSE(none.moveToTrash("/tmp/x"));
  EXPECT_TRUE(FreedesktopTrash("/x/data").available());
  EXPECT_FALSE(noTrash().available());
}

// A file on another file system than the data folder goes to the trash at the top of its own.
TEST(FreedesktopTrash, OtherFileSystemUsesItsTopTrash) {
  // /dev/shm stands for another file system only when its device differs from the TempDir's. The
  // test also skips when the user's .Trash-<uid> there already exists, so no real trash is
  // touched.
  const std::string top = "/dev/shm";
  struct stat here {}, there {};
  TempDir data;
  if (::stat(data.path().c_str(), &here) != 0 || ::stat(top.c_str(), &there) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << top << " is not a file system of its own here";
  const std::string topTrash = top + "/.Trash-" + std::to_string(::getuid());
  if (fs::exists(topTrash)) GTEST_SKIP() << topTrash << " exists already; not touching it";

  std::string folder = top + "/pictavo-trash-test-" + std::to_string(::getpid());
  fs::create_directories(folder);
  std::ofstream(folder + "/a.png") << "a";
  FreedesktopTrash trash(data.path());
  auto moved = trash.moveToTrash(folder + "/a.png");
  // Every result is recorded before cleanup, and the assertions come after it, so a failing check
  // does not leave files in /dev/shm.
  bool infoWritten = fs::exists(topTrash + "/info/a.png.trashinfo");
  // When the move failed, restore is not tried and counts as ok; the assertion on moved then
  // reports the failure.
  Status restored = moved ? trash.restore(*moved, folder + "/a.png") : Status(ok());
  bool back = fs::exists(folder + "/a.png");
  bool infoLeft = fs::exists(topTrash + "/info/a.png.trashinfo");
  fs::remove_all(folder);
  fs::remove_all(topTrash);

  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, topTrash + "/files/a.png");
  EXPECT_TRUE(infoWritten);
  EXPECT_TRUE(restored);
  EXPECT_TRUE(back);
  EXPECT_FALSE(infoLeft);
  // Nothing went to the data folder's own trash.
  EXPECT_FALSE(fs::exists(data.file("Trash/files/a.png")));
}

}  // namespace
}  // namespace pictavo
