#pragma once
// JSON text for the page, the logs and the remote services. Texts that come from outside (file
// names, answers of remote services, damaged settings) need not be valid UTF-8, which JSON
// requires; their invalid bytes become U+FFFD instead of failing the whole text.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace pictavo {

template <class Json>
std::string jsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

inline std::string jsonText(const std::string& text) { return jsonText(nlohmann::json(text)); }

// JSON text written ahead (large listings write theirs straight out), answered as it stands.
struct JsonText {
  std::string text;
};

// Appends `text` as a JSON string, exactly as jsonText writes it. Printable ASCII without quotes
// or backslashes (most file names) is copied as it stands, which keeps large listings fast;
// anything else goes through the library's encoder.
inline void appendJsonString(std::string& out, std::string_view text) {
  bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain) {
    out += jsonText(std::string(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

}  // namespace pictavo
