#pragma once
// Where named events for the page go. The desktop shell or the UI server implements it.
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace pictavo {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `data` is the event's data list (one element: the payload). May throw; callers catch.
  virtual void emit(const std::string& name, const nlohmann::json& data) = 0;
};

}  // namespace pictavo
