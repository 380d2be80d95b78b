#pragma once
// Follows a batch through the events its job engine sends: each finished task, and the job's end.
// Nothing is kept per event beyond the outcomes not yet taken.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_sink.h"

namespace pictavo::cli {

struct TaskOutcome {
  std::int64_t index = 0;  // the task's index in the batch
  bool ok = false;
  std::string file;   // when ok
  std::string error;  // when not
};

enum class BatchEnd { Running, Completed, Cancelled };

class BatchFollower final : public EventSink {
 public:
  void emit(const std::string& name, const std::string& dataJson) override;
  // Progress reports: the command counts finished tasks from their own events, so it never builds one.
  void emitReplacing(const std::string& name, const std::string& key, std::function<std::string()> build) override;

  // Waits until a task finishes, the job ends, or `timeout` passes; returns the outcomes not yet
  // taken and the job's state.
  std::pair<std::vector<TaskOutcome>, BatchEnd> next(std::chrono::milliseconds timeout);
  // The reason and end of a wait for the service that began since the last call, if any.
  std::optional<std::string> takeWaiting();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TaskOutcome> pending_;
  BatchEnd end_ = BatchEnd::Running;
  std::optional<std::string> waiting_;
};

}  // namespace pictavo::cli
