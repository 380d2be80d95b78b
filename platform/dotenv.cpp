/*
 * Reads a KEY=VALUE file line by line. It skips blank lines and lines starting with '#', drops an
 * optional "export " prefix, checks each key, and hands the text after "=" to parseValue. For a
 * quoted value spanning lines, parseValue consumes the following lines by advancing the shared
 * `remaining` view. Values collect in a map, so a later duplicate key wins. They reach the
 * environment only after the whole file parsed, with overwrite off, so variables already set keep
 * their values.
 */
#include "platform/dotenv.h"

#include <cctype>
#include <cstdlib>
#include <map>

#include "platform/files.h"

namespace pictavo {
namespace {

std::string trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Keys may hold letters, digits, '_', '.' and '-'; the cast to unsigned char keeps isalnum defined
// for bytes above 127.
bool validKey(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) return false;
  }
  return true;
}

// Parses the value after "=", reading further lines for a quoted value that spans lines.
Result<std::string> parseValue(std::string_view rest, std::string_view& remaining, int lineNo) {
  std::string value = trim(rest);
  if (value.empty()) return std::string();
  char quote = value[0];
  if (quote != '"' && quote != '\'') {
    // Only a '#' after a space starts a comment: "a#b" stays "a#b", while "a #b" becomes "a".
    std::size_t comment = value.find(" #");
    if (comment != std::string::npos) value = trim(value.substr(0, comment));
    return value;
  }
  // Quoted: collect up to the closing quote, possibly across lines.
  std::string raw(rest.substr(rest.find(quote) + 1));
  std::string out;
  for (;;) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      // The first unescaped closing quote ends the value; anything after it on that line is not
      // read.
      if (c == quote) return out;
      if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
        char n = raw[++i];
        switch (n) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          default: out += n; break;
        }
        continue;
      }
      out += c;
    }
    // Each further line is taken whole and joined with '\n'. An unclosed quote at end of file is
    // reported against the key's line.
    if (remaining.empty()) return errorf("unterminated quoted value on line %d", lineNo);
    std::size_t nl = remaining.find('\n');
    raw = std::string(remaining.substr(0, nl));
    remaining = nl == std::string_view::npos ? std::string_view() : remaining.substr(nl + 1);
    out += '\n';
  }
}

}  // namespace

Status loadDotEnv(const std::string& path) {
  PICTAVO_TRY_ASSIGN(std::string content, readFile(path));
  std::map<std::string, std::string> values;
  std::string_view remaining = content;
  int lineNo = 0;
  while (!remaining.empty()) {
    std::size_t nl = remaining.find('\n');
    std::string_view line = remaining.substr(0, nl);
    remaining = nl == std::string_view::npos ? std::string_view() : remaining.substr(nl + 1);
    ++lineNo;
    std::string trimmed = trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    if (trimmed.rfind("export ", 0) == 0) trimmed = trim(trimmed.substr(7));
    std::size_t eq = trimmed.find('=');
    if (eq == std::string::npos) return errorf("unexpected character in line %d: expected KEY=VALUE", lineNo);
    std::string key = trim(trimmed.substr(0, eq));
    if (!validKey(key)) return errorf("invalid variable name %q on line %d", key, lineNo);
    PICTAVO_TRY_ASSIGN(std::string value, parseValue(std::string_view(trimmed).substr(eq + 1), remaining, lineNo));
    values[key] = value;
  }
  // Nothing is set unless the whole file parsed.
  for (const auto& [key, value] : values) ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  return ok();
}

}  // namespace pictavo
