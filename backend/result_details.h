#pragma once
// What every pipeline does once a result file is final (saved, cropped, resized): writes the
// generation details into it when the setting asks for them, then tells the result observer.
#include <atomic>
#include <string>

#include "backend/config_provider.h"
#include "backend/generation_details.h"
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

  // `details` names what made the result; the program, its version and the creation time are
  // filled in here. A failed write leaves the result as it was and is logged once per `log`.
  void finish(const std::string& path, GenerationDetails details, const std::string& jobID, DetailsWriteLog& log);
  // The same with the job's own choice of details, taken when it started, in place of the setting's.
  void finish(const std::string& path, GenerationDetails details, const std::string& jobID, DetailsWriteLog& log,
              bool embedDetails);

 private:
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
