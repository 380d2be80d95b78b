#pragma once
// Prompt expansion: one line of text standing for many prompts.
//
//   {a|b|c}     one prompt per alternative; several groups give every combination, the first group
//               changing slowest ("{a|b} {x|y}": "a x", "a y", "b x", "b y"); groups nest
//   __name__    each non-empty line of the file wildcards/name.txt (in the settings folder) is an
//               alternative, taken as it stands (a line is not expanded again)
//   \{ \| \}    the characters themselves; a backslash before anything else stays as it is
//
// A "|" outside every group is an ordinary character. A prompt that comes out blank is dropped.
// One line may stand for at most kMaxExpandedPrompts prompts: the count is known before any is
// made, so a line standing for billions costs nothing to refuse.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace pictavo {

inline constexpr std::size_t kMaxExpandedPrompts = 10000;

// The alternatives of a wildcard by name, or an error that says why there are none.
using WildcardLookup = std::function<Result<std::vector<std::string>>(const std::string& name)>;

// Reads wildcards/<name>.txt in `settingsFolder`. A name is letters, digits, "_" and "-" only, so it
// can never point outside that folder. Errors: "unknown wildcard __name__: no file wildcards/name.txt",
// "wildcard __name__: <why it cannot be read>". A file is read up to kMaxWildcardFileBytes.
inline constexpr std::size_t kMaxWildcardFileBytes = 1 << 20;
WildcardLookup wildcardFolder(const std::string& settingsFolder);

// The prompts one line stands for, in order. Errors (positions count characters from 1):
// "unclosed '{' at position N", "unexpected '}' at position N", "groups nested too deeply at
// position N", a wildcard's own error, and "expands to more than 10000 prompts".
Result<std::vector<std::string>> expandPrompt(std::string_view line, const WildcardLookup& wildcards,
                                              std::size_t limit = kMaxExpandedPrompts);

// How many prompts the line stands for; the same errors.
Result<std::size_t> countExpandedPrompts(std::string_view line, const WildcardLookup& wildcards,
                                         std::size_t limit = kMaxExpandedPrompts);

// Every line expanded in turn; an error names its line: "prompt 3: unclosed '{' at position 7".
Result<std::vector<std::string>> expandPrompts(const std::vector<std::string>& lines, const WildcardLookup& wildcards,
                                               std::size_t limitPerLine = kMaxExpandedPrompts);

}  // namespace pictavo
