/*
 * Keeps started video operations in a mutex-guarded map and answers each status poll by counting
 * it against the plan's pollsBeforeOutcome. Only the counter and the marker copy happen under the
 * lock; the JSON is built outside it. Operations are never removed after their outcome, so later
 * polls repeat that outcome until clear().
 */
#include "tools/standin/video_operations.h"

#include "platform/base64.h"
#include "platform/random.h"
#include "tools/standin/sample_video.h"

namespace pictavo::standin {
namespace {

constexpr const char* kSafetyError = "Generation blocked by safety filters";

const std::string& sampleVideoDataUri() {
  // Built on first use and then reused; C++ guarantees one initialization even with concurrent
  // callers.
  static const std::string uri = "data:video/mp4;base64," + base64Encode(sampleVideoBytes());
  return uri;
}

// Precedence: an explicit videoStatus wins, then either error marker, then success;
// videoErrorPlain drops the translations.
nlohmann::json outcome(const std::string& id, const FaultMarkers& m) {
  nlohmann::json answer = {{"operation_id", id}};
  if (m.videoStatus) {
    answer["status"] = *m.videoStatus;
  } else if (m.videoError || m.videoErrorPlain) {
    answer["status"] = "error";
    answer["error"] = kSafetyError;
    if (!m.videoErrorPlain) {
      answer["translations"] = {{"en", kSafetyError}, {"ru", "Генерация заблокирована фильтрами безопасности"}};
    }
  } else {
    answer["status"] = "success";
    if (!m.noResult) answer["result"] = shapeResult(m, sampleVideoDataUri());
  }
  return answer;
}

}  // namespace

std::string VideoOperations::start(VideoPlan plan) {
  std::string id = "op-" + randomHex(8);
  std::lock_guard lock(mutex_);
  operations_.emplace(id, Operation{std::move(plan), 0});
  return id;
}

std::optional<nlohmann::json> VideoOperations::poll(const std::string& id) {
  FaultMarkers markers;
  int polls = 0;
  int planned = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = operations_.find(id);
    if (it == operations_.end()) return std::nullopt;
    polls = ++it->second.polls;
    planned = it->second.plan.pollsBeforeOutcome;
    if (polls > planned) markers = it->second.plan.markers;
  }
  if (polls <= planned) {
    // With the default 2: first poll "pending", second "processing", third the outcome. With 0,
    // the first poll already returns the outcome.
    return nlohmann::json{{"operation_id", id}, {"status", polls == 1 ? "pending" : "processing"}};
  }
  return outcome(id, markers);
}

std::size_t VideoOperations::size() const {
  std::lock_guard lock(mutex_);
  return operations_.size();
}

void VideoOperations::clear() {
  std::lock_guard lock(mutex_);
  operations_.clear();
}

}  // namespace pictavo::standin
