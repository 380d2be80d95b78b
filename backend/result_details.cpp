#include "backend/result_details.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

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
  static const ProgramInfo info = [] {
    ProgramInfo p;
    auto j = nlohmann::json::parse(kBuildInfoJSON, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return p;
    const auto text = [&](const char* group, const char* key) -> std::string {
      auto g = j.find(group);
      if (g == j.end() || !g->is_object()) return "";
      auto v = g->find(key);
      return v != g->end() && v->is_string() ? v->get<std::string>() : "";
    };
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
  if (media.empty() || media.starts_with("data:") || media.starts_with("file:")) return "";
  return baseName(media);
}

std::string utcTimestamp(Clock::TimePoint t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void ResultFinisher::finish(const std::string& path, GenerationDetails details, const std::string& jobID,
                            DetailsWriteLog& log) {
  finish(path, std::move(details), jobID, log, config_.GetEmbedGenerationDetails());
}

void ResultFinisher::finish(const std::string& path, GenerationDetails details, const std::string& jobID,
                            DetailsWriteLog& log, bool embedDetails) {
  if (embedDetails) {
    details.program = programName();
    details.programVersion = programVersion();
    details.createdAt = utcTimestamp(clock_.now());
    details.digitalSourceType = kTrainedAlgorithmicMedia;
    // The write replaces the file atomically: on failure the result is still there, whole.
    if (auto written = writeGenerationDetails(path, details); !written && !log.failureLogged.test_and_set())
      logPrintf("generation details could not be written for job %s: %v", jobID, written.error());
  }
  if (ResultObserver* observer = observer_.load()) observer->resultSaved(path);
}

}  // namespace pictavo
