#pragma once
// What the job history needs of a pipeline to run recorded tasks again: a resume or a retry under
// the recorded job's id, or a new job made of the same tasks.
#include <cstdint>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backend/job_manager.h"
#include "backend/task_item.h"
#include "platform/error.h"

namespace pictavo {

struct RecordedRun {
  // Empty: the tasks make a new job. Otherwise the recorded job's id, and each record's position in it.
  std::string JobID;
  std::vector<std::int64_t> Positions;
  std::vector<std::string> Records;  // each task as submitted, as JSON text
  // Empty, or one per record: the remote operation an earlier run started for it ("" none).
  std::vector<std::string> OperationIDs;
  // What the recorded job ran with; none: what the settings say now (a new job, or one recorded
  // before runs kept their choices).
  std::optional<RunChoices> Choices;

  std::optional<JobResumption> resumption() const {
    if (JobID.empty()) return std::nullopt;
    return JobResumption{JobID, Positions, OperationIDs};
  }
};

class JobLauncher {
 public:
  virtual ~JobLauncher() = default;
  // Whether the pipeline runs a job now (one at a time still holds).
  virtual bool busy() = 0;
  // Starts the tasks as the pipeline's job, as its own submission would; answers the job's id.
  virtual Result<std::string> launchRecorded(const RecordedRun& run) = 0;
};

// The stored records as the pipeline's task records. They come from a file on disk: anything that
// does not read as a `Record` fails the whole run.
template <class Record>
Result<TaskItems> decodeRecords(const std::vector<std::string>& records) {
  TaskItems items;
  items.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    try {
      auto j = nlohmann::json::parse(records[i]);
      if (!j.is_object()) return errorf("invalid stored task %d: not an object", i);
      items.push_back(std::make_shared<Record>(j.get<Record>()));
    } catch (const std::exception& e) {
      return errorf("invalid stored task %d: %s", i, e.what());
    }
  }
  return items;
}

}  // namespace pictavo
