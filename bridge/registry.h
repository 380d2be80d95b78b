#pragma once
// Bound methods by name: the page calls "Service.Method" with a JSON argument list and gets a JSON
// result or an error text. Each method is registered with a typed binder that decodes its
// arguments into C++ parameters and encodes what it returns.
#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/error.h"

namespace pictavo {

class BridgeRegistry {
 public:
  using Binder = std::function<Result<nlohmann::json>(const nlohmann::json& args)>;

  void add(const std::string& service, const std::string& method, std::size_t arity, Binder binder);

  // Registers `fn` (a callable with a fixed signature) under Service.Method.
  template <class R, class... Args>
  void bind(const std::string& service, const std::string& method, std::function<R(Args...)> fn) {
    std::string name = service + "." + method;
    add(service, method, sizeof...(Args), [fn = std::move(fn), name](const nlohmann::json& args) {
      return invoke(name, fn, args, std::index_sequence_for<Args...>{});
    });
  }

  Result<nlohmann::json> call(const std::string& service, const std::string& method, const nlohmann::json& args) const;
  bool has(const std::string& service, const std::string& method) const;

 private:
  template <class R, class... Args, std::size_t... I>
  static Result<nlohmann::json> invoke(const std::string& name, const std::function<R(Args...)>& fn,
                                       const nlohmann::json& args, std::index_sequence<I...>) {
    std::tuple<std::decay_t<Args>...> decoded;
    try {
      ((std::get<I>(decoded) = args.at(I).template get<std::decay_t<Args>>()), ...);
    } catch (const std::exception& e) {
      return errorf("invalid arguments for %s: %s", name, e.what());
    }
    return encode(std::apply(fn, std::move(decoded)));
  }

  template <class T>
  static Result<nlohmann::json> encode(T value) {
    if constexpr (std::is_same_v<T, Status>) {
      if (!value) return std::unexpected(value.error());
      return nlohmann::json(nullptr);
    } else if constexpr (requires { typename T::value_type; typename T::error_type; }) {
      if (!value) return std::unexpected(value.error());
      return nlohmann::json(std::move(*value));
    } else {
      return nlohmann::json(std::move(value));
    }
  }

  struct Entry {
    std::size_t arity;
    Binder binder;
  };
  std::map<std::string, Entry> methods_;
};

}  // namespace pictavo
