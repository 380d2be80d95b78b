#pragma once
// JSON glue over nlohmann/json: reading members the way the page and the HTTP API send them.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/heap_optional.h"

namespace pictavo {

// Converting a number the whole-number type cannot hold is undefined (a float) or wraps (a large
// unsigned number); such a number throws std::out_of_range instead. A fraction is cut toward zero
// as before.
template <class T, class Json>
void requireFits(const Json& value) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    bool fits = true;
    if (value.is_number_float()) {
      // Both bounds are powers of two, so exact as doubles.
      constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
      constexpr double high = std::is_signed_v<T> ? -low : static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
      double d = std::trunc(value.template get<double>());
      fits = d >= low && d < high;
    } else if (value.is_number_unsigned()) {
      fits = value.template get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    } else if (value.is_number_integer()) {
      auto n = value.template get<std::int64_t>();
      fits = std::is_signed_v<T> ? (n >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                                    n <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                                 : n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max();
    }
    if (!fits) throw std::out_of_range("number " + value.dump() + " is out of range for a whole number");
  }
}

// Sets `out` from member `key` when it is present and not null; otherwise leaves `out` as it is
// (the zero value of a fresh record). A member of the wrong type throws nlohmann::json::type_error,
// and a number out of the member's range std::out_of_range; the decoding call site turns either
// into its error text.
template <class Json, class T>
void readMember(const Json& j, const char* key, T& out) {
  if (!j.is_object()) return;
  if (auto it = j.find(key); it != j.end() && !it->is_null()) {
    requireFits<T>(*it);
    it->get_to(out);
  }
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
template <class Json, class T>
void readMember(const Json& j, const char* key, HeapOptional<T>& out) {
  if (!j.is_object()) return;
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out.emplace());
}

}  // namespace pictavo
