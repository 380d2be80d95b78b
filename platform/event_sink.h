#pragma once
// Where named events for the page go. The desktop shell or the UI server implements it.
#include <functional>
#include <string>

namespace pictavo {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `dataJson` is the event's data list as JSON text: a list whose one element is the payload.
  // Text, because job snapshots are assembled from pre-serialised parts. May throw; callers catch.
  virtual void emit(const std::string& name, const std::string& dataJson) = 0;
  // An event that makes the earlier one sent with the same `key` obsolete (a job's progress report
  // holds the whole job, so only the newest one matters); `build` makes its data text. A sink that
  // queues events may drop the earlier one while it still waits for delivery, and builds a text
  // only when it delivers it. By default the text is built and delivered at once.
  virtual void emitReplacing(const std::string& name, const std::string& /*key*/, std::function<std::string()> build) {
    emit(name, build());
  }
};

}  // namespace pictavo
