// The generation details reader on any bytes saved as a file: it ends with
// details or an error, every text it returns is within the cap, and what it read or inflated for
// texts is within the budget.
#include <string>

#include "backend/generation_details.h"
#include "backend/metadata_texts.h"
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
  // The reader goes by the file's signature, not its name, so one name serves every format.
  static const std::string path = joinPath(fuzz::workDirectory(), "result.jpg");
  fuzz::require(writeFileAtomically(path, fuzz::asText(data, size), 0600, Durability::Replaced).has_value(),
                "cannot write the file");
  if (auto read = readFileDetails(path)) {
    fuzz::require(withinCap(read->prompt) && withinCap(read->negativePrompt) && withinCap(read->raw),
                  "a text read is over the cap");
    if (read->ours) fuzz::require(withinCaps(*read->ours), "a field of the record read is over the cap");
  }
  static constexpr std::string_view kKeywords[] = {"pictavo", "parameters", "prompt", "XML:com.adobe.xmp"};
  auto texts = readMetadataTexts(path, kKeywords);
  if (texts) fuzz::require(texts->bytesTaken <= kMetadataReadBudget, "the reader took more than its budget");
  return 0;
}
