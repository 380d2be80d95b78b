#pragma once
// Generation details carried inside result files: what made a picture or a clip (prompt, provider,
// seed, ...), written after the result is saved, read back from ours and from the layouts other
// tools write, and stripped on request. The format libraries (libexiv2, libpng, libavformat) stay
// inside generation_details.cpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"

namespace pictavo {

// The IPTC digital source type of media made by a trained model.
inline constexpr const char* kTrainedAlgorithmicMedia =
    "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia";

// Every text read from a file is cut to this many bytes (at a UTF-8 character boundary).
inline constexpr std::size_t kDetailsFieldCap = 64 * 1024;

struct GenerationDetails {
  std::string prompt;
  std::string negativePrompt;
  std::string provider;
  std::optional<std::int64_t> seed;
  std::string aspectRatio;
  std::int64_t taskIndex = 0;
  std::string jobId;
  // The file a transform started from, or a video's reference picture; empty otherwise.
  std::string sourceFile;
  std::string program;
  std::string programVersion;
  // RFC 3339, UTC ("2026-12-17T01:02:03Z").
  std::string createdAt;
  std::string digitalSourceType = kTrainedAlgorithmicMedia;

  bool operator==(const GenerationDetails&) const = default;
};

void to_json(nlohmann::json& j, const GenerationDetails& d);
// Missing keys keep their defaults; texts are capped like every other text read from a file.
void from_json(const nlohmann::json& j, GenerationDetails& d);

// Writes `details` into the result at `path` (PNG, JPEG, WebP or MP4, by extension), replacing any
// details written before. The file is replaced atomically; its pixels and frames are copied, never
// re-encoded.
Status writeGenerationDetails(const std::string& path, const GenerationDetails& details);
// The same for a result still in memory: `bytes`, the image to be saved as `fileName` (PNG, JPEG or
// WebP, by its extension), with `details` written into it.
Result<std::string> withGenerationDetails(std::string_view bytes, const std::string& fileName,
                                          const GenerationDetails& details);
// The clip at `source` copied to the MP4 file `target` with `details` written into it; `target` is
// replaced atomically and `source` (which may be `target`) is left as it is.
Status copyWithGenerationDetails(const std::string& source, const std::string& target,
                                 const GenerationDetails& details);

// Our record, when the file carries one; nothing when it carries none.
Result<std::optional<GenerationDetails>> readGenerationDetails(const std::string& path);

// Details as other tools leave them, or ours. Each field is capped at kDetailsFieldCap.
struct ForeignDetails {
  std::string prompt;
  std::string negativePrompt;
  // The text the fields were taken from (a PNG "parameters" text, say), for showing as is.
  std::string raw;
  // Our record, when the file carries one.
  std::optional<GenerationDetails> ours;
};
Result<ForeignDetails> readFileDetails(const std::string& path);

// Removes what writeGenerationDetails wrote, and the prompt fields other tools read, atomically;
// the pixels and frames stay as they are.
Status removeGenerationDetails(const std::string& path);

// `text` cut to at most `cap` bytes without splitting a UTF-8 character.
std::string capDetailsText(std::string text, std::size_t cap = kDetailsFieldCap);

}  // namespace pictavo
