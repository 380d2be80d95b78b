// The MP4 box walkers on any file: the size walk ends with a size, no size, or an error, and a size
// it reports comes from a track header that lies inside the file; the text walk takes no more than
// its budget.
#include <string>

#include "backend/mp4_reader.h"
#include "fuzz/fuzz_support.h"
#include "platform/files.h"
#include "platform/paths.h"

using namespace pictavo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = joinPath(fuzz::workDirectory(), "clip.mp4");
  fuzz::require(writeFileAtomically(path, fuzz::asText(data, size), 0600, Durability::Replaced).has_value(),
                "cannot write the clip");
  auto read = readFirstTrackSize(path);
  // A track header is a box header of 8 bytes and a body of at least 84.
  if (read && read->has_value()) fuzz::require(size >= 8 + 84, "a size was read from a file too short to hold one");
  constexpr std::size_t kBudget = 4096;
  ReadBudget budget(kBudget);
  if (auto texts = readMovieTexts(path, budget)) {
    std::size_t total = 0;
    for (const auto& [name, text] : *texts) total += text.size();
    fuzz::require(total <= budget.taken() && budget.taken() <= kBudget, "the texts read are over the budget");
  }
  return 0;
}
