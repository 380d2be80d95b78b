/*
 * Turns the job journal's records into the JSON the history shows, and starts new runs of past
 * jobs through the JobLauncher registered for each job type. Resume, retry and discard hold
 * actions_ for the whole look-and-start and claim the job in the journal first. A ClaimGuard hands
 * the claim back on every early return and keeps it only once a launch or an end record has
 * succeeded. Resume and retry reuse the run choices that recordedRunOf reads, and they refuse a
 * job whose recorded output folder is gone. Run again starts a fresh job and moves its file names
 * away from the first run's. Every failure is plain text, and refusalOf maps its prefix back to a
 * Refusal.
 */
#include "backend/job_history_service.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "backend/config_provider.h"
#include "backend/job_journal.h"
#include "backend/job_launcher.h"
#include "backend/result_files.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/time_text.h"

namespace pictavo {
namespace {

// refusalOf matches these texts and the journal's own errors by their wording, so an error worded
// differently here or in the journal reads as Refusal::None.
constexpr std::string_view kOff = "job journal is off";
constexpr std::string_view kUnknown = "job not found: ";
constexpr std::string_view kBusy = "service busy: ";
constexpr std::string_view kNothing = "nothing to ";
constexpr std::string_view kElsewhere = "job is running in another process: ";
constexpr std::string_view kFolderGone = "output folder gone: ";
constexpr std::string_view kInvalidPage = "invalid page: ";

// The page GetJob's arguments ask for, with its bounds checked.
Result<JournalTaskPage> taskPageOf(std::optional<std::int64_t> offset, std::optional<std::int64_t> limit,
                            const std::string& status) {
  // Offset defaults to 0 and limit defaults to the most allowed; the checks below run on these
  // defaults too.
  JournalTaskPage page{offset.value_or(0), limit.value_or(JobHistoryService::kTaskPageLimit), status};
  if (page.Offset < 0) return errorf("%soffset %d is negative", kInvalidPage, page.Offset);
  if (page.Limit < 1) return errorf("%slimit %d is less than 1", kInvalidPage, page.Limit);
  // A limit above the most is cut rather than refused, so 5000 becomes 1000.
  page.Limit = std::min(page.Limit, JobHistoryService::kTaskPageLimit);
  // "" asks for all tasks. "unfinished" is not accepted from callers; only ResumeJob passes it,
  // straight to the journal.
  constexpr std::string_view kStatuses[] = {"", task_status::Pending, task_status::Processing, task_status::Completed,
                                             task_status::Failed, task_status::Cancelled};
  if (std::find(std::begin(kStatuses), std::end(kStatuses), status) == std::end(kStatuses))
    return errorf("%sunknown status \"%s\" (pending, processing, completed, failed or cancelled)", kInvalidPage, status);
  return page;
}

nlohmann::json jobJSON(const JournalJob& job) {
  nlohmann::json j = {{"id", job.ID},
                      {"type", job.Type},
                      {"status", job.Status},
                      {"started_at", rfc3339Nano(job.StartedAt)},
                      {"total_tasks", job.TotalTasks},
                      {"succeeded_tasks", job.SucceededTasks},
                      {"failed_tasks", job.FailedTasks},
                      {"cancelled_tasks", job.CancelledTasks},
                      {"unfinished_tasks", job.UnfinishedTasks},
                      {"first_prompt", job.FirstPrompt}};
  // ended_at is left out for a job with no end time, rather than written as null.
  if (job.EndedAt) j["ended_at"] = rfc3339Nano(*job.EndedAt);
  return j;
}

nlohmann::json taskJSON(const JournalTask& task) {
  return {{"position", task.Position}, {"index", task.TaskIndex},   {"status", task.Status},
          {"error", task.Error},       {"file_path", task.FilePath}, {"attempts", task.Attempts},
          {"prompt", task.Prompt}};
}

nlohmann::json jobList(const std::vector<JournalJob>& jobs) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& job : jobs) list.push_back(jobJSON(job));
  return nlohmann::json{{"jobs", std::move(list)}};
}

nlohmann::json started(const std::string& jobID, std::size_t tasks) {
  return {{"success", true}, {"job_id", jobID}, {"tasks", tasks}};
}

// Cancelled counts as unfinished, as in the journal's "unfinished" filter, so a resume re-sends
// cancelled tasks too.
bool isUnfinished(const JournalTask& task) {
  return task.Status == task_status::Pending || task.Status == task_status::Processing ||
         task.Status == task_status::Cancelled;
}

// A completed task that carries an error counts as failed, matching the journal's "failed" filter
// and its failed_tasks count.
bool hasFailed(const JournalTask& task) {
  return task.Status == task_status::Failed || (task.Status == task_status::Completed && !task.Error.empty());
}

template <class Keep>
std::vector<const JournalTask*> tasksWhere(const JournalJobDetail& detail, Keep keep) {
  std::vector<const JournalTask*> tasks;
  for (const auto& task : detail.Tasks)
    if (keep(task)) tasks.push_back(&task);
  return tasks;
}

// What kind of result a job's tasks save, if any.
std::optional<ResultKind> resultKindOf(const std::string& type) {
  if (type == job_type::ImageGeneration || type == job_type::ImageProcessing) return ResultKind::Image;
  if (type == job_type::VideoGeneration) return ResultKind::Video;
  return std::nullopt;
}

// Run again keeps the first run's results: when any of its tasks' names is taken in `folder`, every
// task saves under "<name>-run<n>" with the first n from 2 that no task's file has yet.
void renameForNewRun(std::vector<JournalTask>& tasks, const std::string& folder, ResultKind kind) {
  // True when any task already has a result named after its prefix plus `suffix` in the folder.
  auto taken = [&](const std::string& suffix) {
    return std::any_of(tasks.begin(), tasks.end(),
                       [&](const JournalTask& t) { return hasResultNamed(folder, t.FilenamePrefix + suffix, kind); });
  };
  if (!taken("")) return;
  std::string suffix;
  // The empty suffix forces the first pass, which sets "-run2". If "-run2" is taken for any task,
  // the loop moves on to "-run3", and so on.
  for (int run = 2; suffix.empty() || taken(suffix); ++run) suffix = "-run" + std::to_string(run);
  for (auto& task : tasks) {
    // Parses without throwing. A record that is not an object, or has no
    // client_settings.filename_prefix, is skipped and keeps its old name.
    auto record = nlohmann::json::parse(task.RecordJSON, nullptr, false);
    auto settings = record.is_object() ? record.find("client_settings") : record.end();
    if (settings == record.end() || !settings->is_object() || !settings->contains("filename_prefix")) continue;
    (*settings)["filename_prefix"] = task.FilenamePrefix + suffix;
    task.RecordJSON = jsonText(record);
  }
}

// Gives a claimed job back as it was unless the action started: its pipeline (or the journal) then
// says what became of it.
class ClaimGuard {
 public:
  ClaimGuard(JobJournal& journal, JobClaim claim) : journal_(journal), claim_(std::move(claim)) {}
  // Not copyable, so each claim is released at most once.
  ClaimGuard(const ClaimGuard&) = delete;
  // Runs on every early return of an action, including the failures returned by PICTAVO_TRY.
  ~ClaimGuard() {
    if (kept_) return;
    // A failed release is only logged; the caller still gets the error that ended its action.
    if (auto released = journal_.release(claim_); !released)
      logPrintf("job %s: failed to give up the claim on it: %v", claim_.Job.ID, released.error());
  }
  const JournalJob& job() const { return claim_.Job; }
  void keep() { kept_ = true; }

 private:
  JobJournal& journal_;
  JobClaim claim_;
  bool kept_ = false;
};

// Positions and Records follow the order of `tasks`. OperationIDs is left empty for the caller to
// fill in that same order.
RecordedRun runOf(const std::string& jobID, const std::vector<const JournalTask*>& tasks,
                  std::optional<RunChoices> choices = std::nullopt) {
  RecordedRun run{jobID, {}, {}, {}, std::move(choices)};
  for (const JournalTask* task : tasks) {
    run.Positions.push_back(task->Position);
    run.Records.push_back(task->RecordJSON);
  }
  return run;
}

}  // namespace

// Checks run in order, and the first match wins.
JobHistoryService::Refusal JobHistoryService::refusalOf(const Error& error) {
  const std::string& text = error.text();
  if (text.starts_with(kUnknown)) return Refusal::UnknownJob;
  if (text == kOff) return Refusal::Off;
  // The pipelines' own refusals, for a job started between our look and the launch.
  if (text.starts_with(kBusy) || text.ends_with("already in progress") || text.starts_with("job already running") ||
      text.starts_with(kElsewhere))
    return Refusal::Busy;
  if (text.starts_with(kNothing)) return Refusal::NothingToRun;
  if (text.starts_with(kFolderGone)) return Refusal::FolderGone;
  if (text.starts_with(kInvalidPage)) return Refusal::InvalidPage;
  // Anything else is None. For example, "no pipeline runs jobs of type ..." is neither busy nor
  // unknown.
  return Refusal::None;
}

Result<nlohmann::json> JobHistoryService::ListJobs(int limit, const std::string& before) {
  // With no journal, the text is kOff, so refusalOf reads the failure as Off.
  if (journal_ == nullptr) return fail(std::string(kOff));
  PICTAVO_TRY_ASSIGN(auto jobs, journal_->listJobs(limit, before));
  return jobList(jobs);
}

Result<nlohmann::json> JobHistoryService::GetInterruptedJobs() {
  if (journal_ == nullptr) return fail(std::string(kOff));
  PICTAVO_TRY_ASSIGN(auto jobs, journal_->listInterrupted());
  return jobList(jobs);
}

Result<nlohmann::json> JobHistoryService::GetJob(const std::string& id, std::optional<std::int64_t> offset,
                                                 std::optional<std::int64_t> limit, std::optional<std::string> status) {
  // The page is checked before the journal, so bad arguments give InvalidPage even when the
  // journal is off.
  PICTAVO_TRY_ASSIGN(JournalTaskPage page, taskPageOf(offset, limit, status.value_or("")));
  if (journal_ == nullptr) return fail(std::string(kOff));
  PICTAVO_TRY_ASSIGN(auto detail, journal_->getJob(id, page));
  nlohmann::json j = jobJSON(detail.Job);
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& task : detail.Tasks) tasks.push_back(taskJSON(task));
  j["tasks"] = std::move(tasks);
  j["task_total"] = detail.TaskTotal;
  // Example: with offset 1000, 1000 tasks returned and a total of 2500, next is 2000. At offset
  // 2000, 500 are returned, and 2500 is not below 2500, so next_offset is null.
  std::int64_t next = page.Offset + static_cast<std::int64_t>(detail.Tasks.size());
  j["next_offset"] = next < detail.TaskTotal && !detail.Tasks.empty() ? nlohmann::json(next) : nlohmann::json(nullptr);
  return j;
}

Status JobHistoryService::DeleteJob(const std::string& id) {
  if (journal_ == nullptr) return fail(std::string(kOff));
  return journal_->deleteJob(id);
}

Result<JobLauncher*> JobHistoryService::launcherFor(const std::string& type) {
  auto it = launchers_.find(type);
  // A missing or null launcher gives no kBusy prefix, so refusalOf reads it as None.
  if (it == launchers_.end() || it->second == nullptr) return errorf("no pipeline runs jobs of type %s", type);
  if (it->second->busy()) return errorf("%sa %s job is already running", kBusy, type);
  return it->second;
}

Result<nlohmann::json> JobHistoryService::ResumeJob(const std::string& id) {
  std::lock_guard lock(actions_);
  if (journal_ == nullptr) return fail(std::string(kOff));
  // Ours from here: no other process resumes it meanwhile.
  PICTAVO_TRY_ASSIGN(auto claim, journal_->claim(id));
  ClaimGuard guard(*journal_, std::move(claim));
  // The journal's filter is checked again below with isUnfinished before anything is sent.
  PICTAVO_TRY_ASSIGN(auto detail, journal_->getJob(id, {.Status = "unfinished"}));
  auto unfinished = tasksWhere(detail, isUnfinished);
  if (unfinished.empty()) return errorf("%sresume: job %s has no unfinished tasks", kNothing, id);
  // The launcher and the folder are checked before any result is recorded, so a refusal leaves the
  // job's tasks as they were.
  PICTAVO_TRY_ASSIGN(JobLauncher * launcher, launcherFor(detail.Job.Type));
  PICTAVO_TRY_ASSIGN(auto earlier, recordedRunOf(detail));

  // Results saved just before the program ended are not paid for again.
  std::vector<const JournalTask*> toRun;
  std::vector<TaskChange> found;
  auto kind = resultKindOf(detail.Job.Type);
  // The folder searched is the recorded run's folder, or else the configured output directory. It
  // is empty when the job saves no results, or when neither source gives one.
  std::string folder = !kind ? "" : earlier.Choices ? earlier.Choices->OutputFolder
                                  : config_ != nullptr ? config_->GetOutputDirectory() : "";
  for (const JournalTask* task : unfinished) {
    // findWholeResult is given the job's start time, so a file saved before the job began is not
    // taken as its result.
    std::string path = kind ? findWholeResult(folder, task->FilenamePrefix, *kind, detail.Job.StartedAt) : "";
    if (path.empty()) {
      toRun.push_back(task);
    } else {
      found.push_back({id, task->Position, task_status::Completed, "", path});
    }
  }
  if (!found.empty()) {
    logPrintf("Resuming job %s: %d results already saved, marked completed", id, found.size());
    // A failure to record is only logged; those tasks still count as skipped and are not sent
    // again.
    if (auto recorded = journal_->recordNow(id, found); !recorded)
      logPrintf("Resuming job %s: failed to record the results found: %v", id, recorded.error());
  }
  nlohmann::json answer;
  if (toRun.empty()) {
    // Every result was found, so the job is ended as completed without a launch. If that end
    // record fails, the guard gives the claim back.
    PICTAVO_TRY(journal_->endJobNow(id, job_status::Completed));
    guard.keep();
    answer = started(id, 0);
  } else {
    RecordedRun run = runOf(id, toRun, earlier.Choices);
    for (const JournalTask* task : toRun) {
      auto operation = earlier.Operations.find(task->Position);
      // An empty id keeps OperationIDs aligned with Positions for a task that started no remote
      // operation.
      run.OperationIDs.push_back(operation != earlier.Operations.end() ? operation->second : "");
    }
    PICTAVO_TRY_ASSIGN(std::string jobID, launcher->launchRecorded(run));
    guard.keep();
    answer = started(jobID, toRun.size());
  }
  answer["skipped"] = found.size();
  return answer;
}

Result<nlohmann::json> JobHistoryService::RetryFailed(const std::string& id) {
  std::lock_guard lock(actions_);
  if (journal_ == nullptr) return fail(std::string(kOff));
  PICTAVO_TRY_ASSIGN(auto claim, journal_->claim(id));
  ClaimGuard guard(*journal_, std::move(claim));
  // The journal's "failed" filter includes completed tasks with an error, as hasFailed does.
  PICTAVO_TRY_ASSIGN(auto detail, journal_->getJob(id, {.Status = std::string(task_status::Failed)}));
  auto failed = tasksWhere(detail, hasFailed);
  if (failed.empty()) return errorf("%sretry: job %s has no failed tasks", kNothing, id);
  PICTAVO_TRY_ASSIGN(JobLauncher * launcher, launcherFor(detail.Job.Type));
  PICTAVO_TRY_ASSIGN(auto earlier, recordedRunOf(detail));
  // A failed task's operation ended in its failure: the retry starts a new one.
  PICTAVO_TRY_ASSIGN(std::string jobID, launcher->launchRecorded(runOf(id, failed, earlier.Choices)));
  guard.keep();
  return started(jobID, failed.size());
}

Result<nlohmann::json> JobHistoryService::RunAgain(const std::string& id) {
  std::lock_guard lock(actions_);
  if (journal_ == nullptr) return fail(std::string(kOff));
  // No claim is made, because the first job is only read and the new run gets its own id.
  PICTAVO_TRY_ASSIGN(auto detail, journal_->getJob(id));
  if (detail.Tasks.empty()) return errorf("%srun: job %s has no tasks", kNothing, id);
  // Names are checked against the current output directory, not the recorded choices. Without a
  // config, or for a job that saves no results, the names stay as they are.
  if (auto kind = resultKindOf(detail.Job.Type); kind && config_ != nullptr)
    renameForNewRun(detail.Tasks, config_->GetOutputDirectory(), *kind);
  // The renamed records must be in detail.Tasks before runOf copies them below.
  auto all = tasksWhere(detail, [](const JournalTask&) { return true; });
  PICTAVO_TRY_ASSIGN(JobLauncher * launcher, launcherFor(detail.Job.Type));
  // An empty job id and no choices: the launcher starts a new job with the current settings.
  PICTAVO_TRY_ASSIGN(std::string jobID, launcher->launchRecorded(runOf("", all)));
  return started(jobID, all.size());
}

Result<RecordedRunState> JobHistoryService::recordedRunOf(const JournalJobDetail& detail) {
  // journal_ is used without a check, because each caller has already refused a null journal.
  PICTAVO_TRY_ASSIGN(auto recorded, journal_->recordedRun(detail.Job.ID));
  // The job's results and those still to come belong together: a folder that is gone (a command-line
  // --out folder removed since, an unplugged disk) is not silently replaced by another.
  if (recorded.Choices && resultKindOf(detail.Job.Type) &&
      statFile(recorded.Choices->OutputFolder).kind != FileKind::Directory)
    return errorf("%sjob %s saves its results in %s, which no longer exists", kFolderGone, detail.Job.ID,
                  recorded.Choices->OutputFolder);
  return recorded;
}

Status JobHistoryService::DiscardJob(const std::string& id) {
  std::lock_guard lock(actions_);
  if (journal_ == nullptr) return fail(std::string(kOff));
  PICTAVO_TRY_ASSIGN(auto claim, journal_->claim(id));
  ClaimGuard guard(*journal_, std::move(claim));
  // A job whose owner process is gone already reads as interrupted in the claim, even if the
  // database still said running.
  const std::string& status = guard.job().Status;
  if (status != job_status::Interrupted)
    return errorf("%sdiscard: job %s is %s, not interrupted", kNothing, id, status);
  // Ending a job as cancelled also marks its pending and processing tasks cancelled in the
  // journal.
  PICTAVO_TRY(journal_->endJobNow(id, job_status::Cancelled));
  guard.keep();
  return ok();
}

}  // namespace pictavo
