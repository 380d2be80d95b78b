#pragma once
// The body of a batch submission: a JSON list of task records.
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/error.h"

namespace pictavo {

// Decodes the body as a list of task records; `null` is an empty list.
template <class Record>
Result<std::vector<Record>> decodeTasks(const std::string& body) {
  try {
    auto j = nlohmann::json::parse(body);
    std::vector<Record> tasks;
    if (j.is_null()) return tasks;
    if (!j.is_array()) return errorf("cannot decode %s into a list of tasks", j.type_name());
    tasks.reserve(j.size());
    for (const auto& item : j) tasks.push_back(item.get<Record>());
    return tasks;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace pictavo
