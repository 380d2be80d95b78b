/*
 * Holds bound methods under a shared lock: add writes, while has and call only read, so methods
 * can be registered while calls run. call finds the entry, checks the argument count against its
 * range, and runs the binder, turning any thrown exception into the call's error.
 */
#include "bridge/registry.h"

#include <algorithm>
#include <mutex>

namespace pictavo {

void BridgeRegistry::add(const std::string& service, const std::string& method, std::size_t arity, Binder binder,
                         std::optional<std::size_t> required) {
  std::unique_lock lock(mutex_);
  // Adding a name again replaces its entry, and required is capped at arity.
  methods_[service + "." + method] = Entry{arity, std::move(binder), std::min(required.value_or(arity), arity)};
}

bool BridgeRegistry::has(const std::string& service, const std::string& method) const {
  std::shared_lock lock(mutex_);
  return methods_.contains(service + "." + method);
}

Result<std::string> BridgeRegistry::call(const std::string& service, const std::string& method,
                                            const nlohmann::json& args) const {
  std::string name = service + "." + method;
  // The entry is copied out so the lock is released before the binder runs.
  Entry entry;
  {
    std::shared_lock lock(mutex_);
    auto it = methods_.find(name);
    if (it == methods_.end()) return errorf("unknown method: %s", name);
    entry = it->second;
  }
  std::size_t given = args.is_array() ? args.size() : args.is_null() ? 0 : 1;
  if (!args.is_null() && !args.is_array()) return errorf("arguments of %s must be a list", name);
  // With required 1 and arity 3, two arguments pass, while four fail as "expects 1 to 3 arguments,
  // got 4".
  if (entry.required == entry.arity && given != entry.arity)
    return errorf("%s expects %d arguments, got %d", name, entry.arity, given);
  if (given < entry.required || given > entry.arity)
    return errorf("%s expects %d to %d arguments, got %d", name, entry.required, entry.arity, given);
  try {
    return entry.binder(args.is_null() ? nlohmann::json::array() : args);
  } catch (const std::exception& e) {
    // No exception crosses into the page: it becomes the call's error text.
    return errorf("%s failed: %s", name, e.what());
  }
}

}  // namespace pictavo
