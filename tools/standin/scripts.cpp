/*
 * Holds scripted answers per endpoint. set parses a whole script before it takes the lock and
 * replaces that endpoint's queue, so a script with one bad step leaves the earlier queue
 * untouched. next hands out one step per call in list order, and an absent or empty queue yields
 * nothing, which leaves the endpoint to answer normally. pending reports the remaining count for
 * every known endpoint, zero included. clear drops every queue.
 */
#include "tools/standin/scripts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "tools/standin/stats.h"

namespace pictavo::standin {
namespace {

Result<ScriptStep> parseStep(const nlohmann::json& j) {
  if (!j.is_object()) return fail("each step must be an object");
  ScriptStep step;
  for (const auto& [key, value] : j.items()) {
    if (key == "status") {
      if (!value.is_number_integer() || value.get<int>() < 100 || value.get<int>() > 599) {
        return fail("step status must be an integer from 100 to 599");
      }
      step.status = value.get<int>();
    } else if (key == "body") {
      // A JSON value other than a string is sent as its JSON text.
      step.body = value.is_string() ? value.get<std::string>() : value.dump();
      // A default nlohmann::json object yields its keys in sorted order, so "content_type" is read
      // after "body" and overrides this default.
      if (!value.is_string()) step.contentType = "application/json";
    } else if (key == "content_type") {
      if (!value.is_string()) return fail("step content_type must be a string");
      step.contentType = value.get<std::string>();
    } else if (key == "delay_ms") {
      // A delay of 0 is allowed; only negative values are refused.
      if (!value.is_number_integer() || value.get<long long>() < 0) return fail("step delay_ms must be a non-negative integer");
      step.delay = std::chrono::milliseconds(value.get<long long>());
    } else if (key == "close") {
      if (!value.is_boolean()) return fail("step close must be a boolean");
      step.close = value.get<bool>();
    } else if (key == "hang") {
      if (!value.is_boolean()) return fail("step hang must be a boolean");
      step.hang = value.get<bool>();
    } else {
      // One unknown key fails the whole step, and with it the whole script.
      return fail("unknown step key: " + key);
    }
  }
  return step;
}

}  // namespace

Result<std::size_t> Scripts::set(const nlohmann::json& script) {
  if (!script.is_object()) return fail("the script must be a JSON object");
  // A missing endpoint becomes "", which matches no known endpoint and is refused below.
  const auto endpoint = script.value("endpoint", std::string());
  if (std::ranges::find(kEndpoints, std::string_view(endpoint)) == std::end(kEndpoints)) {
    return fail("unknown endpoint \"" + endpoint +
                "\": expected images, videos, status, exists, upload, openai, openrouter, gemini, version, download or signature");
  }
  if (!script.contains("steps") || !script["steps"].is_array()) return fail("steps must be a list");
  std::deque<ScriptStep> steps;
  for (const auto& j : script["steps"]) {
    auto step = parseStep(j);
    if (!step) return std::unexpected(step.error());
    steps.push_back(std::move(*step));
  }
  // An empty steps list is accepted: it empties the endpoint's queue and returns 0.
  const std::size_t count = steps.size();
  std::lock_guard lock(mutex_);
  // Replaces the endpoint's queue instead of appending to it; queues of other endpoints keep their
  // steps.
  steps_[endpoint] = std::move(steps);
  return count;
}

std::optional<ScriptStep> Scripts::next(const std::string& endpoint) {
  std::lock_guard lock(mutex_);
  auto it = steps_.find(endpoint);
  if (it == steps_.end() || it->second.empty()) return std::nullopt;
  ScriptStep step = std::move(it->second.front());
  it->second.pop_front();
  return step;
}

nlohmann::json Scripts::pending() const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::object();
  for (const char* endpoint : kEndpoints) {
    auto it = steps_.find(endpoint);
    // Endpoints with no queue yet report 0, so the object always has one entry for each known
    // endpoint.
    out[endpoint] = it == steps_.end() ? 0 : it->second.size();
  }
  return out;
}

void Scripts::clear() {
  std::lock_guard lock(mutex_);
  steps_.clear();
}

}  // namespace pictavo::standin
