#pragma once
// Texts from outside (a service's error page, an exception's message) kept to a size that a task
// record, a journal row and a log line can afford.
#include <cstddef>
#include <string>
#include <string_view>

namespace pictavo {

// What an error text may hold, its cut mark included.
inline constexpr std::size_t kErrorTextCap = 4 * 1024;
// Ends a text that was cut.
inline constexpr std::string_view kCutMark = " … [cut]";

// `text` unchanged when it fits in `cap` bytes; otherwise its start, cut before a UTF-8
// character's first byte, followed by kCutMark, kCutMark included within `cap`.
std::string boundedText(std::string text, std::size_t cap = kErrorTextCap);

}  // namespace pictavo
