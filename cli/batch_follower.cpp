/*
 * Collects one batch's events for a command that polls. emit keeps finished tasks, the job's end
 * and the latest wait notice under one mutex and wakes next. next hands over the outcomes and
 * clears them, and takeWaiting takes the notice.
 */
#include "cli/batch_follower.h"

#include <nlohmann/json.hpp>

#include "backend/event_service.h"

namespace pictavo::cli {

void BatchFollower::emit(const std::string& name, const std::string& dataJson) {
  bool result = name == event_name::ImageGenerated || name == event_name::VideoGenerated;
  bool failed = name == event_name::TaskFailed;
  bool ended = name == event_name::JobCompleted || name == event_name::JobCancelled;
  bool waiting = name == event_name::JobWaiting;
  // Names are checked first, so events that are not followed are never parsed.
  if (!result && !failed && !ended && !waiting) return;
  // The data is a list whose one element is the payload.
  auto data = nlohmann::json::parse(dataJson);
  const auto& payload = data.at(0);
  std::lock_guard lock(mutex_);
  if (result) {
    // Missing fields read as index 0 and empty text.
    pending_.push_back({payload.value("task_index", std::int64_t{0}), true, payload.value("file_path", ""), ""});
  } else if (failed) {
    pending_.push_back({payload.value("task_index", std::int64_t{0}), false, "", payload.value("error", "")});
  } else if (waiting) {
    // A newer notice replaces one not yet taken: reason r and until t read as "r (until t)".
    waiting_ = payload.value("reason", "") + " (until " + payload.value("until", "") + ")";
  } else {
    end_ = name == event_name::JobCompleted ? BatchEnd::Completed : BatchEnd::Cancelled;
  }
  changed_.notify_all();
}

void BatchFollower::emitReplacing(const std::string& /*name*/, const std::string& /*key*/,
                                  std::function<std::string()> /*build*/) {}

std::pair<std::vector<TaskOutcome>, BatchEnd> BatchFollower::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // waiting_ stays set until takeWaiting clears it, so until then next returns at once without
  // waiting.
  changed_.wait_for(lock, timeout, [&] { return !pending_.empty() || end_ != BatchEnd::Running || waiting_; });
  return {std::exchange(pending_, {}), end_};
}

std::optional<std::string> BatchFollower::takeWaiting() {
  std::lock_guard lock(mutex_);
  return std::exchange(waiting_, std::nullopt);
}

}  // namespace pictavo::cli
