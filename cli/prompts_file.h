#pragma once
// The prompts file of the batch commands: one prompt per line, blank lines and "#" comments skipped.
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace pictavo::cli {

// The prompts in `text`, in order: each line trimmed of surrounding white space (and a Windows line
// end); empty lines and lines whose first character is "#" are left out.
std::vector<std::string> promptsFromText(std::string_view text);

// Reads the prompts of `path`, or of `input` when `path` is "-". Fails when the file cannot be read
// or holds no prompt, saying which.
Result<std::vector<std::string>> readPromptsFile(const std::string& path, std::istream& input);

}  // namespace pictavo::cli
