#pragma once
// Turns job changes and results into named events for the page. Events leave through one ordered
// queue on a thread of its own, so a caller holding the job engine's lock never waits for delivery.
//
// A job's progress report still waiting in that queue is dropped when a newer one of the same job
// comes, which takes its place at the tail: a sink slower than a large batch reports gets the newest
// figures, and the queue holds at most one report per job however slow the sink. Every other event
// is delivered, each in the order sent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "backend/job.h"
#include "platform/event_sink.h"
#include "platform/serial_executor.h"

namespace pictavo {

namespace event_name {
inline constexpr const char* JobStarted = "job_started";
inline constexpr const char* JobProgress = "job_progress";
inline constexpr const char* TaskFailed = "task_failed";
inline constexpr const char* JobCompleted = "job_completed";
inline constexpr const char* JobCancelled = "job_cancelled";
inline constexpr const char* ImageGenerated = "image_generated";
inline constexpr const char* VideoGenerated = "video_generated";
inline constexpr const char* PromptGenerated = "prompt_generated";
inline constexpr const char* JobWaiting = "job_waiting";
}  // namespace event_name

// Payload of the five job lifecycle events.
struct JobEvent {
  std::string Type;
  std::string JobID;
  JobSnapshot Snapshot;
  std::string TaskID;    // left out when empty
  std::string Error;     // left out when empty
  std::string FilePath;  // left out when empty
  std::int64_t TaskIndex = 0;
  JobStatistics Statistics;
};
std::string toJSONText(const JobEvent& v);

class EventService {
 public:
  // `sink` may be null: events are then dropped with a warning.
  explicit EventService(EventSink* sink);

  void EmitJobEvent(const std::string& type, JobSnapshot snapshot, const std::string& taskID, const std::string& error,
                    const std::string& filePath, std::int64_t taskIndex);
  void EmitImageGeneratedEvent(const std::string& jobID, const std::string& taskID, const std::string& filePath,
                               std::int64_t taskIndex);
  void EmitVideoGeneratedEvent(const std::string& jobID, const std::string& taskID, const std::string& filePath,
                               std::int64_t taskIndex);
  void EmitPromptGeneratedEvent(const std::string& jobID, const std::string& taskID, const std::string& inputText,
                                const std::string& generatedText, std::int64_t taskIndex);

  // The job waits for the service until `until` (RFC 3339 in the payload), for `reason`.
  void EmitJobWaitingEvent(const std::string& jobID, std::chrono::system_clock::time_point until,
                           const std::string& reason);

  // Blocks until every event handed over so far has been delivered (or replaced by a newer one).
  void waitIdle() { queue_.waitIdle(); }

 private:
  struct Waiting {
    std::function<void()> deliver;
    std::string progressOf;  // the job of a progress report; empty for every other event
  };
  // Ordered: the page's readers and the documented payloads list the members in a fixed order.
  void emitResult(const char* name, const char* label, const nlohmann::ordered_json& payload);
  void enqueue(Waiting event);
  // Delivers the waiting events in order until none is left; runs on the queue's thread.
  void drain();

  EventSink* sink_;
  std::mutex mutex_;
  std::list<Waiting> waiting_;
  // Each job's progress report in waiting_, while it waits.
  std::unordered_map<std::string, std::list<Waiting>::iterator> waitingProgress_;
  bool draining_ = false;  // a drain is posted and has not yet found waiting_ empty
  SerialExecutor queue_;   // last: its thread ends, delivering what waits, before the members it uses go
};

}  // namespace pictavo
