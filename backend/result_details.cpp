/*
 * Saves decoded results under their final names, optionally with generation details, and supplies
 * the program name, version and timestamp those details carry. saveImage and saveVideo decode the
 * data URI, prepare the path, attach details through stamped, write the file, and only then
 * announce the path to the observer. A failed details write is logged at most once per
 * DetailsWriteLog, and the result is then saved without details.
 */
#include "backend/result_details.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "backend/media_utils.h"
#include "build_info.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace pictavo {
namespace {

struct ProgramInfo {
  std::string name = "Pictavo";
  std::string version;
};

const ProgramInfo& programInfo() {
  // Built on first use; later calls return the same object, so the build information is parsed
  // only once.
  static const ProgramInfo info = [] {
    ProgramInfo p;
    // Parsed with exceptions off. Malformed JSON gives a discarded value, which fails the object
    // check and keeps the defaults: "Pictavo" and an empty version.
    auto j = nlohmann::json::parse(kBuildInfoJSON, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return p;
    // Gives "" when the group or key is missing, or is not of the expected type.
    const auto text = [&](const char* group, const char* key) -> std::string {
      auto g = j.find(group);
      if (g == j.end() || !g->is_object()) return "";
      auto v = g->find(key);
      return v != g->end() && v->is_string() ? v->get<std::string>() : "";
    };
    // An empty ProductName keeps the default name.
    if (std::string name = text("info", "ProductName"); !name.empty()) p.name = name;
    p.version = text("fixed", "file_version");
    return p;
  }();
  return info;
}

}  // namespace

const std::string& programName() { return programInfo().name; }
const std::string& programVersion() { return programInfo().version; }

std::string sourceFileName(const std::string& media) {
  // Data URIs and "file:" references name no file of the user's, and an empty string gives "" too.
  // Anything else is reduced to its last path component by baseName.
  if (media.empty() || media.starts_with("data:") || media.starts_with("file:")) return "";
  return baseName(media);
}

std::string utcTimestamp(Clock::TimePoint t) {
  // Flooring drops the part below a second before conversion, so 01:02:03.9 prints as 01:02:03.
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // The formatted text is 20 characters plus its terminator, well within the buffer.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

namespace {

void logDetailsFailure(DetailsWriteLog& log, const std::string& jobID, const Error& error) {
  // test_and_set returns the earlier state, so only the first failure on a given log is written,
  // whichever task reports it.
  if (!log.failureLogged.test_and_set())
    logPrintf("generation details could not be written for job %s: %v", jobID, error);
}

}  // namespace

// The caller's details are filled in and returned; the creation time comes from the injected
// clock.
std::optional<GenerationDetails> ResultFinisher::stamped(GenerationDetails details, bool embedDetails) const {
  if (!embedDetails) return std::nullopt;
  details.program = programName();
  details.programVersion = programVersion();
  details.createdAt = utcTimestamp(clock_.now());
  details.digitalSourceType = kTrainedAlgorithmicMedia;
  return details;
}

void ResultFinisher::announce(const std::string& path) {
  // The observer is read atomically, so setObserver may change it while saves run; null skips the
  // call.
  if (ResultObserver* observer = observer_.load()) observer->resultSaved(path);
}

Result<std::string> ResultFinisher::saveImage(const std::string& dataURI, const std::string& outputDir,
                                              const std::string& baseName, const ImageResizer& resizer,
                                              const ImageShaping& shaping, GenerationDetails details,
                                              const std::string& jobID, DetailsWriteLog& log,
                                              bool embedDetails) {
  PICTAVO_TRY_ASSIGN(DecodedDataURI decoded, ParseDataURI(dataURI));
  std::string ext = GetExtensionFromContentType(decoded.contentType);
  PICTAVO_TRY_ASSIGN(std::string path, PrepareResultPath(outputDir, baseName, ext));
  // Shaping comes before details are added, so the details travel in the bytes that are finally
  // written.
  std::string bytes = resizer.ShapeImage(std::move(decoded.bytes), "." + ext, shaping, path);
  if (auto wanted = stamped(std::move(details), embedDetails)) {
    // When embedding fails, the shaped bytes are kept unchanged and saved without details.
    if (auto with = withGenerationDetails(bytes, path, *wanted))
      bytes = std::move(*with);
    else
      logDetailsFailure(log, jobID, with.error());
  }
  // The observer hears of the path only after the save succeeds; every error above returns without
  // announcing.
  PICTAVO_TRY(SaveResultBytes(bytes, path, "image"));
  announce(path);
  return path;
}

Result<std::string> ResultFinisher::saveVideo(const std::string& dataURI, const std::string& outputDir,
                                              const std::string& baseName, GenerationDetails details,
                                              const std::string& jobID, DetailsWriteLog& log,
                                              bool embedDetails) {
  PICTAVO_TRY_ASSIGN(DecodedDataURI decoded, ParseDataURI(dataURI));
  // Checked before any path is prepared, so a non-video type is refused at once.
  if (!decoded.contentType.starts_with("video/")) return errorf("invalid content type for video: %s", decoded.contentType);
  std::string ext = GetExtensionFromVideoContentType(decoded.contentType);
  PICTAVO_TRY_ASSIGN(std::string path, PrepareResultPath(outputDir, baseName, ext));
  if (auto wanted = stamped(std::move(details), embedDetails)) {
    // The muxer reads the clip from a file: a temporary one beside the final name, never the final
    // name itself, which gets the copy with the details in one rename.
    auto draft = TemporaryResultFile::write(path, decoded.bytes);
    // A draft that cannot be written fails the save; the bytes are not saved directly instead.
    if (!draft) return errorf("failed to save video to %s: %v", path, draft.error());
    // Copies from the draft to the final path. On success the plain bytes are never written.
    auto written = copyWithGenerationDetails(draft->path(), path, *wanted);
    if (written) {
      announce(path);
      return path;
    }
    // After a failed copy, the plain decoded bytes are saved below without details.
    logDetailsFailure(log, jobID, written.error());
  }
  PICTAVO_TRY(SaveResultBytes(decoded.bytes, path, "video"));
  announce(path);
  return path;
}

}  // namespace pictavo
