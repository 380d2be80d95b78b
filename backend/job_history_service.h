#pragma once
// The history of past jobs for the page and the localhost API, read from the job journal, and what
// can be done with one: resume its unfinished tasks or retry its failed ones under its id, run all
// its tasks again as a new job, discard an interrupted one, or delete it from the history (its
// result files stay where they are).
#include <map>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/error.h"

namespace pictavo {

class ConfigProvider;
class JobJournal;
struct JournalJobDetail;
struct RecordedRunState;
class JobLauncher;

class JobHistoryService {
 public:
  // `journal` may be null or off: each call then answers the journal's "job journal is off".
  // `config` gives the output folder where a resume looks for results already saved.
  JobHistoryService(JobJournal* journal, ConfigProvider* config = nullptr) : journal_(journal), config_(config) {}

  // The pipeline that runs the jobs of `type` (a job_type).
  void setLauncher(const std::string& type, JobLauncher* launcher) { launchers_[type] = launcher; }

  // {"jobs": [...]} newest first; `limit` out of 1..500 reads as the nearest bound (0 or less: 50).
  // `before` is a job id: only older jobs are listed.
  Result<nlohmann::json> ListJobs(int limit, const std::string& before);
  static constexpr std::int64_t kTaskPageLimit = 1000;
  // The job with a page of its "tasks" in list order, "task_total": how many of its tasks have the
  // status asked for, and "next_offset": where the next page starts (null after the last page).
  // `offset` >= 0 (none: 0), `limit` 1..kTaskPageLimit (none: the most; more reads as the most),
  // `status` "" for all or a task status ("failed" also takes completed tasks with an error, as
  // "failed_tasks" counts them). Other values fail "invalid page: <why>".
  Result<nlohmann::json> GetJob(const std::string& id, std::optional<std::int64_t> offset = std::nullopt,
                                std::optional<std::int64_t> limit = std::nullopt,
                                std::optional<std::string> status = std::nullopt);
  Status DeleteJob(const std::string& id);
  // {"jobs": [...]}: those whose process ended while it ran them, newest first. A job another live
  // process runs reads "running", and resume, retry and discard of it fail "job is running in
  // another process: <id>" (a Busy refusal).
  Result<nlohmann::json> GetInterruptedJobs();

  // Runs the job's unfinished tasks (pending, processing or cancelled) under its id. A task whose
  // result is already in the output folder, whole and saved since the job started, is marked
  // completed without a request. {"success": true, "job_id", "tasks": sent, "skipped": found}.
  Result<nlohmann::json> ResumeJob(const std::string& id);
  // Runs the job's failed tasks again under its id; {"success": true, "job_id", "tasks"}.
  Result<nlohmann::json> RetryFailed(const std::string& id);
  // Runs all the job's tasks as a new job; {"success": true, "job_id": the new id, "tasks"}.
  Result<nlohmann::json> RunAgain(const std::string& id);
  // An interrupted job is given up: it reads as cancelled, and so do its unfinished tasks.
  Status DiscardJob(const std::string& id);

  // What kind of refusal an error of the calls above is.
  // FolderGone: the job's recorded output folder no longer exists.
  // InvalidPage: GetJob's page arguments are out of bounds.
  enum class Refusal { None, UnknownJob, Off, Busy, NothingToRun, FolderGone, InvalidPage };
  static Refusal refusalOf(const Error& error);

 private:
  Result<JobLauncher*> launcherFor(const std::string& type);
  // What the job's runs recorded for the next one; refused when its output folder is gone.
  Result<RecordedRunState> recordedRunOf(const JournalJobDetail& detail);

  JobJournal* journal_;
  ConfigProvider* config_;
  std::map<std::string, JobLauncher*> launchers_;
  // The page and the API may act on the same job at once: one look-and-start at a time, so a
  // resume cannot mark completed a job that another resume has just started.
  std::mutex actions_;
};

}  // namespace pictavo
