/*
 * Turns a YamlValue tree into YAML text and reads scalars leniently out of parsed nodes. writeYaml
 * calls writeMap, which recurses through nested maps two spaces deeper each level, writes keys in
 * sorted order and passes each key through quotedKey. Strings go out as a literal block only when
 * literalBlock has proven, by reading the block back through yaml-cpp, that it returns the same
 * text; otherwise they are double-quoted by yaml-cpp's emitter. Each reader treats a missing or
 * null node as its zero value, tries the spellings it accepts in a fixed order, and reports
 * anything else through unconvertible with the caller's path.
 */
#include "platform/yaml.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <charconv>
#include <cmath>

namespace pictavo {
namespace {

// Each char goes through unsigned char first, because std::tolower on a negative char value is
// undefined.
std::string toLowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// yaml-cpp's emitter does the escaping, and the result includes the surrounding double quotes.
std::string quoted(const std::string& text) {
  YAML::Emitter out;
  out << YAML::DoubleQuoted << text;
  return out.c_str();
}

// Keys are written plain when they cannot be read as anything but the same text.
std::string quotedKey(const std::string& key) {
  // Keys are compared with these words in lower case, so "Yes", "NULL" or "On" are quoted too and
  // cannot be read back as a boolean or null.
  static const char* reserved[] = {"true", "false", "yes", "no", "on", "off", "null", "y", "n"};
  // An empty key, or one starting with a digit or sign, is quoted: "max-size" stays plain, while
  // "2x" and "a b" become quoted.
  bool plain = !key.empty() && (std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_');
  for (unsigned char c : key) plain = plain && (std::isalnum(c) || c == '_' || c == '-' || c == '.');
  for (const char* r : reserved) plain = plain && toLowerAscii(key) != r;
  return plain ? key : quoted(key);
}

// A literal block ("|-", "|" or "|+" by the text's trailing line breaks) when it reads back as
// exactly the same text, else nothing.
std::optional<std::string> literalBlock(const std::string& text, int indent) {
  // Text without a line break never takes block form and is written quoted instead.
  if (text.find('\n') == std::string::npos) return std::nullopt;
  for (unsigned char c : text) {
    // Control characters other than newline and tab, and DEL, rule the block form out.
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return std::nullopt;
  }
  // Counts the newlines at the end of the text: "a\nb\n\n" has its last non-newline at index 2, so
  // 5 - 3 gives 2. Text made only of newlines counts all of them.
  std::size_t trailing = text.size() - (text.find_last_not_of('\n') == std::string::npos ? 0 : text.find_last_not_of('\n') + 1);
  // Chomping indicators: no trailing newline strips ("|-"), exactly one clips ("|"), more than one
  // keeps ("|+").
  std::string header = trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
  // An explicit indentation indicator when the content itself starts with a blank.
  std::size_t firstContent = text.find_first_not_of('\n');
  // Without an indicator the reader would take the leading blanks as indentation; with indent 2, "
  // x\ny" gets the header "|2-".
  if (firstContent != std::string::npos && (text[firstContent] == ' ' || text[firstContent] == '\t'))
    header = "|" + std::to_string(indent) + header.substr(1);
  std::string pad(static_cast<std::size_t>(indent), ' ');
  std::string block = header + "\n";
  std::size_t start = 0;
  // Trailing newlines are cut from the body and restored through the header and the loop after it.
  // Empty lines get no padding, so no line ends in spaces.
  std::string body = trailing == 0 ? text : text.substr(0, text.size() - trailing);
  for (;;) {
    std::size_t nl = body.find('\n', start);
    std::string line = body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    block += line.empty() ? "\n" : pad + line + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // With "|+" the loop has already written the last line's newline, so trailing - 1 more are
  // added: for 3 trailing newlines, 2 blank lines.
  for (std::size_t i = 1; i < trailing; ++i) block += "\n";
  // Proof by reading it back: any form the reader would not return unchanged is not used.
  try {
    // A parse exception or any difference from the original text makes the caller fall back to the
    // quoted form.
    YAML::Node back = YAML::Load("k: " + block);
    if (back["k"].as<std::string>() == text) return block;
  } catch (const YAML::Exception&) {
  }
  return std::nullopt;
}

// Sorts pointers into the map, so entries are not copied. Integers are written in decimal and
// booleans as true or false. Strings become a block or a quoted scalar, and nested maps go two
// spaces deeper.
void writeMap(std::string& out, const YamlValue::Map& map, int indent) {
  std::vector<const std::pair<std::string, YamlValue>*> entries;
  for (const auto& entry : map) entries.push_back(&entry);
  // This is plain std::string comparison, so "Zoom" sorts before "alpha".
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string pad(static_cast<std::size_t>(indent), ' ');
  for (const auto* entry : entries) {
    out += pad + quotedKey(entry->first) + ":";
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::int64_t>) out += " " + std::to_string(v) + "\n";
          else if constexpr (std::is_same_v<V, bool>) out += v ? " true\n" : " false\n";
          else if constexpr (std::is_same_v<V, std::string>) {
            // The block starts with its header on the key's line and ends with its own newline.
            if (auto block = literalBlock(v, indent + 2)) out += " " + *block;
            else out += " " + quoted(v) + "\n";
          } else {
            if (v.empty()) {
              // An empty map is written as "{}" so that it reads back as a map rather than null.
              out += " {}\n";
            } else {
              out += "\n";
              writeMap(out, v, indent + 2);
            }
          }
        },
        entry->second.value());
  }
}

// Shared error for all three readers; `text` is the offending scalar, or a note that the node is
// not a scalar.
std::unexpected<Error> unconvertible(const std::string& path, const char* type, const std::string& text) {
  return errorf("'%s' expected type '%s', got unconvertible value '%s'", path, type, text);
}

// A key that is absent (undefined node) and an explicit null are treated alike.
bool isNull(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

}  // namespace

std::string writeYaml(const YamlValue::Map& root) {
  std::string out;
  writeMap(out, root, 0);
  return out;
}

Result<YAML::Node> parseYaml(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // Syntax errors become a failed Result carrying yaml-cpp's message instead of propagating.
    return fail(e.what());
  } catch (const std::exception& e) {
    // The parser's own failures besides syntax (a document too large to hold, for one).
    return fail(e.what());
  }
}

// Tries, in order: integer, the words true/false in three casings, then a whole-valued double. So
// "+7" gives 7, "True" gives 1, "1e3" gives 1000, while "3.5" and "0x10" are errors.
Result<std::int64_t> readInt(const YAML::Node& node, const std::string& path) {
  if (isNull(node)) return std::int64_t{0};
  if (!node.IsScalar()) return unconvertible(path, "int64", "(not a scalar)");
  const std::string& text = node.Scalar();
  std::int64_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // std::from_chars rejects a leading '+', so it is skipped for both the integer and the double
  // attempt.
  if (!text.empty() && text[0] == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec == std::errc() && ptr == end) return value;
  if (text == "true" || text == "True" || text == "TRUE") return std::int64_t{1};
  if (text == "false" || text == "False" || text == "FALSE") return std::int64_t{0};
  // A whole-valued decimal such as "3.0" converts; "3.5" does not.
  double d = 0;
  auto [dptr, dec] = std::from_chars(begin, end, d);
  // The magnitude bound keeps the cast within the int64 range, whose limit is about 9.22e18.
  if (dec == std::errc() && dptr == end && std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18)
    return static_cast<std::int64_t>(d);
  return unconvertible(path, "int64", text);
}

// Accepts the listed spellings first, then any number, where nonzero means true: "2" gives true
// and "0.0" gives false. "yes" and "+1" are errors.
Result<bool> readBool(const YAML::Node& node, const std::string& path) {
  if (isNull(node)) return false;
  if (!node.IsScalar()) return unconvertible(path, "bool", "(not a scalar)");
  const std::string& text = node.Scalar();
  static const char* truths[] = {"true", "True", "TRUE", "t", "T", "1"};
  static const char* falsities[] = {"false", "False", "FALSE", "f", "F", "0"};
  for (const char* t : truths)
    if (text == t) return true;
  for (const char* f : falsities)
    if (text == f) return false;
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && ptr == text.data() + text.size()) return d != 0;
  return unconvertible(path, "bool", text);
}

// Returns the scalar's text as written, so a number 42 comes back as "42".
Result<std::string> readString(const YAML::Node& node, const std::string& path) {
  if (isNull(node)) return std::string();
  if (!node.IsScalar()) return unconvertible(path, "string", "(not a scalar)");
  return node.Scalar();
}

}  // namespace pictavo
