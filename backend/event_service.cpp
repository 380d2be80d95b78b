/*
 * Turns job lifecycle events and result notices into JSON and hands them to the EventSink through
 * a single queue. Each Emit method wraps its event in a closure, tagged with the job ID when it is
 * a progress report. enqueue appends the closure under mutex_, replacing any waiting report of the
 * same job, and posts drain to queue_ only when no drain is pending. drain then pops and delivers
 * the closures one at a time outside the lock, so new events can be queued while one is being
 * delivered.
 */
#include "backend/event_service.h"

#include <exception>
#include <iterator>
#include <memory>
#include <mutex>

#include "platform/log.h"
#include "platform/time_text.h"
#include "platform/json_text.h"

namespace pictavo {

// Built by concatenation in a fixed member order, with statistics always last. For example:
// {"type":"job_started","job_id":"j1","job":{…},"task_index":0,"statistics":{…}}.
std::string toJSONText(const JobEvent& v) {
  auto text = [](const std::string& s) { return jsonText(s); };
  std::string out = R"({"type":)" + text(v.Type) + R"(,"job_id":)" + text(v.JobID) + R"(,"job":)" + toJSONText(v.Snapshot);
  if (!v.TaskID.empty()) out += R"(,"task_id":)" + text(v.TaskID);
  if (!v.Error.empty()) out += R"(,"error":)" + text(v.Error);
  if (!v.FilePath.empty()) out += R"(,"file_path":)" + text(v.FilePath);
  out += R"(,"task_index":)" + std::to_string(v.TaskIndex) + R"(,"statistics":)" +
         jsonText(nlohmann::json(v.Statistics)) + "}";
  return out;
}

EventService::EventService(EventSink* sink) : sink_(sink) {}

void EventService::EmitJobEvent(const std::string& type, JobSnapshot snapshot, const std::string& taskID,
                                const std::string& error, const std::string& filePath, std::int64_t taskIndex) {
  logPrintf("EmitJobEvent called: type=%s, jobID=%s, taskIndex=%d, app=%v", type, snapshot.ID, taskIndex,
            sink_ != nullptr);
  if (sink_ == nullptr) {
    logPrintf("Warning: Cannot emit event %s - app instance is nil", type);
    return;
  }
  // The braced list is evaluated left to right, so snapshot.ID is copied into JobID before
  // snapshot is moved into Snapshot.
  JobEvent event{type, snapshot.ID, std::move(snapshot), taskID, error, filePath, taskIndex, {}};
  event.Statistics = event.Snapshot.Statistics;
  logPrintf("Emitting event: %s for job: %s, index: %d", type, event.JobID, taskIndex);
  const bool progress = type == event_name::JobProgress;
  // Empty for every other type, so enqueue never replaces those events.
  std::string progressOf = progress ? event.JobID : "";
  // Held by a shared pointer so the delivery closure and the builder passed to emitReplacing share
  // one event without copying it.
  enqueue({[this, event = std::make_shared<const JobEvent>(std::move(event))] {
             try {
               logPrintf("About to emit to app.Event.Emit: %s", event->Type);
               // Built off the caller's thread: the caller may hold the job engine's lock. A sink
               // that queues events may replace a progress report by a newer one and never build it.
               if (event->Type == event_name::JobProgress) {
                 // The replacement key is per job: job "abc" gives "job_progress abc", so reports
                 // of different jobs never replace one another.
                 sink_->emitReplacing(event->Type, std::string(event_name::JobProgress) + " " + event->JobID,
                                      [event] { return "[" + toJSONText(*event) + "]"; });
               } else {
                 sink_->emit(event->Type, "[" + toJSONText(*event) + "]");
               }
               logPrintf("Event emitted successfully: %s", event->Type);
             } catch (const std::exception& e) {
               logPrintf("Error emitting event %s: %v", event->Type, e.what());
             } catch (...) {
               logPrintf("Error emitting event %s: %v", event->Type, "unknown failure");
             }
           },
           std::move(progressOf)});
}

// Suppose job a sends a progress report P1, then event E, then report P2 while all three still
// wait. P1 is erased and P2 appended, which leaves E, P2.
void EventService::enqueue(Waiting event) {
  {
    std::lock_guard lock(mutex_);
    if (!event.progressOf.empty()) {
      auto [slot, first] = waitingProgress_.try_emplace(event.progressOf);
      // Erasing from a std::list invalidates only the erased element; the slot's iterator is
      // reassigned just below.
      if (!first) waiting_.erase(slot->second);  // the older report is dropped; the newer goes last
      waiting_.push_back(std::move(event));
      slot->second = std::prev(waiting_.end());
    } else {
      waiting_.push_back(std::move(event));
    }
    // A pending drain clears draining_ only under this same lock, after finding the list empty, so
    // it will still pick up the event just added.
    if (draining_) return;
    draining_ = true;
  }
  queue_.post([this] { drain(); });
}

void EventService::drain() {
  for (;;) {
    Waiting next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        draining_ = false;
        return;
      }
      next = std::move(waiting_.front());
      // Removed from the list under the lock before delivery, so enqueue can never erase a closure
      // that is running.
      waiting_.pop_front();
      // Taken: a newer report of the job is delivered after this one, not instead of it.
      if (!next.progressOf.empty()) waitingProgress_.erase(next.progressOf);
    }
    next.deliver();  // reports its own failures
  }
}

// The payload is serialized on the caller's thread, as a one-element array. name and label are
// kept as pointers, and every caller here passes string literals.
void EventService::emitResult(const char* name, const char* label, const nlohmann::ordered_json& payload) {
  if (sink_ == nullptr) {
    logPrintf("Warning: Cannot emit %s event - app instance is nil", label);
    return;
  }
  // An empty progress key means this event is always delivered and never replaced.
  enqueue({[this, name, label, data = jsonText(nlohmann::ordered_json::array({payload}))] {
             try {
               sink_->emit(name, data);
             } catch (const std::exception& e) {
               logPrintf("Error emitting %s event: %v", label, e.what());
             } catch (...) {
               logPrintf("Error emitting %s event: %v", label, "unknown failure");
             }
           },
           ""});
}

void EventService::EmitImageGeneratedEvent(const std::string& jobID, const std::string& taskID,
                                           const std::string& filePath, std::int64_t taskIndex) {
  emitResult(event_name::ImageGenerated, "image generated",
             {{"job_id", jobID}, {"task_id", taskID}, {"file_path", filePath}, {"task_index", taskIndex}});
}

void EventService::EmitVideoGeneratedEvent(const std::string& jobID, const std::string& taskID,
                                           const std::string& filePath, std::int64_t taskIndex) {
  emitResult(event_name::VideoGenerated, "video generated",
             {{"job_id", jobID}, {"task_id", taskID}, {"file_path", filePath}, {"task_index", taskIndex}});
}

void EventService::EmitJobWaitingEvent(const std::string& jobID, std::chrono::system_clock::time_point until,
                                       const std::string& reason) {
  // until is sent as text produced by rfc3339Nano.
  emitResult(event_name::JobWaiting, "job waiting",
             {{"job_id", jobID}, {"until", rfc3339Nano(until)}, {"reason", reason}});
}

void EventService::EmitPromptGeneratedEvent(const std::string& jobID, const std::string& taskID,
                                            const std::string& inputText, const std::string& generatedText,
                                            std::int64_t taskIndex) {
  emitResult(event_name::PromptGenerated, "prompt generated",
             {{"job_id", jobID},
              {"task_id", taskID},
              {"input_text", inputText},
              {"generated_text", generatedText},
              {"task_index", taskIndex}});
}

}  // namespace pictavo
