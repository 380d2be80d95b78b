#pragma once
// JSON text for the page, the logs and the remote services. Texts that come from outside (file
// names, answers of remote services, damaged settings) need not be valid UTF-8, which JSON
// requires; their invalid bytes become U+FFFD instead of failing the whole text.
#include <nlohmann/json.hpp>
#include <string>

namespace pictavo {

template <class Json>
std::string jsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

inline std::string jsonText(const std::string& text) { return jsonText(nlohmann::json(text)); }

}  // namespace pictavo
