/*
 * Turns the job engine's records into JSON. Statistics, tasks, whole jobs and pages go through
 * nlohmann::json. Snapshots are assembled as text from task JSON that was already rendered, so an
 * event costs a copy of each task's text instead of a re-serialisation. Run choices are written
 * and read back for the journal, and taskPage checks a caller's paging arguments into a TaskPage
 * that then filters tasks by status.
 */
#include "backend/job.h"

#include <algorithm>

#include "platform/time_text.h"
#include "platform/json.h"
#include "platform/json_text.h"

namespace pictavo {

void to_json(nlohmann::json& j, const JobStatistics& v) {
  j = {{"total_tasks", v.TotalTasks},
       {"completed_tasks", v.CompletedTasks},
       {"failed_tasks", v.FailedTasks},
       {"success_tasks", v.SuccessTasks},
       {"elapsed_time", v.ElapsedTime.count()},
       {"start_time", rfc3339Nano(v.StartTime)}};
  // end_time is left out, not written as null, while the job has no end.
  if (v.EndTime) j["end_time"] = rfc3339Nano(*v.EndTime);
}

void to_json(nlohmann::json& j, const Task& v) {
  j = {{"id", v.ID},
       {"status", v.Status},
       {"data", v.Data ? v.Data->toJson() : nlohmann::json(nullptr)},
       {"error", v.Error},
       {"file_path", v.FilePath},
       {"task_index", v.TaskIndex}};
}

std::string toJSONText(const JobSnapshot& v) {
  // The 256 bytes cover the fixed members and statistics; each task adds its text plus a comma, so
  // the appends below mostly stay within the reservation.
  std::size_t size = 256;
  for (const auto& t : v.TaskJSON) size += t->size() + 1;
  std::string out;
  out.reserve(size);
  out += R"({"id":)" + jsonText(v.ID) + R"(,"type":)" + jsonText(v.Type) + R"(,"status":)" + jsonText(v.Status);
  // With WithoutTasks set, the "tasks" key is absent altogether.
  if (!v.WithoutTasks) {
    out += R"(,"tasks":[)";
    for (std::size_t i = 0; i < v.TaskJSON.size(); ++i) {
      if (i > 0) out += ',';
      out += *v.TaskJSON[i];
    }
    out += ']';
  }
  out += R"(,"statistics":)" + jsonText(nlohmann::json(v.Statistics)) + "}";
  return out;
}

std::string toJSONText(const RunChoices& v) {
  return jsonText(nlohmann::json{
      {"output_folder", v.OutputFolder}, {"concurrency", v.Concurrency}, {"embed_details", v.EmbedDetails}});
}

Result<RunChoices> runChoicesFromJSON(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return errorf("invalid run choices: %s is not an object", j.type_name());
    RunChoices v;
    readMember(j, "output_folder", v.OutputFolder);
    readMember(j, "concurrency", v.Concurrency);
    readMember(j, "embed_details", v.EmbedDetails);
    return v;
  } catch (const std::exception& e) {
    return errorf("invalid run choices: %s", e.what());
  }
}

void to_json(nlohmann::json& j, const Job& v) {
  nlohmann::json tasks = nlohmann::json::array();
  // A null task pointer is written as JSON null, so each array position still matches the task's
  // place in Tasks.
  for (const auto& t : v.Tasks) tasks.push_back(t ? nlohmann::json(*t) : nlohmann::json(nullptr));
  j = {{"id", v.ID}, {"type", v.Type}, {"status", v.Status}, {"tasks", std::move(tasks)}, {"statistics", v.Statistics}};
}

bool TaskPage::matches(const Task& task) const {
  if (Status.empty()) return true;
  // A task with an error text counts as failed whatever its status, so a completed task with Error
  // set matches both "failed" and "completed".
  if (Status == task_status::Failed) return task.Status == task_status::Failed || !task.Error.empty();
  return task.Status == Status;
}

Result<TaskPage> taskPage(std::optional<std::int64_t> offset, std::optional<std::int64_t> limit,
                          std::optional<std::string> status) {
  TaskPage page;
  if (offset) {
    if (*offset < 0) return errorf("invalid page: offset %d is negative", *offset);
    page.Offset = *offset;
  }
  if (limit) {
    if (*limit < 1) return errorf("invalid page: limit %d is below 1", *limit);
    // For example, a limit of 5000 becomes 1000, while a limit of 0 is an error, not "all".
    page.Limit = std::min(*limit, kTaskPageLimit);
  }
  if (status) {
    // An empty status is accepted and means all tasks. "processing" and "cancelled" are rejected,
    // although tasks can have those statuses.
    if (!status->empty() && *status != task_status::Pending && *status != task_status::Completed &&
        *status != task_status::Failed)
      return errorf("invalid page: unknown status %s (use pending, completed or failed)", jsonText(*status));
    page.Status = *status;
  }
  return page;
}

void to_json(nlohmann::json& j, const JobPage& v) {
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& t : v.Tasks) tasks.push_back(t);
  j = {{"id", v.ID},
       {"type", v.Type},
       {"status", v.Status},
       {"tasks", std::move(tasks)},
       {"statistics", v.Statistics},
       {"task_total", v.TaskTotal},
       {"next_offset", v.NextOffset ? nlohmann::json(*v.NextOffset) : nlohmann::json(nullptr)}};
}

}  // namespace pictavo
