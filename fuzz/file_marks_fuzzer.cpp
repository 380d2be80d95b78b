// Ratings and flags on any bytes saved as a file: reading ends with marks in range or an error;
// a write that succeeds reads back as written, and a write that fails leaves the file as it was.
// The last byte picks the name (and so the writer): PNG, JPEG, WebP or MP4.
#include <string>

#include "backend/file_marks.h"
#include "fuzz/fuzz_support.h"
#include "platform/files.h"
#include "platform/paths.h"

using namespace pictavo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* names[] = {"result.png", "result.jpg", "result.webp", "clip.mp4"};
  std::string_view bytes = fuzz::asText(data, size);
  const std::string path = joinPath(fuzz::workDirectory(), names[size == 0 ? 0 : data[size - 1] % 4]);
  fuzz::require(writeFileAtomically(path, bytes, 0600, Durability::Replaced).has_value(), "cannot write the file");
  if (auto read = readFileMarks(path))
    fuzz::require(read->rating >= 0 && read->rating <= kMaxRating, "a rating read is out of range");
  const FileMarks wanted{3, MarkFlag::Pick};
  if (writeFileMarks(path, wanted)) {
    auto again = readFileMarks(path);
    fuzz::require(again.has_value() && *again == wanted, "marks written do not read back");
  } else {
    fuzz::require(readFile(path).value_or("") == bytes, "a failed write changed the file");
  }
  return 0;
}
