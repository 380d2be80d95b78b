#pragma once
// A batch as the job engine keeps it: the job, its tasks and their counters.
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "backend/task_item.h"
#include "platform/error.h"

namespace pictavo {

namespace job_type {
inline constexpr const char* ImageGeneration = "image_generation";
inline constexpr const char* ImageProcessing = "image_processing";
inline constexpr const char* VideoGeneration = "video_generation";
inline constexpr const char* PromptGeneration = "prompt_generation";
}  // namespace job_type

namespace job_status {
inline constexpr const char* Pending = "pending";
inline constexpr const char* Running = "running";
inline constexpr const char* Completed = "completed";
inline constexpr const char* Cancelled = "cancelled";
// Found running at the next start: the program ended before the job did. The journal's alone.
inline constexpr const char* Interrupted = "interrupted";
}  // namespace job_status

namespace task_status {
inline constexpr const char* Pending = "pending";
inline constexpr const char* Completed = "completed";
inline constexpr const char* Failed = "failed";
// The journal's alone: the engine keeps such tasks "pending".
inline constexpr const char* Processing = "processing";
inline constexpr const char* Cancelled = "cancelled";
}  // namespace task_status

// A lifecycle event carries the job's task list only while the job has at most this many tasks:
// beyond it every event, and so the whole job, would cost in proportion to the job's size. The
// tasks of a larger job are read a page at a time (see TaskPage). A task's record is a few hundred
// bytes, so an event with the list stays within tens of KiB; a job sends one per finished task.
inline constexpr std::size_t kEventTaskListBound = 100;
// The most task records one page holds.
inline constexpr std::int64_t kTaskPageLimit = 1000;

struct JobStatistics {
  std::int64_t TotalTasks = 0;
  std::int64_t CompletedTasks = 0;  // failed ones included
  std::int64_t FailedTasks = 0;
  std::int64_t SuccessTasks = 0;
  std::chrono::nanoseconds ElapsedTime{0};
  std::chrono::system_clock::time_point StartTime{};
  std::optional<std::chrono::system_clock::time_point> EndTime;
};

struct Task {
  std::string ID;
  std::string Status;
  std::shared_ptr<const TaskItem> Data;  // null is written as JSON null
  std::string Error;
  std::string FilePath;
  std::int64_t TaskIndex = 0;
  // The run of the job this record belongs to (see Job::Run). Not written to JSON.
  std::uint64_t Run = 0;
  // A remote operation an earlier run started for this task and the journal kept: the pipeline
  // follows it instead of paying for a new one. Not written to JSON.
  std::string OperationID;
};

// What a job's run was set to when it started, kept with the job so that a resume runs as the first
// run did (a command-line job's --out folder, say), whatever the settings say by then. The default
// value is "none chosen": a job that saves no files.
struct RunChoices {
  std::string OutputFolder;  // "" when the pipeline saves nothing
  std::int64_t Concurrency = 1;
  bool EmbedDetails = false;
  bool operator==(const RunChoices&) const = default;
};
// As the journal stores it; reading fails on anything but an object of these members.
std::string toJSONText(const RunChoices& v);
Result<RunChoices> runChoicesFromJSON(const std::string& text);

struct Job {
  std::string ID;
  std::string Type;
  std::string Status;
  std::vector<std::shared_ptr<Task>> Tasks;
  JobStatistics Statistics;
  // Fires when this job is cancelled, and only then; fixed when the job starts, so a pipeline
  // that reads it late still gets its own job's token, never a later job's. Not written to JSON.
  std::stop_token Cancellation;
  // Tells this run of the job from every other, a resumed one of the same id included: a report
  // made for an earlier run is ignored. Unique within the process; not written to JSON.
  std::uint64_t Run = 0;
  RunChoices Choices;
};

// A job as the interface receives it in events: fixed values and, per task, its JSON text with
// reduced data. Task texts are shared between snapshots, so taking one costs a pointer per task.
struct JobSnapshot {
  std::string ID;
  std::string Type;
  std::string Status;
  std::vector<std::shared_ptr<const std::string>> TaskJSON;
  JobStatistics Statistics;
  // Written without the "tasks" member (TaskJSON is then empty): for events whose readers need only
  // the job's identity and figures.
  bool WithoutTasks = false;
};
std::string toJSONText(const JobSnapshot& v);

// Which of a job's tasks a paged read answers: from `Offset` on, at most `Limit`, of those whose status
// is `Status` ("" all; "failed" also takes a task that completed with an error).
struct TaskPage {
  std::int64_t Offset = 0;
  std::int64_t Limit = kTaskPageLimit;
  std::string Status;
  bool matches(const Task& task) const;
};
// The page as a caller asks for it: offset >= 0 (0 when absent), limit >= 1 (the most when absent,
// clamped to it), status "", "pending", "completed" or "failed"; anything else "invalid page: ...".
Result<TaskPage> taskPage(std::optional<std::int64_t> offset, std::optional<std::int64_t> limit,
                          std::optional<std::string> status);

// A job with one page of copies of its task records.
struct JobPage {
  std::string ID;
  std::string Type;
  std::string Status;
  std::vector<Task> Tasks;
  JobStatistics Statistics;
  std::int64_t TaskTotal = 0;                // tasks that match the page's status
  std::optional<std::int64_t> NextOffset;  // nothing when this page is the last
};

void to_json(nlohmann::json& j, const JobStatistics& v);
void to_json(nlohmann::json& j, const JobPage& v);
void to_json(nlohmann::json& j, const Task& v);
void to_json(nlohmann::json& j, const Job& v);

}  // namespace pictavo
