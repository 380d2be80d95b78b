#pragma once
// The history of past jobs for the page and the localhost API, read from the job journal. Deleting
// a job removes it from the history only; its result files stay where they are.
#include <nlohmann/json.hpp>
#include <string>

#include "platform/error.h"

namespace pictavo {

class JobJournal;

class JobHistoryService {
 public:
  // `journal` may be null or off: each call then answers the journal's "job journal is off".
  explicit JobHistoryService(JobJournal* journal) : journal_(journal) {}

  // {"jobs": [...]} newest first; `limit` out of 1..500 reads as the nearest bound (0 or less: 50).
  // `before` is a job id: only older jobs are listed.
  Result<nlohmann::json> ListJobs(int limit, const std::string& before);
  // The job with its "tasks" in list order.
  Result<nlohmann::json> GetJob(const std::string& id);
  Status DeleteJob(const std::string& id);

  // Whether an error of the calls above means that no such job is known.
  static bool isUnknownJob(const Error& error);
  static bool isOff(const Error& error);

 private:
  JobJournal* journal_;
};

}  // namespace pictavo
