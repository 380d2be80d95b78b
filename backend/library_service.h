#pragma once
// The media library's search for the page and the localhost API: files of the output folder found by
// prompt, name, kind, shape, date and job, with the generation details each one carries.
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "platform/error.h"

namespace pictavo {

class ConfigProvider;
class LibraryIndex;
struct LibraryQuery;

class LibraryService {
 public:
  // `index` may be off; searches then fail with its reason.
  LibraryService(LibraryIndex& index, ConfigProvider& config) : index_(index), config_(config) {}

  // `query`: {"q", "kind", "ratio", "from", "to", "job", "sort", "offset", "limit"}, every key
  // optional. Answers {"items": [...], "total", "offset", "limit", "next_offset"}: "next_offset" is
  // where the next page starts, null once this one reaches the last match; an answer holds fewer than
  // "limit" items with more to come when their size reached kMaxLibraryAnswerBytes.
  Result<nlohmann::ordered_json> Search(const nlohmann::json& query);
  // A file's details read from it now: {"id", "filename", "prompt", "negative_prompt", "raw", "ours"}.
  Result<nlohmann::ordered_json> GetDetails(const std::string& id);
  // {"indexing", "done", "total"}
  nlohmann::ordered_json GetIndexStatus();

  bool available() const;

 private:
  LibraryIndex& index_;
  ConfigProvider& config_;
};

// The query of a search request; type errors are "invalid search: ..." errors.
Result<LibraryQuery> libraryQueryFromJSON(const nlohmann::json& query);

}  // namespace pictavo
