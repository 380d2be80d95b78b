/*
 * Parses one prompt line into a tree of literal text and groups, counts the prompts that tree
 * stands for without building them, and only then expands it. Parser walks the line with one byte
 * cursor, recursing into groups and turning each wildcard, through the lookup, into a group whose
 * alternatives are the wildcard's lines. countOf sums and multiplies with saturation, and expand
 * forms the combinations in order. wildcardFolder supplies a lookup that reads files from the
 * settings folder.
 */
#include "backend/prompt_expansion.h"

#include <map>
#include <optional>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/regular_file.h"

namespace pictavo {
namespace {

// Deeper nesting than any prompt needs; a hostile line of braces must not exhaust the stack.
constexpr int kMaxDepth = 64;

struct Node;
using Sequence = std::vector<Node>;
// A literal node holds text and no alternatives. A group node holds one Sequence per alternative,
// and a Sequence joins its nodes end to end.
struct Node {
  std::string text;                    // literal text, when not a group
  std::vector<Sequence> alternatives;  // a group's (or a wildcard's) alternatives
  bool group = false;
};

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

class Parser {
 public:
  Parser(std::string_view line, const WildcardLookup& wildcards) : line_(line), wildcards_(wildcards) {}

  Result<Sequence> parseLine() {
    // parseSequence at depth 0 stops only at the end or at a '}', so any byte left over is a '}'
    // with no group to close.
    PICTAVO_TRY_ASSIGN(Sequence top, parseSequence(0));
    if (i_ < line_.size()) return errorf("unexpected '}' at position %d", position(i_));
    return top;
  }

 private:
  // Characters (not bytes) up to and including the one at byte `at`.
  std::size_t position(std::size_t at) const {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives a 1-based
    // character position: in "é{" the '{' at byte 2 is position 2.
    std::size_t count = 0;
    for (std::size_t k = 0; k <= at && k < line_.size(); ++k)
      if ((static_cast<unsigned char>(line_[k]) & 0xC0) != 0x80) ++count;
    return count;
  }

  static void appendText(Sequence& sequence, std::string_view text) {
    // Consecutive characters join one literal node; a new node starts only at the beginning or
    // after a group.
    if (sequence.empty() || sequence.back().group) sequence.emplace_back();
    sequence.back().text.append(text);
  }

  // Up to the end, or (inside a group) up to the "|" or "}" that ends this alternative.
  Result<Sequence> parseSequence(int depth) {
    Sequence sequence;
    while (i_ < line_.size()) {
      char c = line_[i_];
      // Only these three characters are escaped. A backslash before anything else falls through to
      // the last branch and is kept as text.
      if (c == '\\' && i_ + 1 < line_.size() && (line_[i_ + 1] == '{' || line_[i_ + 1] == '|' || line_[i_ + 1] == '}')) {
        appendText(sequence, line_.substr(i_ + 1, 1));
        i_ += 2;
      } else if (c == '{') {
        PICTAVO_TRY_ASSIGN(Node group, parseGroup(depth + 1));
        sequence.push_back(std::move(group));
      } else if (c == '}' || (c == '|' && depth > 0)) {
        return sequence;
      } else if (auto wildcard = wildcardAt(i_)) {
        PICTAVO_TRY_ASSIGN(Node alternatives, lookUp(*wildcard));
        sequence.push_back(std::move(alternatives));
        // Skips the name with its two leading and two trailing underscores: "__color__" advances 9
        // bytes.
        i_ += wildcard->size() + 4;
      } else {
        appendText(sequence, line_.substr(i_, 1));
        ++i_;
      }
    }
    return sequence;
  }

  Result<Node> parseGroup(int depth) {
    const std::size_t open = i_;
    // depth counts the open groups, so the 65th nested '{' is refused before recursing any
    // further.
    if (depth > kMaxDepth) return errorf("groups nested too deeply at position %d", position(open));
    ++i_;  // past "{"
    Node group;
    group.group = true;
    for (;;) {
      PICTAVO_TRY_ASSIGN(Sequence alternative, parseSequence(depth));
      group.alternatives.push_back(std::move(alternative));
      // Running out of line inside any alternative means the group at `open` never closed. With
      // several unclosed groups, the innermost one is reported: "{a{b" reports position 3.
      if (i_ >= line_.size()) return errorf("unclosed '{' at position %d", position(open));
      char c = line_[i_++];
      // Any other character here is the '|' that parseSequence stopped on.
      if (c == '}') return group;
      // c is "|": the next alternative follows
    }
  }

  // The name of the wildcard "__name__" starting at byte `at`, if one does.
  std::optional<std::string> wildcardAt(std::size_t at) const {
    if (line_.substr(at, 2) != "__") return std::nullopt;
    // The name is at least one name character and ends at the first "__" after it. "__" with no
    // such end is not a wildcard, and it stays text. Since '_' is a name character, "___x__" reads
    // as the name "_x".
    for (std::size_t k = at + 2; k < line_.size() && isNameChar(line_[k]); ++k)
      if (k > at + 2 && line_.substr(k, 2) == "__") return std::string(line_.substr(at + 2, k - at - 2));
    return std::nullopt;
  }

  Result<Node> lookUp(const std::string& name) {
    // Each name is looked up once per line, however often it appears; the cached group is copied
    // into the tree each time.
    auto known = cache_.find(name);
    if (known == cache_.end()) {
      // An empty lookup function stands for having no wildcard folder.
      if (!wildcards_) return errorf("unknown wildcard __%s__: no wildcard folder", name);
      PICTAVO_TRY_ASSIGN(auto lines, wildcards_(name));
      Node node;
      node.group = true;
      // Each line becomes one literal node, so braces or "__" inside it are never parsed.
      for (auto& line : lines) node.alternatives.push_back(Sequence{Node{std::move(line), {}, false}});
      known = cache_.emplace(name, std::move(node)).first;
    }
    return known->second;
  }

  std::string_view line_;
  const WildcardLookup& wildcards_;
  std::size_t i_ = 0;
  std::map<std::string, Node> cache_;
};

// The count, saturated at `cap` so that no product overflows.
std::size_t countOf(const Sequence& sequence, std::size_t cap);
// A literal counts 1; a group counts the sum of its alternatives' counts, with each partial sum
// capped at `cap`.
std::size_t countOf(const Node& node, std::size_t cap) {
  if (!node.group) return 1;
  std::size_t sum = 0;
  for (const auto& alternative : node.alternatives) sum = std::min(cap, sum + countOf(alternative, cap));
  return sum;
}
std::size_t countOf(const Sequence& sequence, std::size_t cap) {
  std::size_t product = 1;
  for (const auto& node : sequence) {
    std::size_t n = countOf(node, cap);
    // A zero factor makes the whole product zero. Otherwise, testing product > cap / n first pins
    // the product at cap before product * n could overflow.
    product = n == 0 ? 0 : (product > cap / n ? cap : std::min(cap, product * n));
  }
  return product;
}

std::vector<std::string> expand(const Sequence& sequence) {
  // Starts from one empty prompt, so literal text is appended to it and the first group multiplies
  // it.
  std::vector<std::string> prompts{""};
  for (const auto& node : sequence) {
    if (!node.group) {
      for (auto& prompt : prompts) prompt += node.text;
      continue;
    }
    std::vector<std::vector<std::string>> parts;
    parts.reserve(node.alternatives.size());
    for (const auto& alternative : node.alternatives) parts.push_back(expand(alternative));
    std::vector<std::string> next;
    // Prefixes in the outer loop make earlier groups change slowest: "{a|b} {x|y}" gives "a x", "a
    // y", "b x", "b y". Within a group, prompts follow the order of its alternatives.
    for (const auto& prefix : prompts)
      for (const auto& part : parts)
        for (const auto& text : part) next.push_back(prefix + text);
    prompts = std::move(next);
  }
  return prompts;
}

}  // namespace

WildcardLookup wildcardFolder(const std::string& settingsFolder) {
  // The returned lookup holds its own copy of the folder path and reads a file on each call.
  // Parser's cache keeps this to one call per name per line.
  return [folder = joinPath(settingsFolder, "wildcards")](const std::string& name) -> Result<std::vector<std::string>> {
    for (char c : name)
      if (!isNameChar(c)) return errorf("unknown wildcard __%s__: not a wildcard name", name);
    const std::string file = "wildcards/" + name + ".txt";
    const std::string path = joinPath(folder, name + ".txt");
    // Only a missing file is reported as unknown. Any other stat result goes on to the open, and
    // the open's error is reported as it stands.
    if (statFile(path).kind == FileKind::Missing) return errorf("unknown wildcard __%s__: no file %s", name, file);
    auto opened = RegularFile::open(path);
    if (!opened) return errorf("wildcard __%s__: %s", name, opened.error().text());
    // The size is checked before reading, so an oversized file is refused rather than cut short.
    if (opened->size() > kMaxWildcardFileBytes)
      return errorf("wildcard __%s__: %s is larger than %d bytes", name, file, kMaxWildcardFileBytes);
    PICTAVO_TRY_ASSIGN(std::string text, opened->readUpTo(0, kMaxWildcardFileBytes));
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The <= also takes the text after the last newline. When the file ends in a newline, that
    // piece is empty and is dropped as blank.
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      // A trailing carriage return is stripped, so files with CRLF line ends give the same lines.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!isBlank(line)) lines.push_back(std::move(line));
      start = end + 1;
    }
    if (lines.empty()) return errorf("wildcard __%s__: %s has no lines", name, file);
    return lines;
  };
}

Result<std::vector<std::string>> expandPrompt(std::string_view line, const WildcardLookup& wildcards, std::size_t limit) {
  Parser parser(line, wildcards);
  PICTAVO_TRY_ASSIGN(Sequence sequence, parser.parseLine());
  // With the cap at limit + 1, any count above limit, however large, comes out as limit + 1 and is
  // refused. Four groups of ten make 10000, accepted at the default; five make 100000, held at
  // 10001. Blank prompts count too, since they are removed only afterwards.
  if (countOf(sequence, limit + 1) > limit) return errorf("expands to more than %d prompts", limit);
  std::vector<std::string> prompts = expand(sequence);
  // Removing blanks after expansion can leave fewer prompts than were counted, or none.
  std::erase_if(prompts, [](const std::string& prompt) { return isBlank(prompt); });
  return prompts;
}

Result<std::size_t> countExpandedPrompts(std::string_view line, const WildcardLookup& wildcards, std::size_t limit) {
  // Counted after a full expansion, so blank prompts are excluded and counting costs as much as
  // expandPrompt.
  PICTAVO_TRY_ASSIGN(auto prompts, expandPrompt(line, wildcards, limit));
  return prompts.size();
}

Result<std::vector<std::string>> expandPrompts(const std::vector<std::string>& lines, const WildcardLookup& wildcards,
                                               std::size_t limitPerLine) {
  std::vector<std::string> all;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto prompts = expandPrompt(lines[i], wildcards, limitPerLine);
    // Lines are numbered from 1 in the error, and the first failing line stops the whole
    // expansion.
    if (!prompts) return errorf("prompt %d: %s", i + 1, prompts.error().text());
    all.insert(all.end(), std::make_move_iterator(prompts->begin()), std::make_move_iterator(prompts->end()));
  }
  return all;
}

}  // namespace pictavo
