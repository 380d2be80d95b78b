#pragma once
// Where named events for the page go. The desktop shell or the UI server implements it.
#include <string>

namespace pictavo {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `dataJson` is the event's data list as JSON text: a list whose one element is the payload.
  // Text, because job snapshots are assembled from pre-serialised parts. May throw; callers catch.
  virtual void emit(const std::string& name, const std::string& dataJson) = 0;
};

}  // namespace pictavo
