/*
 * Runs the export command. parse turns the arguments into ExportOptions or an exit status.
 * mediaFilesIn lists the media files of the source folder, newest first. runExportCommand reads
 * each file's marks, keeps the files that pass the rating and flag filter, and hands them to
 * exportFiles. The source folder is read from the settings only when --from is absent. A filter
 * that matches nothing ends with 0 after a note; any file exportFiles could not copy is named on
 * its own line and makes the status 1.
 */
#include "cli/export_command.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <variant>

#include "backend/config_manager.h"
#include "backend/export_service.h"
#include "backend/file_marks.h"
#include "backend/file_service.h"
#include "backend/generation_details.h"
#include "cli/options.h"
#include "platform/files.h"
#include "platform/format.h"

namespace pictavo::cli {
namespace {

// Write failures are ignored, so a message that cannot be printed never changes the exit status.
void say(int fd, const std::string& text) { (void)writeAll(fd, text); }

struct ExportOptions {
  std::string from;
  std::int64_t minRating = 0;
  std::optional<std::string> flag;
  std::string to;
  std::string sheet;
};

// CLI11 reports help as exit code 0, which becomes kExitOk; every other parse error becomes
// kExitUsage (2).
std::variant<ExportOptions, int> parse(const std::vector<std::string>& args, int outFd, int errFd) {
  ExportOptions o;
  CLI::App app{"Copies the files whose rating and flag pass the filter into a folder, or into one ZIP archive "
               "when the destination ends in .zip; the marks are read from the files",
               "pictavo export"};
  app.add_option("--to", o.to, "The folder (made when missing), or the archive FILE.zip (replaced)")->required();
  app.add_option("--from", o.from, "The folder to export from (default: the output folder of the settings)");
  app.add_option("--min-rating", o.minRating, "Only files rated at least this, 0 to 5 (default 0: all)")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{kMaxRating}));
  app.add_option("--flag", o.flag, "Only picks, rejects or unflagged files")->check(CLI::IsMember({"pick", "reject", "none"}));
  app.add_option("--sheet", o.sheet, "Also draw a contact sheet into FILE.pdf");
  // args[0] is the command word, so it is replaced by the program name CLI11 expects first:
  // {"export","--to","a.zip"} becomes {"pictavo","--to","a.zip"}.
  std::vector<const char*> argv{"pictavo"};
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

// modified holds whole seconds of the modification time; files modified in the same second are
// ordered by name.
struct Candidate {
  std::string path, name;
  std::int64_t modified = 0;
};

// The media files of `folder`, newest first as the library shows them.
Result<std::vector<Candidate>> mediaFilesIn(const std::string& folder) {
  std::error_code error;
  // The error_code overload turns a missing or unreadable folder into an error Result instead of
  // an exception.
  std::filesystem::directory_iterator it(folder, error);
  if (error) return errorf("cannot read the folder %s: %s", folder, error.message());
  std::vector<Candidate> files;
  for (const auto& entry : it) {
    // Symlinks are skipped even when they point to a regular file, and so are entries whose type
    // cannot be read.
    if (!entry.is_regular_file(error) || entry.is_symlink(error)) continue;
    std::string name = entry.path().filename().string();
    std::string ext = entry.path().extension().string();
    // Lower-cased so that "A.PNG" and "a.png" are judged by the same extension.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.starts_with(".") || !isMediaFile(ext)) continue;
    struct stat st {};
    // A file that cannot be stat'ed, for example one removed after listing, is left out rather
    // than failing the export.
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    files.push_back({entry.path().string(), std::move(name), static_cast<std::int64_t>(st.st_mtim.tv_sec)});
  }
  // Newest first, with ties broken by name, so the same folder gives the same order on every run.
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.name < b.name;
  });
  return files;
}

}  // namespace

bool isExportCommand(std::string_view arg) { return arg == "export"; }

int runExportCommand(const std::vector<std::string>& args, int outFd, int errFd) {
  auto parsed = parse(args, outFd, errFd);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const ExportOptions& o = std::get<ExportOptions>(parsed);
  std::string from = o.from;
  if (from.empty()) {
    auto settings = ConfigManager::New();
    if (!settings) {
      say(errFd, "pictavo: cannot read the settings: " + settings.error().text() + "\n");
      return kExitUsage;
    }
    from = (*settings)->GetOutputDirectory();
  }
  auto files = mediaFilesIn(from);
  if (!files) {
    say(errFd, "pictavo: " + files.error().text() + "\n");
    return kExitUsage;
  }
  std::vector<ExportItem> chosen;
  for (const auto& file : *files) {
    // A file whose marks cannot be read carries none: it passes only a filter that asks for nothing.
    FileMarks marks = readFileMarks(file.path).value_or(FileMarks{});
    if (marks.rating < o.minRating) continue;
    if (o.flag && flagName(marks.flag) != *o.flag) continue;
    ExportItem item{file.path, file.path, file.name, marks.rating, std::string(flagName(marks.flag)), ""};
    // flagName gives "none" for an unflagged file, but the export item carries an empty flag
    // instead.
    if (item.Flag == "none") item.Flag.clear();
    // Prompts are read only when a contact sheet is asked for, which saves a details read per file
    // otherwise.
    if (!o.sheet.empty())
      if (auto details = readFileDetails(file.path)) item.Prompt = details->prompt;
    chosen.push_back(std::move(item));
  }
  if (chosen.empty()) {
    say(errFd, format("No file of %s passes the filter; nothing was exported.\n", from));
    return kExitOk;
  }
  // The length test keeps a destination named exactly ".zip" a folder, while "a.zip" is an
  // archive; the match is case-sensitive, so "A.ZIP" is a folder.
  const bool zip = o.to.size() > 4 && o.to.ends_with(".zip");
  auto done = exportFiles(chosen, {zip ? ExportForm::Zip : ExportForm::Folder, o.to, o.sheet});
  if (!done) {
    say(errFd, "pictavo: " + done.error().text() + "\n");
    return kExitFailed;
  }
  for (const auto& result : done->Results)
    if (!result.Success) say(errFd, "pictavo: " + result.ID + ": " + result.Error + "\n");
  say(errFd, format("Exported %d of %d files to %s%s\n", done->Exported, chosen.size(), o.to,
                    done->Sheet.empty() ? "" : ", contact sheet " + done->Sheet));
  // Partial success still fails: exporting 9 of 10 chosen files returns kExitFailed.
  return done->Exported == static_cast<std::int64_t>(chosen.size()) ? kExitOk : kExitFailed;
}

}  // namespace pictavo::cli
