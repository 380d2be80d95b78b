/*
 * Runs the rate and flag commands. parse builds MarksOptions, and the command word decides whether
 * a rating or exactly one flag option is required. runMarksCommand then changes each file's marks
 * through updateFileMarks. Every file is tried even after a failure; each failure is named, and a
 * closing line counts them.
 */
#include "cli/marks_command.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <sstream>
#include <variant>

#include "backend/file_marks.h"
#include "cli/options.h"
#include "platform/files.h"

namespace pictavo::cli {
namespace {

void say(int fd, const std::string& text) { (void)writeAll(fd, text); }

struct MarksOptions {
  bool rate = false;
  std::int64_t rating = 0;
  MarkFlag flag = MarkFlag::None;
  std::vector<std::string> files;
};

// The options, or the exit status after help or a usage error has been printed.
std::variant<MarksOptions, int> parse(const std::vector<std::string>& args, int outFd, int errFd) {
  MarksOptions o;
  // Any command word other than "rate" is parsed as the flag command.
  o.rate = args.at(0) == "rate";
  CLI::App app{o.rate ? "Writes a rating into each file (a rating above 0 takes a reject away)"
                      : "Writes a flag into each file (a reject takes the rating away)",
               "pictavo " + args[0]};
  if (o.rate) {
    app.add_option("--rating", o.rating, "0 to 5; 0 removes the rating")
        ->required()
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{kMaxRating}));
  } else {
    auto* group = app.add_option_group("flag", "One of them");
    group->add_flag_callback("--pick", [&o] { o.flag = MarkFlag::Pick; }, "Mark as a pick");
    group->add_flag_callback("--reject", [&o] { o.flag = MarkFlag::Reject; }, "Mark as rejected");
    group->add_flag_callback("--none", [&o] { o.flag = MarkFlag::None; }, "Take the flag away");
    // Exactly one of the three flag options must be given, so "--pick --reject" is a usage error.
    group->require_option(1);
  }
  app.add_option("FILE", o.files, "PNG, JPEG, WebP or MP4 files")->required();
  std::vector<const char*> argv{"pictavo"};
  // The command word is skipped, because CLI11 expects the program name first.
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    int code = app.exit(e, out, err);
    say(outFd, out.str());
    say(errFd, err.str());
    return code == 0 ? kExitOk : kExitUsage;
  }
  return o;
}

}  // namespace

bool isMarksCommand(std::string_view arg) { return arg == "rate" || arg == "flag"; }

int runMarksCommand(const std::vector<std::string>& args, int outFd, int errFd) {
  auto parsed = parse(args, outFd, errFd);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const MarksOptions& o = std::get<MarksOptions>(parsed);
  int failed = 0;
  for (const std::string& file : o.files) {
    // The callback edits the marks already in the file, so rating leaves the flag alone and
    // flagging leaves the rating alone, except as below.
    Status done = updateFileMarks(file, [&](FileMarks& marks) {
      if (o.rate) {
        marks.rating = static_cast<int>(o.rating);
        // A positive rating clears a reject: rating 3 on a rejected file leaves it unflagged,
        // while rating 0 keeps the reject.
        if (o.rating > 0 && marks.flag == MarkFlag::Reject) marks.flag = MarkFlag::None;
      } else {
        marks.flag = o.flag;
      }
    });
    if (!done) {
      ++failed;
      say(errFd, "pictavo: " + file + ": " + done.error().text() + "\n");
    }
  }
  // With 2 of 5 files failing, this prints "2 of 5 files not marked" and returns 1.
  if (failed > 0) {
    say(errFd, "pictavo: " + std::to_string(failed) + " of " + std::to_string(o.files.size()) + " files not marked\n");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace pictavo::cli
