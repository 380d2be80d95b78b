/*
 * Turns a prompts file into its list of prompts. readPromptsFile reads the whole text, either from
 * the file or, for "-", from the stream it is given, and passes that text to promptsFromText.
 * promptsFromText splits the text into lines, trims each one, and drops blank lines and "#" lines.
 * An empty result becomes an error.
 */
#include "cli/prompts_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace pictavo::cli {
namespace {

// Covers the same six characters as isspace in the C locale, without depending on the locale.
// Because '\r' is among them, a Windows line end is trimmed off.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> promptsFromText(std::string_view text) {
  // Editors on some systems start UTF-8 files with a byte-order mark; it is not part of the prompt.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> prompts;
  while (!text.empty()) {
    // When no '\n' is left, end is npos: substr takes the rest and remove_prefix empties the text,
    // so a last line without a newline is still read. For "a\r\n# b\n\n" only "a" is kept.
    std::size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The "#" test runs after trimming, so "  # note" is skipped too.
    if (line.empty() || line.front() == '#') continue;
    prompts.emplace_back(line);
  }
  return prompts;
}

Result<std::vector<std::string>> readPromptsFile(const std::string& path, std::istream& input) {
  std::string text;
  std::string name = path == "-" ? "standard input" : path;
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
    // Only bad() counts as a failure; reaching the end of input is the normal way to stop.
    if (input.bad()) return errorf("cannot read the prompts from %s", name);
  } else {
    // A folder opens as a stream but reads as nothing.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
      return errorf("cannot read the prompts file %s: it is a folder", path);
    std::ifstream file(path, std::ios::binary);
    // errno holds the reason the open failed, such as a missing file or a denied permission.
    if (!file) return errorf("cannot read the prompts file %s: %s", path, std::strerror(errno));
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) return errorf("cannot read the prompts file %s: %s", path, std::strerror(errno));
  }
  auto prompts = promptsFromText(text);
  if (prompts.empty())
    return errorf("no prompts in %s (blank lines and lines starting with # are skipped)", name);
  return prompts;
}

}  // namespace pictavo::cli
