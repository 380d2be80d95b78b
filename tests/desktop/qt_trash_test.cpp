#include "shell/qt_trash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_support.h"

namespace pictavo {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Qt's trash on Linux is the freedesktop one: the file and its description go in, and both leave
// again when the file is restored.
TEST(QtTrashTest, MovesIntoTheDataFolderTrashAndBack) {
  testing::TempDir dir;
  testing::ScopedEnv data("XDG_DATA_HOME", dir.file("data"));
  dir.write("out/a.png", "pixels");
  QtTrash trash;
  ASSERT_TRUE(trash.available());

  auto moved = trash.moveToTrash(dir.file("out/a.png"));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(fs::path(*moved).parent_path(), fs::path(dir.file("data/Trash/files")));
  EXPECT_FALSE(fs::exists(dir.file("out/a.png")));
  EXPECT_EQ(contentOf(*moved), "pixels");
  std::string info = dir.file("data/Trash/info/" + fs::path(*moved).filename().string() + ".trashinfo");
  EXPECT_NE(contentOf(info).find("Path=" + dir.file("out/a.png")), std::string::npos);

  dir.write("out/a.png", "newer");
  auto refused = trash.restore(*moved, dir.file("out/a.png"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "restore target exists: " + dir.file("out/a.png"));
  EXPECT_EQ(contentOf(dir.file("out/a.png")), "newer");

  fs::remove(dir.file("out/a.png"));
  ASSERT_TRUE(trash.restore(*moved, dir.file("out/a.png")));
  EXPECT_EQ(contentOf(dir.file("out/a.png")), "pixels");
  EXPECT_FALSE(fs::exists(info));

  // The trash cannot be made where a file holds its name: the file stays, nothing appears below the
  // working folder.
  testing::ScopedCwd cwd(dir.path());
  testing::ScopedEnv blocked("XDG_DATA_HOME", dir.file("blocked"));
  dir.write("blocked/Trash", "");
  auto refusedMove = trash.moveToTrash(dir.file("out/a.png"));
  ASSERT_FALSE(refusedMove);
  EXPECT_EQ(refusedMove.error().text(), "move " + dir.file("out/a.png") + " to the trash: no trash folder could be made");
  EXPECT_EQ(contentOf(dir.file("out/a.png")), "pixels");
  EXPECT_FALSE(fs::exists(dir.file("files/a.png")));

  auto missing = trash.moveToTrash(dir.file("out/gone.png"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("move " + dir.file("out/gone.png") + " to the trash: "))
      << missing.error().text();
}

}  // namespace
}  // namespace pictavo
