/*
 * Turns search, detail, mark and export requests from the page and the API into library
 * operations, and answers each as ordered JSON. Searches parse the query with
 * libraryQueryFromJSON, run it on the index, and add each hit's media URL, details and marks.
 * Every method that takes ids resolves them through pathOfID, which accepts an id only while its
 * name is still a media file directly in the output folder with the same modification second. Mark
 * changes are written into the files first and only then reported to the index. GetMarks,
 * GetDetails and Export read marks and details from the files, not from the index.
 */
#include "backend/library_service.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "backend/config_provider.h"
#include "backend/export_service.h"
#include "backend/file_marks.h"
#include "backend/file_service.h"
#include "backend/generation_details.h"
#include "backend/library_index.h"
#include "platform/paths.h"

#ifdef __APPLE__
// macOS names the modification time field st_mtimespec; this lets pathOfID use st_mtim on both
// platforms.
#define st_mtim st_mtimespec
#endif

namespace pictavo {
namespace {

// An absent seed becomes JSON null rather than a missing key, so every details object has the same
// nine keys.
nlohmann::ordered_json detailsJSON(const LibraryDetails& d) {
  return nlohmann::ordered_json{{"prompt", d.prompt},
                                {"negative_prompt", d.negativePrompt},
                                {"provider", d.provider},
                                {"seed", d.seed ? nlohmann::ordered_json(*d.seed) : nlohmann::ordered_json(nullptr)},
                                {"aspect_ratio", d.aspectRatio},
                                {"task_index", d.taskIndex},
                                {"job_id", d.jobId},
                                {"source_file", d.sourceFile},
                                {"created_at", d.createdAt}};
}

}  // namespace

// Each key is optional, and a null value counts as absent, leaving the LibraryQuery default; a
// null query gives an all-default query. Keys are checked in the order below, and the first key of
// the wrong type ends parsing with its error.
Result<LibraryQuery> libraryQueryFromJSON(const nlohmann::json& query) {
  LibraryQuery q;
  if (query.is_null()) return q;
  if (!query.is_object()) return fail(std::string(kInvalidSearch) + "the query is not an object");
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = query.find(key);
    if (it == query.end() || it->is_null()) return ok();
    if (!it->is_string()) return errorf("%s%s is not a text", kInvalidSearch, key);
    out = it->get<std::string>();
    return ok();
  };
  auto whole = [&](const char* key, std::int64_t& out) -> Status {
    auto it = query.find(key);
    if (it == query.end() || it->is_null()) return ok();
    if (!it->is_number_integer()) return errorf("%s%s is not a whole number", kInvalidSearch, key);
    // nlohmann keeps integers above INT64_MAX as unsigned, and get<std::int64_t> would wrap them,
    // so 9223372036854775808 would read as a negative number without this check.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return errorf("%s%s is too large", kInvalidSearch, key);
    out = it->get<std::int64_t>();
    return ok();
  };
  PICTAVO_TRY(text("q", q.text));
  PICTAVO_TRY(text("kind", q.kind));
  PICTAVO_TRY(text("ratio", q.ratio));
  PICTAVO_TRY(text("from", q.from));
  PICTAVO_TRY(text("to", q.to));
  PICTAVO_TRY(text("job", q.job));
  PICTAVO_TRY(text("sort", q.sort));
  PICTAVO_TRY(text("flag", q.flag));
  // Assigned only when the key is present and not null, so an absent min_rating leaves the query's
  // default instead of 0.
  if (auto it = query.find("min_rating"); it != query.end() && !it->is_null()) {
    std::int64_t rating = 0;
    PICTAVO_TRY(whole("min_rating", rating));
    q.minRating = rating;
  }
  PICTAVO_TRY(whole("offset", q.offset));
  PICTAVO_TRY(whole("limit", q.limit));
  return q;
}

bool LibraryService::available() const { return index_.enabled(); }

Result<nlohmann::ordered_json> LibraryService::Search(const nlohmann::json& query) {
  PICTAVO_TRY_ASSIGN(LibraryQuery q, libraryQueryFromJSON(query));
  PICTAVO_TRY_ASSIGN(LibraryPage page, index_.search(q));
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (auto& item : page.items) {
    // The URL is built from the file name before the file is moved into the answer; page.items
    // must not be read after this loop.
    std::string url = mediaAddress(item.file.Filename);
    nlohmann::ordered_json j = MediaFileWithDynamicURL{std::move(item.file), std::move(url)};
    j["details"] = item.details ? detailsJSON(*item.details) : nlohmann::ordered_json(nullptr);
    j["rating"] = item.marks.rating;
    j["flag"] = flagName(item.marks.flag);
    items.push_back(std::move(j));
  }
  // next_offset is null once this page reaches the last match.
  return nlohmann::ordered_json{{"items", std::move(items)},
                                {"total", page.total},
                                {"offset", page.offset},
                                {"limit", page.limit},
                                {"next_offset", page.nextOffset ? nlohmann::ordered_json(*page.nextOffset) : nlohmann::ordered_json(nullptr)}};
}

// The name is everything after the first "_", so a file name that contains "_" still resolves. A
// name with "/", a NUL, or equal to "." or ".." is refused, so the joined path is always a direct
// child of the output folder.
Result<std::string> LibraryService::pathOfID(const std::string& id) {
  auto notFound = [&] { return errorf("file not found: %s", id); };
  // An id is the modification second in hex, "_", and a file name of the output folder.
  auto cut = id.find('_');
  if (cut == std::string::npos) return notFound();
  auto named = mediaNameFromText(std::string_view(id).substr(cut + 1));
  if (!named) return notFound();
  std::string name = std::move(*named);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || !isMediaFile(toLower(extensionOf(name))))
    return notFound();
  std::string path = joinPath(config_.GetOutputDirectory(), name);
  struct stat st {};
  // The id is rebuilt from the file's current modification second, so a file changed since its id
  // was handed out no longer resolves.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || generateFileID(st.st_mtim.tv_sec, name) != id)
    return notFound();
  return path;
}

Result<nlohmann::ordered_json> LibraryService::GetDetails(const std::string& id) {
  PICTAVO_TRY_ASSIGN(std::string path, pathOfID(id));
  std::string name = baseName(path);
  // Other kinds carry no details the reader knows.
  std::string ext = toLower(extensionOf(name));
  // A media file of any other extension answers with empty texts and a null "ours" instead of an
  // error.
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".webp" && ext != ".mp4")
    return nlohmann::ordered_json{{"id", id}, {"filename", name}, {"prompt", ""}, {"negative_prompt", ""}, {"raw", ""}, {"ours", nullptr}};
  auto details = readFileDetails(path);
  // A read failure on a supported kind fails the whole call, unlike the unsupported kinds above.
  if (!details) return errorf("failed to read generation details: %v", details.error());
  nlohmann::json ours = nullptr;
  if (details->ours) ours = *details->ours;
  return nlohmann::ordered_json{{"id", id},
                                {"filename", name},
                                {"prompt", capDetailsText(std::move(details->prompt))},
                                {"negative_prompt", capDetailsText(std::move(details->negativePrompt))},
                                {"raw", capDetailsText(std::move(details->raw))},
                                {"ours", std::move(ours)}};
}

nlohmann::ordered_json LibraryService::GetIndexStatus() {
  IndexStatus s = index_.status();
  return nlohmann::ordered_json{{"indexing", s.indexing}, {"done", s.done}, {"total", s.total}};
}

}  // namespace pictavo

namespace pictavo {

// Each id is handled alone: one that fails is recorded in its own result and does not stop the
// rest. Only files whose marks were written go to the index, together in one call after the loop.
// With 3 ids and one unknown, the counts are 3 total, 2 succeeded, 1 failed.
template <class Change>
nlohmann::ordered_json LibraryService::changeMarks(const std::vector<std::string>& ids, Change change) {
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  std::int64_t succeeded = 0;
  std::vector<std::pair<std::string, FileMarks>> written;
  for (const std::string& id : ids) {
    nlohmann::ordered_json result{{"id", id}, {"filename", ""}, {"success", false}, {"error", ""}};
    // A lambda returning Status lets the TRY macros leave this one id's steps early without
    // leaving changeMarks.
    Status done = [&]() -> Status {
      PICTAVO_TRY_ASSIGN(std::string path, pathOfID(id));
      // The file name is set as soon as the path resolves, so a failed write still names its file.
      result["filename"] = baseName(path);
      FileMarks marks;
      PICTAVO_TRY(updateFileMarks(path, change, &marks));
      written.emplace_back(baseName(path), marks);
      return ok();
    }();
    if (done) {
      result["success"] = true;
      ++succeeded;
    } else {
      result["error"] = done.error().text();
    }
    results.push_back(std::move(result));
  }
  // The files hold the marks now; an index that could not take them in reads them on its next look.
  (void)index_.marksWritten(written);
  auto total = static_cast<std::int64_t>(ids.size());
  return nlohmann::ordered_json{{"results", std::move(results)},
                                {"total_count", total},
                                {"success_count", succeeded},
                                {"failure_count", total - succeeded}};
}

Result<nlohmann::ordered_json> LibraryService::GetMarks(const std::vector<std::string>& ids) {
  // Checked before any file is opened, so an oversized request touches nothing.
  if (ids.size() > kMaxMarksRead) return errorf("too many files: %d (at most %d at a time)", ids.size(), kMaxMarksRead);
  nlohmann::ordered_json marks = nlohmann::ordered_json::array();
  for (const std::string& id : ids) {
    FileMarks read;
    // An id that does not resolve, or marks that cannot be read, give default FileMarks rather
    // than an error.
    if (auto path = pathOfID(id)) read = readFileMarks(*path).value_or(FileMarks{});
    marks.push_back({{"id", id}, {"rating", read.rating}, {"flag", std::string(flagName(read.flag))}});
  }
  return nlohmann::ordered_json{{"marks", std::move(marks)}};
}

// Works in two passes: the first resolves ids and builds items in input order, skipping unresolved
// ids; the second walks the ids again, taking the next export result for each resolved id. This
// needs exportFiles to return one result per item, in item order.
Result<nlohmann::ordered_json> LibraryService::Export(const std::vector<std::string>& ids, const std::string& to,
                                                      const std::string& sheet) {
  if (to.empty()) return fail("export: no destination given");
  // Ids that name no file fail alone; the others go in their order, with the marks and the prompt
  // their files carry now (the sheet shows them).
  std::vector<ExportItem> items;
  std::vector<std::string> names(ids.size());
  std::vector<std::optional<std::string>> unresolved(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto path = pathOfID(ids[i]);
    if (!path) {
      unresolved[i] = path.error().text();
      continue;
    }
    names[i] = baseName(*path);
    FileMarks marks = readFileMarks(*path).value_or(FileMarks{});
    ExportItem item{ids[i], *path, names[i], marks.rating, std::string(flagName(marks.flag)), ""};
    // With no flag, the export item carries an empty text rather than the name flagName gives
    // None.
    if (marks.flag == MarkFlag::None) item.Flag.clear();
    // Prompts are read only when a sheet is drawn; a file whose details cannot be read exports
    // with an empty prompt.
    if (!sheet.empty())
      if (auto details = readFileDetails(*path)) item.Prompt = capDetailsText(std::move(details->prompt));
    items.push_back(std::move(item));
  }
  // The length test makes a bare ".zip" a folder name: "out.zip" gives an archive, ".zip" a
  // folder.
  const bool zip = to.size() > 4 && to.ends_with(".zip");
  PICTAVO_TRY_ASSIGN(ExportOutcome done, exportFiles(items, {zip ? ExportForm::Zip : ExportForm::Folder, to, sheet}));
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  std::size_t next = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    nlohmann::ordered_json result{{"id", ids[i]}, {"filename", names[i]}, {"success", false}, {"error", ""}};
    if (unresolved[i]) {
      result["error"] = *unresolved[i];
    } else {
      // next counts resolved ids only, keeping it in step with done.Results.
      const ExportFileResult& r = done.Results[next++];
      result["success"] = r.Success;
      result["error"] = r.Error;
    }
    results.push_back(std::move(result));
  }
  auto total = static_cast<std::int64_t>(ids.size());
  // Unresolved ids count as failures: 5 ids with 1 unresolved and 3 exported give success 3,
  // failure 2.
  return nlohmann::ordered_json{{"results", std::move(results)},   {"total_count", total},
                                {"success_count", done.Exported},  {"failure_count", total - done.Exported},
                                {"destination", done.Destination}, {"sheet", done.Sheet}};
}

Result<nlohmann::ordered_json> LibraryService::SetRating(const std::vector<std::string>& ids, std::int64_t rating) {
  // The range is checked before any file is touched, so a bad rating changes nothing.
  if (rating < 0 || rating > kMaxRating) return errorf("invalid rating %d (want 0 to %d)", rating, kMaxRating);
  return changeMarks(ids, [&](FileMarks& marks) {
    marks.rating = static_cast<int>(rating);
    // A rating of 0 keeps whatever flag the file has; any higher rating clears a reject.
    if (rating > 0 && marks.flag == MarkFlag::Reject) marks.flag = MarkFlag::None;
  });
}

Result<nlohmann::ordered_json> LibraryService::SetFlag(const std::vector<std::string>& ids, const std::string& flag) {
  auto wanted = flagFromName(flag);
  if (!wanted) return errorf("invalid flag \"%s\" (want pick, reject or none)", flag);
  return changeMarks(ids, [&](FileMarks& marks) {
    marks.flag = *wanted;
    // Pick and none keep the rating; reject sets it to 0.
    if (marks.flag == MarkFlag::Reject) marks.rating = 0;
  });
}

}  // namespace pictavo
