#include "platform/bounded_text.h"

namespace pictavo {
namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string boundedText(std::string text, std::size_t cap) {
  if (text.size() <= cap) return text;
  const bool marked = cap >= kCutMark.size();
  const std::size_t room = marked ? cap - kCutMark.size() : cap;
  // Back over at most three continuation bytes (10xxxxxx), the most a UTF-8 character has; bytes
  // that are not UTF-8 at all are cut where the room ends.
  std::size_t end = room;
  for (int back = 0; back < 3 && end > 0 && isContinuation(text[end]); ++back) --end;
  if (isContinuation(text[end])) end = room;
  text.resize(end);
  if (marked) text += kCutMark;
  return text;
}

}  // namespace pictavo
