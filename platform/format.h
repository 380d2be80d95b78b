#pragma once
// printf-style formatting with the verbs the application's texts use:
//   %v  a value in its plain form, records as {1 2}
//   %+v records with field names, {X:1 Y:2}
//   %w  a wrapped error, printed like %v
//   %d %s %x %f with optional flags, width and precision, %% a percent sign.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pictavo {

class FormatArg;

// A record printed by %v / %+v: its fields in declaration order.
struct FormatRecord {
  std::vector<std::pair<std::string, FormatArg>> fields;
};

// Records opt in by declaring `FormatRecord formatRecord(const T&)` next to the type.
template <class T>
concept Formattable = requires(const T& value) {
  { formatRecord(value) } -> std::same_as<FormatRecord>;
};

// Types with their own text form (errors, for one) declare `std::string formatText(const T&)`.
template <class T>
concept HasFormatText = requires(const T& value) {
  { formatText(value) } -> std::convertible_to<std::string>;
};

class FormatArg {
 public:
  using Value = std::variant<std::int64_t, std::uint64_t, double, bool, std::string,
                             std::chrono::nanoseconds, std::shared_ptr<const FormatRecord>>;

  FormatArg(bool v) : value_(v) {}
  template <std::signed_integral I>
  FormatArg(I v) : value_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  FormatArg(U v) : value_(static_cast<std::uint64_t>(v)) {}
  template <std::floating_point F>
  FormatArg(F v) : value_(static_cast<double>(v)) {}
  FormatArg(const char* v) : value_(std::string(v ? v : "")) {}
  FormatArg(std::string v) : value_(std::move(v)) {}
  FormatArg(std::string_view v) : value_(std::string(v)) {}
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> d)
      : value_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  template <class T>
    requires Formattable<T>
  FormatArg(const T& record) : value_(std::make_shared<const FormatRecord>(formatRecord(record))) {}
  template <class T>
    requires(HasFormatText<T> && !Formattable<T>)
  FormatArg(const T& v) : value_(std::string(formatText(v))) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

std::string formatArgs(std::string_view format, const std::vector<FormatArg>& args);

template <class... Args>
std::string format(std::string_view fmt, Args&&... args) {
  return formatArgs(fmt, std::vector<FormatArg>{FormatArg(std::forward<Args>(args))...});
}

}  // namespace pictavo
