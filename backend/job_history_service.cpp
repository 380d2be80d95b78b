#include "backend/job_history_service.h"

#include "backend/job_journal.h"
#include "platform/time_text.h"

namespace pictavo {
namespace {

constexpr std::string_view kOff = "job journal is off";
constexpr std::string_view kUnknown = "job not found: ";

nlohmann::json jobJSON(const JournalJob& job) {
  nlohmann::json j = {{"id", job.ID},
                      {"type", job.Type},
                      {"status", job.Status},
                      {"started_at", rfc3339Nano(job.StartedAt)},
                      {"total_tasks", job.TotalTasks},
                      {"succeeded_tasks", job.SucceededTasks},
                      {"failed_tasks", job.FailedTasks},
                      {"cancelled_tasks", job.CancelledTasks},
                      {"unfinished_tasks", job.UnfinishedTasks}};
  if (job.EndedAt) j["ended_at"] = rfc3339Nano(*job.EndedAt);
  return j;
}

nlohmann::json taskJSON(const JournalTask& task) {
  return {{"index", task.TaskIndex},
          {"status", task.Status},
          {"error", task.Error},
          {"file_path", task.FilePath},
          {"attempts", task.Attempts}};
}

}  // namespace

bool JobHistoryService::isUnknownJob(const Error& error) { return error.text().starts_with(kUnknown); }
bool JobHistoryService::isOff(const Error& error) { return error.text() == kOff; }

Result<nlohmann::json> JobHistoryService::ListJobs(int limit, const std::string& before) {
  if (journal_ == nullptr) return fail(std::string(kOff));
  PICTAVO_TRY_ASSIGN(auto jobs, journal_->listJobs(limit, before));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& job : jobs) list.push_back(jobJSON(job));
  return nlohmann::json{{"jobs", std::move(list)}};
}

Result<nlohmann::json> JobHistoryService::GetJob(const std::string& id) {
  if (journal_ == nullptr) return fail(std::string(kOff));
  PICTAVO_TRY_ASSIGN(auto detail, journal_->getJob(id));
  nlohmann::json j = jobJSON(detail.Job);
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& task : detail.Tasks) tasks.push_back(taskJSON(task));
  j["tasks"] = std::move(tasks);
  return j;
}

Status JobHistoryService::DeleteJob(const std::string& id) {
  if (journal_ == nullptr) return fail(std::string(kOff));
  return journal_->deleteJob(id);
}

}  // namespace pictavo
