#pragma once
// Errors are values: a lower-case text, with the cause appended after ": " when one is wrapped.
#include <expected>
#include <string>
#include <utility>

#include "platform/format.h"

namespace pictavo {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

inline std::string formatText(const Error& e) { return e.text(); }

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline Status ok() { return {}; }

// An error built from a printf-style text ("failed to read config file: %w", cause).
template <class... Args>
std::unexpected<Error> errorf(std::string_view fmt, Args&&... args) {
  return std::unexpected(Error(format(fmt, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace pictavo

// Returns the error of `expr` from the enclosing function; the value, if any, is dropped.
#define PICTAVO_TRY(expr)                                                  \
  do {                                                                     \
    if (auto pictavo_try_result_ = (expr); !pictavo_try_result_)           \
      return std::unexpected(std::move(pictavo_try_result_).error());      \
  } while (0)

#define PICTAVO_CONCAT_INNER(a, b) a##b
#define PICTAVO_CONCAT(a, b) PICTAVO_CONCAT_INNER(a, b)
// Declares `decl` from the value of `expr`, or returns its error from the enclosing function.
#define PICTAVO_TRY_ASSIGN(decl, expr) PICTAVO_TRY_ASSIGN_IMPL(PICTAVO_CONCAT(pictavo_try_, __LINE__), decl, expr)
#define PICTAVO_TRY_ASSIGN_IMPL(tmp, decl, expr)                 \
  auto tmp = (expr);                                             \
  if (!tmp) return std::unexpected(std::move(tmp).error());      \
  decl = std::move(*tmp)
