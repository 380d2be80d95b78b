// The generation details reader on any bytes, saved as each kind of result it reads: it ends with
// details or an error, and every text it returns is within the cap.
#include <string>

#include "backend/generation_details.h"
#include "fuzz/fuzz_support.h"
#include "platform/files.h"
#include "platform/paths.h"

using namespace pictavo;

namespace {

bool withinCap(const std::string& text) { return text.size() <= kDetailsFieldCap; }

bool withinCaps(const GenerationDetails& d) {
  for (const std::string* text : {&d.prompt, &d.negativePrompt, &d.provider, &d.aspectRatio, &d.jobId, &d.sourceFile,
                                  &d.program, &d.programVersion, &d.createdAt, &d.digitalSourceType})
    if (!withinCap(*text)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const char* name : {"result.png", "result.jpg", "result.webp", "result.mp4"}) {
    std::string path = joinPath(fuzz::workDirectory(), name);
    fuzz::require(writeFileAtomically(path, fuzz::asText(data, size), 0600, Durability::Replaced).has_value(),
                  "cannot write the file");
    auto read = readFileDetails(path);
    if (!read) continue;
    fuzz::require(withinCap(read->prompt) && withinCap(read->negativePrompt) && withinCap(read->raw),
                  "a text read is over the cap");
    if (read->ours) fuzz::require(withinCaps(*read->ours), "a field of the record read is over the cap");
  }
  return 0;
}
