#pragma once
// Scripted answers per endpoint: each request to the endpoint takes the next step; when the steps
// run out the endpoint behaves normally again. Lets a test say "502, then a drop, then success".
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"

namespace pictavo::standin {

struct ScriptStep {
  std::optional<int> status;             // answer this status...
  std::optional<std::string> body;       // ...with this body (default "standin error NNN")
  std::string contentType = "text/plain";
  std::chrono::milliseconds delay{0};    // wait first; without a status, then behave normally
  bool close = false;                    // drop the connection without answering
  bool hang = false;                     // never answer
};

class Scripts {
 public:
  // Replaces the script of one endpoint from {"endpoint": "...", "steps": [...]}; returns the
  // number of steps, or the reason the script was refused.
  Result<std::size_t> set(const nlohmann::json& script);

  // The next step for `endpoint`, consumed; nothing when its script is used up.
  std::optional<ScriptStep> next(const std::string& endpoint);

  // Steps still waiting, per endpoint.
  nlohmann::json pending() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<ScriptStep>> steps_;
};

}  // namespace pictavo::standin
