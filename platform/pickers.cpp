/*
 * Implements the pickers by running AppleScript through osascript with the given launcher, then
 * trimming what it prints. The multi-file script joins the chosen paths with line feeds, and
 * chooseImageFiles splits them apart again. systemPickers keeps one instance over the system
 * launcher for the life of the process.
 */
#include "platform/pickers.h"

#include <string_view>

namespace pictavo {
namespace {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  // Trims whitespace at both ends, including the newline osascript prints after its answer; output
  // that is only whitespace becomes "".
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

// Cancelling is AppleScript error -128. The folder picker lets it fail the script; the file pickers
// catch it and answer with empty text.
const char* const OsascriptPickers::kDirectoryScript =
    R"(POSIX path of (choose folder with prompt "Select output directory for generated images"))";

const char* const OsascriptPickers::kTextFileScript = R"(try
	return POSIX path of (choose file with prompt "Select text file" of type {"txt"})
on error number -128
	return ""
end try)";

const char* const OsascriptPickers::kImageFileScript = R"(try
	return POSIX path of (choose file with prompt "Select image file" of type {"jpg", "jpeg", "png", "gif", "webp", "bmp"})
on error number -128
	return ""
end try)";

const char* const OsascriptPickers::kImageFilesScript = R"(try
	set chosenFiles to choose file with prompt "Select image files" of type {"jpg", "jpeg", "png", "gif", "webp", "bmp"} with multiple selections allowed
	set chosenPaths to {}
	repeat with chosenFile in chosenFiles
		set end of chosenPaths to POSIX path of (contents of chosenFile)
	end repeat
	set AppleScript's text item delimiters to linefeed
	return chosenPaths as text
on error number -128
	return ""
end try)";

Result<std::string> OsascriptPickers::runScript(const char* script) {
  auto output = launcher_.run("osascript", {"-e", script});
  // Any launcher failure is wrapped here, including the folder picker's cancel, which fails the
  // script.
  if (!output) return errorf("failed to execute osascript: %w", output.error());
  return trimSpace(*output);
}

Result<std::string> OsascriptPickers::chooseDirectory() { return runScript(kDirectoryScript); }
Result<std::string> OsascriptPickers::chooseTextFile() { return runScript(kTextFileScript); }
Result<std::string> OsascriptPickers::chooseImageFile() { return runScript(kImageFileScript); }

Result<std::vector<std::string>> OsascriptPickers::chooseImageFiles() {
  PICTAVO_TRY_ASSIGN(std::string text, runScript(kImageFilesScript));
  std::vector<std::string> paths;
  // A cancel yields empty text and so an empty list, not a list holding one empty path.
  if (text.empty()) return paths;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = text.find('\n', start);
    // When lf is npos, lf - start wraps to a huge count and substr takes the rest of the text, so
    // the last path is kept: "/a\n/b" gives "/a" and then "/b".
    paths.push_back(text.substr(start, lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return paths;
}

Pickers& systemPickers() {
  // Built on the first call; the language makes that static initialization happen once, even
  // across threads.
  static OsascriptPickers pickers(systemProcessLauncher());
  return pickers;
}

}  // namespace pictavo
