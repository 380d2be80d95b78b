#pragma once
// The media library's search for the page and the localhost API: files of the output folder found by
// prompt, name, kind, shape, date and job, with the generation details each one carries.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "platform/error.h"

namespace pictavo {

class ConfigProvider;
class LibraryIndex;
struct LibraryQuery;

class LibraryService {
 public:
  // `index` may be off; searches then fail with its reason.
  LibraryService(LibraryIndex& index, ConfigProvider& config) : index_(index), config_(config) {}

  // `query`: {"q", "kind", "ratio", "from", "to", "job", "sort", "min_rating", "flag", "offset",
  // "limit"}, every key optional. Each item carries "rating" (0-5) and "flag" ("none", "pick",
  // "reject"). Answers {"items": [...], "total", "offset", "limit", "next_offset"}: "next_offset" is
  // where the next page starts, null once this one reaches the last match; an answer holds fewer than
  // "limit" items with more to come when their size reached kMaxLibraryAnswerBytes.
  Result<nlohmann::ordered_json> Search(const nlohmann::json& query);
  // A file's details read from it now: {"id", "filename", "prompt", "negative_prompt", "raw", "ours"}.
  Result<nlohmann::ordered_json> GetDetails(const std::string& id);
  // {"indexing", "done", "total"}
  nlohmann::ordered_json GetIndexStatus();

  // Writes the rating (0-5) into each file, keeping its flag (a rating above 0 takes a reject
  // away: a file holds one or the other). Answers per file: {"results": [{"id", "filename",
  // "success", "error"}], "total_count", "success_count", "failure_count"}; an id that names no
  // file of the output folder fails for that file. Errors: a rating out of range.
  Result<nlohmann::ordered_json> SetRating(const std::vector<std::string>& ids, std::int64_t rating);
  // The same for the flag: "pick", "reject" (the rating goes) or "none".
  Result<nlohmann::ordered_json> SetFlag(const std::vector<std::string>& ids, const std::string& flag);

  // The marks each file carries now, read from the files: {"marks": [{"id", "rating", "flag"}]}, in
  // order, an id that names no file (or a file whose marks cannot be read) with rating 0 and flag
  // "none". At most kMaxMarksRead ids are read; more is an error.
  static constexpr std::size_t kMaxMarksRead = 1000;
  Result<nlohmann::ordered_json> GetMarks(const std::vector<std::string>& ids);
  // Copies the files into the folder `to`, or into one ZIP archive when `to` ends in ".zip", and
  // draws a contact sheet into `sheet` (a PDF; "" for none). Answers per file as SetRating does,
  // with "destination" and "sheet"; an id that names no file fails alone. Errors: a destination that
  // cannot be written ("export: ...").
  Result<nlohmann::ordered_json> Export(const std::vector<std::string>& ids, const std::string& to,
                                        const std::string& sheet);

  bool available() const;

 private:
  // The file of the output folder that `id` names, or why there is none.
  Result<std::string> pathOfID(const std::string& id);
  template <class Change>
  nlohmann::ordered_json changeMarks(const std::vector<std::string>& ids, Change change);

  LibraryIndex& index_;
  ConfigProvider& config_;
};

// The query of a search request; type errors are "invalid search: ..." errors.
Result<LibraryQuery> libraryQueryFromJSON(const nlohmann::json& query);

}  // namespace pictavo
