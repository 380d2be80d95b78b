#pragma once
// JSON glue over nlohmann/json: reading members the way the page and the HTTP API send them.
#include <nlohmann/json.hpp>
#include <optional>

namespace pictavo {

// Sets `out` from member `key` when it is present and not null; otherwise leaves `out` as it is
// (the zero value of a fresh record). A member of the wrong type throws nlohmann::json::type_error,
// which the decoding call site turns into its error text.
template <class Json, class T>
void readMember(const Json& j, const char* key, T& out) {
  if (!j.is_object()) return;
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

// Writes a text member only when it is not empty (the "omitted when empty" members of records).
template <class Json>
void setIfNotEmpty(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// The same for an optional record: set only when the member is present and not null.
template <class Json, class T>
void readMember(const Json& j, const char* key, std::optional<T>& out) {
  if (!j.is_object()) return;
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out.emplace());
}

}  // namespace pictavo
