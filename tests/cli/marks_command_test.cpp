/*
 * Drives the rate and flag subcommands against a PNG and a JPEG in a temporary folder. After each
 * run it checks the exit status, what was said on standard error and the marks read back from both
 * files. The steps in the table run in order on the same two files, so each step's expected marks
 * are the state left by every step before it. The command writes to file descriptors, which
 * runMarks points at files and reads back once they are closed.
 */
#include "cli/marks_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend/file_marks.h"
#include "cli/options.h"
#include "platform/files.h"
#include "platform/image.h"
#include "support/test_support.h"

namespace pictavo::cli {
namespace {

using pictavo::testing::TempDir;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the command with its output and errors caught in files of `dir`; FILE in `args` stands for
// the folder.
Outcome runMarks(const TempDir& dir, std::vector<std::string> args) {
  for (auto& arg : args)
    if (arg.starts_with("FILE/")) arg = dir.path() + arg.substr(4);
  // O_TRUNC empties both files on every call, so out and err hold only this run's output.
  int out = ::open(dir.file("out.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(dir.file("err.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Outcome o;
  o.status = runMarksCommand(args, out, err);
  ::close(out);
  ::close(err);
  o.out = dir.read("out.txt");
  o.err = dir.read("err.txt");
  return o;
}

TEST(MarksCommand, RatesAndFlagsEachFileAndNamesTheOnesThatFail) {
  TempDir dir;
  // 36 is 4 times 3 times 3; the pixels only need to make a valid image that both encodings can
  // carry marks in.
  auto image = Image::fromPixels(4, 3, 3, std::string(36, '\x30')).value();
  dir.write("a.png", image.encodePNG().value());
  dir.write("b.jpg", image.encodeJPEG(80).value());
  EXPECT_TRUE(isCommandName("rate"));
  EXPECT_TRUE(isCommandName("flag"));
  // The fourth row shows a missing file fails the run and is named, yet both real files are still
  // rated. The third and fourth rows show that rejecting sets the rating to 0 and that a new
  // rating clears the reject flag.
  struct Step {
    std::vector<std::string> args;
    int status;
    FileMarks a, b;
    std::string error;  // a part of what is said on standard error
  } steps[] = {
      {{"rate", "--rating", "4", "FILE/a.png", "FILE/b.jpg"}, kExitOk, {4, MarkFlag::None}, {4, MarkFlag::None}, ""},
      {{"flag", "--pick", "FILE/b.jpg"}, kExitOk, {4, MarkFlag::None}, {4, MarkFlag::Pick}, ""},
      {{"flag", "--reject", "FILE/a.png"}, kExitOk, {0, MarkFlag::Reject}, {4, MarkFlag::Pick}, ""},
      {{"rate", "--rating", "2", "FILE/a.png", "FILE/missing.png", "FILE/b.jpg"},
       kExitFailed, {2, MarkFlag::None}, {2, MarkFlag::Pick}, "missing.png"},
      {{"flag", "--none", "FILE/b.jpg"}, kExitOk, {2, MarkFlag::None}, {2, MarkFlag::None}, ""},
      {{"rate", "--rating", "0", "FILE/a.png"}, kExitOk, {0, MarkFlag::None}, {2, MarkFlag::None}, ""},
      // Bad usage changes nothing.
      {{"rate", "--rating", "6", "FILE/b.jpg"}, kExitUsage, {0, MarkFlag::None}, {2, MarkFlag::None}, "--rating"},
      {{"rate", "FILE/b.jpg"}, kExitUsage, {0, MarkFlag::None}, {2, MarkFlag::None}, "--rating"},
      {{"rate", "--rating", "3"}, kExitUsage, {0, MarkFlag::None}, {2, MarkFlag::None}, "FILE"},
      {{"flag", "--pick", "--reject", "FILE/b.jpg"}, kExitUsage, {0, MarkFlag::None}, {2, MarkFlag::None}, ""},
      {{"flag", "FILE/b.jpg"}, kExitUsage, {0, MarkFlag::None}, {2, MarkFlag::None}, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::PrintToString(s.args));
    Outcome o = runMarks(dir, s.args);
    EXPECT_EQ(o.status, s.status) << o.err;
    EXPECT_EQ(readFileMarks(dir.file("a.png")).value(), s.a);
    EXPECT_EQ(readFileMarks(dir.file("b.jpg")).value(), s.b);
    // An empty expected error is found at position 0 of any text, so failing rows with no expected
    // text check only the status.
    if (s.status == kExitOk) EXPECT_EQ(o.err, "");
    else EXPECT_NE(o.err.find(s.error), std::string::npos) << o.err;
  }
  // Help goes to standard output and counts as success.
  Outcome help = runMarks(dir, {"flag", "--help"});
  EXPECT_EQ(help.status, kExitOk);
  EXPECT_NE(help.out.find("--reject"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace pictavo::cli
