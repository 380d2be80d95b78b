#pragma once
// How every pipeline saves a result: finished in memory (cropped and resized, with its generation
// details when the setting asks for them), put under its final name with one rename, then told to
// the result observer. The final name never holds an unfinished result, whatever stops the process.
#include <atomic>
#include <optional>
#include <string>

#include "backend/config_provider.h"
#include "backend/generation_details.h"
#include "backend/img_resizer.h"
#include "backend/result_observer.h"
#include "platform/clock.h"

namespace pictavo {

// Shared by the tasks of one job run, so that a job whose results cannot carry details logs it
// once rather than once per task.
struct DetailsWriteLog {
  std::atomic_flag failureLogged;
};

class ResultFinisher {
 public:
  ResultFinisher(ConfigProvider& config, Clock& clock) : config_(config), clock_(clock) {}

  // Null means nobody listens.
  void setObserver(ResultObserver* observer) { observer_.store(observer); }

  // Saves the image of `dataURI` as "<outputDir>/<baseName>.<ext>" (the extension by its type) and
  // returns that path. It is shaped by `resizer` as `shaping` asks, and decoded and encoded for that
  // once at most. `details` names what made the result; the program, its version and the creation
  // time are filled in here, when `embedDetails` (the job's choice, taken when it started) asks. A crop, resize or details write that cannot be done is logged (a failed
  // details write once per `log`) and the result is saved without it.
  Result<std::string> saveImage(const std::string& dataURI, const std::string& outputDir, const std::string& baseName,
                                const ImageResizer& resizer, const ImageShaping& shaping, GenerationDetails details,
                                const std::string& jobID, DetailsWriteLog& log, bool embedDetails);
  // The same for a clip; an MP4 gets its details on the way from a temporary file beside it.
  Result<std::string> saveVideo(const std::string& dataURI, const std::string& outputDir, const std::string& baseName,
                                GenerationDetails details, const std::string& jobID, DetailsWriteLog& log,
                                bool embedDetails);

 private:
  // Nothing when details are not wanted.
  std::optional<GenerationDetails> stamped(GenerationDetails details, bool embedDetails) const;
  void announce(const std::string& path);

  ConfigProvider& config_;
  Clock& clock_;
  std::atomic<ResultObserver*> observer_{nullptr};
};

// The program's name and version from the build information ("Pictavo", "3.0.1").
const std::string& programName();
const std::string& programVersion();

// The file name of a picture a request started from; "" for a data URI or a reference to a file
// already uploaded, which name no file of the user's.
std::string sourceFileName(const std::string& media);

// `t` as RFC 3339 in UTC, whole seconds: "2026-12-17T01:02:03Z".
std::string utcTimestamp(Clock::TimePoint t);

}  // namespace pictavo
