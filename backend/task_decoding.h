#pragma once
// The body of a batch submission: a JSON list of task records.
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/error.h"

namespace pictavo {

// Decodes the body as a list of task records; `null` is an empty list. Each record is decoded as
// soon as it is parsed and its JSON dropped: a list of 100,000 records never stands whole as JSON
// values, which take several times the memory of the records.
template <class Record>
Result<std::vector<Record>> decodeTasks(const std::string& body) {
  using Event = nlohmann::json::parse_event_t;
  try {
    std::vector<Record> tasks;
    bool rootIsList = false;
    auto takeEach = [&](int depth, Event event, nlohmann::json& parsed) {
      if (depth == 0 && event == Event::array_start) rootIsList = true;
      if (depth != 1 || !rootIsList) return true;
      if (event != Event::object_end && event != Event::array_end && event != Event::value) return true;
      tasks.push_back(parsed.get<Record>());
      return false;  // decoded: not kept in the list
    };
    auto j = nlohmann::json::parse(body, takeEach);
    if (j.is_null()) return std::vector<Record>{};
    if (!j.is_array()) return errorf("cannot decode %s into a list of tasks", j.type_name());
    return tasks;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace pictavo
