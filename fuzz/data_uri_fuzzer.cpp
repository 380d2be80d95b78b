// Data URIs as results and dropped pictures bring them: parsing, and saving the decoded bytes as an
// image, a video and a temporary upload. A saved file lies directly in its folder and holds exactly
// the decoded bytes.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "backend/media_utils.h"
#include "fuzz/fuzz_support.h"
#include "platform/files.h"

namespace {

using namespace pictavo;

void checkSaved(const Result<std::string>& saved, const std::string& folder, const DecodedDataURI& decoded) {
  if (!saved) return;
  fuzz::require(std::filesystem::path(*saved).parent_path() == folder, "a saved file lies outside its folder");
  auto content = readFile(*saved);
  fuzz::require(content && *content == decoded.bytes, "a saved file does not hold the decoded bytes");
  ::unlink(saved->c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(fuzz::asText(data, size));
  auto decoded = ParseDataURI(input);
  if (!decoded) return 0;
  fuzz::require(!decoded->bytes.empty() && !decoded->contentType.empty(), "an accepted data URI decoded to nothing");

  const std::string& folder = fuzz::workDirectory();
  checkSaved(SaveImageFromDataURI(input, folder, "result"), folder, *decoded);
  checkSaved(SaveVideoFromDataURI(input, folder, "clip"), folder, *decoded);
  ::setenv("TMPDIR", folder.c_str(), 1);
  checkSaved(saveDataURIToTemp(input), folder, *decoded);
  return 0;
}
