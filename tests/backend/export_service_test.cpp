/*
 * Checks `exportFiles` in its three forms: copying into a folder, packing a zip archive, and
 * writing a PDF contact sheet beside the export. Each test starts from three PNGs that `SetUp`
 * writes into `out/` and lists in `items_`. Tests then add missing, broken, duplicate or extra
 * items, call `exportFiles` with a form, a destination and an optional sheet path, and inspect the
 * per-item results and the files left on disk. Archives and sheets are read back with the system
 * `unzip`, `pdfinfo` and `pdftotext` tools, so those must be installed.
 */
#include "backend/export_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/image.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using testing::commandOutput;
using testing::TempDir;

// Fills every band of every pixel with `shade`, so 64 by 48 gives 9216 bytes of flat colour before
// PNG encoding. Each call with a different shade yields different file bytes, which lets tests
// tell the copies apart.
std::string picture(int width, int height, unsigned char shade) {
  std::string pixels(static_cast<std::size_t>(width) * height * 3, static_cast<char>(shade));
  auto image = Image::fromPixels(width, height, 3, pixels);
  EXPECT_TRUE(image);
  auto png = image->encodePNG();
  EXPECT_TRUE(png);
  return *png;
}

// Splits on newlines and drops empty pieces, so "a\n\nb\n" gives {"a", "b"} and a trailing newline
// from a tool adds no empty entry.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Sorted so that comparisons do not depend on the order in which the directory happens to list its
// entries.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class ExportTest : public ::testing::Test {
 protected:
  // The three items differ in rating, flag and prompt, and the third has spaces, non-ASCII letters
  // and no prompt, so each export form meets all of these cases.
  void SetUp() override {
    std::filesystem::create_directory(dir_.file("out"));
    add("1_a_lighthouse.png", picture(64, 48, 40), 4, "pick", "a lighthouse at dawn");
    add("2_a_castle.png", picture(48, 64, 200), 0, "", "a castle on a hill");
    add("3 ünïcode.png", picture(32, 32, 120), 2, "reject", "");
  }
  void add(const std::string& name, const std::string& bytes, std::int64_t rating, std::string flag,
           std::string prompt) {
    dir_.write("out/" + name, bytes);
    // The item's id is "id-" plus its file name, and it points at the absolute path of the file
    // just written under `out/`.
    items_.push_back({"id-" + name, dir_.file("out/" + name), name, rating, std::move(flag), std::move(prompt)});
  }
  TempDir dir_;
  std::vector<ExportItem> items_;
};

// Five items reach the export: the three from `SetUp`, one whose file was never written, and the
// castle again. So progress must count to 5 with the failed item included, while only 4 are
// exported.
TEST_F(ExportTest, IntoAFolderCopiesEachFileAsItIsAndNeverOverwrites) {
  dir_.write("picked/1_a_lighthouse.png", "a file the user had there");
  items_.push_back({"id-gone", dir_.file("out/gone.png"), "gone.png", 0, "", ""});
  // Listed twice: the second copy takes the next free name.
  items_.push_back(items_[1]);
  std::vector<std::size_t> progress;
  auto done = exportFiles(items_, {ExportForm::Folder, dir_.file("picked"), ""}, {},
                          [&](std::size_t n, std::size_t total) {
                            EXPECT_EQ(total, 5u);
                            progress.push_back(n);
                          });
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(progress, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(done->Exported, 4);
  ASSERT_EQ(done->Results.size(), 5u);
  EXPECT_FALSE(done->Results[3].Success);
  EXPECT_EQ(done->Results[3].ID, "id-gone");
  EXPECT_NE(done->Results[3].Error.find("gone.png"), std::string::npos) << done->Results[3].Error;

  // A file copied under a name that is already taken gets " (2)" before its extension. The space
  // sorts before '.', which puts "(2)" names first here.
  EXPECT_EQ(filesIn(dir_.file("picked")),
            (std::vector<std::string>{"1_a_lighthouse (2).png", "1_a_lighthouse.png", "2_a_castle (2).png",
                                      "2_a_castle.png", "3 ünïcode.png"}));
  // The file already at the destination is left untouched; the lighthouse went to the free name
  // instead.
  EXPECT_EQ(dir_.read("picked/1_a_lighthouse.png"), "a file the user had there");
  EXPECT_EQ(dir_.read("picked/1_a_lighthouse (2).png"), dir_.read("out/1_a_lighthouse.png"));
  EXPECT_EQ(dir_.read("picked/2_a_castle (2).png"), dir_.read("out/2_a_castle.png"));
  EXPECT_EQ(dir_.read("picked/3 ünïcode.png"), dir_.read("out/3 ünïcode.png"));
  // The library sorts by modification time: the copy keeps the original's.
  EXPECT_EQ(std::filesystem::last_write_time(dir_.file("picked/2_a_castle.png")),
            std::filesystem::last_write_time(dir_.file("out/2_a_castle.png")));
}

// When the destination is the items' own folder, the call as a whole still succeeds, but every
// item fails, and no copy appears in `out/`.
TEST_F(ExportTest, AFolderExportRefusesTheFilesOwnFolder) {
  auto done = exportFiles(items_, {ExportForm::Folder, dir_.file("out"), ""});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->Exported, 0);
  for (const auto& result : done->Results) EXPECT_EQ(result.Error, "the destination is the file's own folder");
  EXPECT_EQ(filesIn(dir_.file("out")).size(), 3u);
}

// The missing file sits at index 1, between readable ones, and an unrelated file already holds the
// archive's name. The three readable files must still come out in their listed order.
TEST_F(ExportTest, AnArchiveHoldsEveryFileThatCouldBeReadAsItIs) {
  dir_.write("chosen.zip", "an older archive");
  items_.insert(items_.begin() + 1, {"id-gone", dir_.file("out/gone.png"), "gone.png", 0, "", ""});
  auto done = exportFiles(items_, {ExportForm::Zip, dir_.file("chosen.zip"), ""});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->Exported, 3);
  EXPECT_FALSE(done->Results[1].Success);

  const std::string archive = dir_.file("chosen.zip");
  // Debian's unzip: every entry's check sum holds, the names in order, each file byte for byte.
  EXPECT_NE(commandOutput("unzip -tq '" + archive + "'").find("No errors detected"), std::string::npos);
  EXPECT_EQ(lines(commandOutput("unzip -Z1 '" + archive + "'")),
            (std::vector<std::string>{"1_a_lighthouse.png", "2_a_castle.png", "3 ünïcode.png"}));
  for (const char* name : {"1_a_lighthouse.png", "2_a_castle.png", "3 ünïcode.png"})
    EXPECT_EQ(commandOutput("unzip -p '" + archive + "' '" + name + "'"), dir_.read(std::string("out/") + name)) << name;
  // Nothing left beside it but the archive.
  EXPECT_EQ(filesIn(dir_.path()), (std::vector<std::string>{"chosen.zip", "out"}));
}

// 3 files from `SetUp`, 1 that is not a picture, and 19 more make 23. That is one more than a page
// of 20, so the sheet needs two pages. A rating of 4 shows as four filled stars and one empty
// star.
TEST_F(ExportTest, AContactSheetHasAPageForEveryTwentyFilesWithTheirNamesRatingsAndPrompts) {
  add("broken.png", "not a picture at all", 5, "", "a broken file still gets its frame");
  for (int i = 0; i < 19; ++i) add("more_" + std::to_string(i) + ".png", picture(16, 16, 80), 1, "", "");
  ASSERT_EQ(items_.size(), 23u);
  auto done = exportFiles(items_, {ExportForm::Zip, dir_.file("all.zip"), dir_.file("sheet.pdf")});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->Sheet, dir_.file("sheet.pdf"));

  // Poppler's tools read it.
  EXPECT_NE(commandOutput("pdfinfo '" + dir_.file("sheet.pdf") + "'").find("Pages:           2"), std::string::npos);
  std::string text = commandOutput("pdftotext -layout '" + dir_.file("sheet.pdf") + "' -");
  for (const char* expected : {"1_a_lighthouse.png", "2_a_castle.png", "3 ünïcode.png", "broken.png", "more_18.png",
                               "a lighthouse at dawn", "a castle on a hill", "Pick", "Rejected", "★★★★☆"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in:\n" << text;
}

// The stop is requested before either call, so both forms must fail at once with the same text.
TEST_F(ExportTest, ACancelledExportLeavesNoArchiveOrSheet) {
  std::stop_source stop;
  stop.request_stop();
  for (ExportForm form : {ExportForm::Zip, ExportForm::Folder}) {
    auto done = exportFiles(items_, {form, dir_.file(form == ExportForm::Zip ? "x.zip" : "x"), dir_.file("x.pdf")},
                            stop.get_token());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "export: cancelled");
  }
  // The folder form leaves its destination folder behind, empty; no archive and no sheet is
  // written by either form.
  EXPECT_EQ(filesIn(dir_.path()), (std::vector<std::string>{"out", "x"}));
  EXPECT_TRUE(filesIn(dir_.file("x")).empty());
}

// Three ways the destination cannot be used: a folder under a regular file, an archive in a folder
// that does not exist, and no path at all. `rfind(prefix, 0) == 0` checks that the message starts
// with the prefix, so extra detail may follow it.
TEST_F(ExportTest, ADestinationThatCannotBeWrittenFailsTheExport) {
  dir_.write("a-file", "");
  auto intoFile = exportFiles(items_, {ExportForm::Folder, dir_.file("a-file/sub"), ""});
  ASSERT_FALSE(intoFile);
  EXPECT_EQ(intoFile.error().text().rfind("export: cannot use the folder " + dir_.file("a-file/sub"), 0), 0u)
      << intoFile.error().text();
  auto archive = exportFiles(items_, {ExportForm::Zip, dir_.file("missing/x.zip"), ""});
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().text().rfind("export: cannot write the archive " + dir_.file("missing/x.zip"), 0), 0u)
      << archive.error().text();
  EXPECT_EQ(exportFiles(items_, {ExportForm::Zip, "", ""}).error().text(), "export: no destination given");
}

}  // namespace
}  // namespace pictavo
