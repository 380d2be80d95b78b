#pragma once
// Bound methods by name: the page calls "Service.Method" with a JSON argument list and gets a JSON
// result or an error text. Each method is registered with a typed binder that decodes its
// arguments into C++ parameters and encodes what it returns. Results travel as JSON text, so records
// whose members have a fixed order keep it.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/json_text.h"

namespace pictavo {

class BridgeRegistry {
 public:
  using Binder = std::function<Result<std::string>(const nlohmann::json& args)>;

  // A method takes from `required` to `arity` arguments; the binder gets those given.
  void add(const std::string& service, const std::string& method, std::size_t arity, Binder binder,
           std::optional<std::size_t> required = std::nullopt);

  // Registers `fn` (a callable with a fixed signature) under Service.Method. Trailing std::optional
  // parameters may be left out of the call (or given as null): they are then empty.
  template <class R, class... Args>
  void bind(const std::string& service, const std::string& method, std::function<R(Args...)> fn) {
    std::string name = service + "." + method;
    add(
        service, method, sizeof...(Args),
        [fn = std::move(fn), name](const nlohmann::json& args) {
          return invoke(name, fn, args, std::index_sequence_for<Args...>{});
        },
        requiredArguments<Args...>());
  }

  // The result as JSON text.
  // Registers a member function of a service object that outlives the registry.
  template <class S, class R, class... Args>
  void bindMember(const std::string& service, const std::string& method, S& object, R (S::*fn)(Args...)) {
    bind(service, method, std::function<R(Args...)>([&object, fn](Args... args) { return (object.*fn)(args...); }));
  }
  template <class S, class R, class... Args>
  void bindMember(const std::string& service, const std::string& method, S& object, R (S::*fn)(Args...) const) {
    bind(service, method, std::function<R(Args...)>([&object, fn](Args... args) { return (object.*fn)(args...); }));
  }

  Result<std::string> call(const std::string& service, const std::string& method, const nlohmann::json& args) const;
  bool has(const std::string& service, const std::string& method) const;

 private:
  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {};

  // The parameters before the trailing optional ones.
  template <class... Args>
  static constexpr std::size_t requiredArguments() {
    constexpr bool optional[] = {IsOptional<std::decay_t<Args>>::value..., false};
    std::size_t required = sizeof...(Args);
    while (required > 0 && optional[required - 1]) --required;
    return required;
  }

  template <class T>
  static void decodeArgument(const nlohmann::json& args, std::size_t i, T& out) {
    if constexpr (IsOptional<T>::value) {
      if (i >= args.size() || args[i].is_null()) return;  // left empty
      requireFits<typename T::value_type>(args[i]);
      out = args[i].template get<typename T::value_type>();
    } else {
      requireFits<T>(args.at(i));
      out = args.at(i).template get<T>();
    }
  }

  template <class R, class... Args, std::size_t... I>
  static Result<std::string> invoke(const std::string& name, const std::function<R(Args...)>& fn,
                                       const nlohmann::json& args, std::index_sequence<I...>) {
    std::tuple<std::decay_t<Args>...> decoded;
    try {
      (decodeArgument(args, I, std::get<I>(decoded)), ...);
    } catch (const std::exception& e) {
      return errorf("invalid arguments for %s: %s", name, e.what());
    }
    if constexpr (std::is_void_v<R>) {
      std::apply(fn, std::move(decoded));
      return std::string("null");
    } else {
      return encode(std::apply(fn, std::move(decoded)));
    }
  }

  template <class T>
  static Result<std::string> encode(T value) {
    if constexpr (std::is_same_v<T, Status>) {
      if (!value) return std::unexpected(value.error());
      return std::string("null");
    } else if constexpr (requires { typename T::value_type; typename T::error_type; }) {
      if (!value) return std::unexpected(value.error());
      if constexpr (std::is_same_v<typename T::value_type, JsonText>) return std::move(value->text);
      else return toJsonText(*value);
    } else {
      return toJsonText(value);
    }
  }

  // Records with a member order of their own convert to ordered JSON; the rest to plain JSON.
  template <class T>
  static std::string toJsonText(const T& value) {
    if constexpr (requires { value.has_value(); *value; typename T::value_type; } && !requires { value.error(); }) {
      return value ? toJsonText(*value) : std::string("null");  // std::optional: none is null
    } else if constexpr (std::is_constructible_v<nlohmann::json, const T&>) {
      return jsonText(nlohmann::json(value));
    } else {
      return jsonText(nlohmann::ordered_json(value));
    }
  }

  struct Entry {
    std::size_t arity;
    Binder binder;
    std::size_t required;
  };
  // Services are registered while the page's server already answers calls.
  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry> methods_;
};

}  // namespace pictavo
