#pragma once
// Started video operations and the status each status request reports: "pending" on the first,
// "processing" after that, and the outcome once the planned number of polls has been answered.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "tools/standin/fault_markers.h"

namespace pictavo::standin {

struct VideoPlan {
  int pollsBeforeOutcome = 2;  // status requests answered "pending"/"processing" before the outcome
  FaultMarkers markers;        // outcome and result shape: [video-error], [no-result], [bom], ...
};

class VideoOperations {
 public:
  // Registers an operation and returns its id, "op-" and 16 random hex digits.
  std::string start(VideoPlan plan);

  // The answer to one status request, counting it; nothing for an unknown id.
  std::optional<nlohmann::json> poll(const std::string& id);

  std::size_t size() const;
  void clear();

 private:
  struct Operation {
    VideoPlan plan;
    int polls = 0;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Operation> operations_;
};

}  // namespace pictavo::standin
