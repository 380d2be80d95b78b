// Task records read back from the job journal. The database is a file on the user's disk that
// another program, a bad disk or an older version may have written, so any text can come back as a
// record, a prompt, an error or a file name: the history shows it as JSON and every pipeline either
// decodes it into a task that describes itself the same way again, or refuses the run with a clear
// error.
#include <memory>
#include <string>

#include "backend/image_generation_service.h"
#include "backend/image_transform_service.h"
#include "backend/job_history_service.h"
#include "backend/job_journal.h"
#include "backend/job_launcher.h"
#include "backend/video_generation_service.h"
#include "fuzz/fuzz_support.h"
#include "platform/json_text.h"
#include "platform/sqlite.h"

using namespace pictavo;

namespace {

// Decodes the records as a pipeline would before starting them, and starts nothing.
template <class Record>
class DecodingLauncher final : public JobLauncher {
 public:
  bool busy() override { return false; }
  Result<std::string> launchRecorded(const RecordedRun& run) override {
    auto items = decodeRecords<Record>(run.Records);
    if (!items) {
      fuzz::require(items.error().text().starts_with("invalid stored task 0: "), "a refusal without its reason");
      return std::unexpected(items.error());
    }
    for (const auto& item : *items) {
      nlohmann::json described = item->toJson();
      (void)item->promptText();
      (void)item->taskIndex();
      (void)jsonText(item->reducedData());
      auto again = decodeRecords<Record>({jsonText(described)});
      fuzz::require(again && again->size() == 1, "a record's own description does not decode");
      fuzz::require(jsonText(again->front()->toJson()) == jsonText(described), "a record changed on a round trip");
    }
    return std::string("new-job");
  }
};

struct Fixture {
  Fixture() : journal(JobJournal::open(fuzz::workDirectory() + "/pictavo.db")), history(journal.get()) {
    fuzz::require(journal->enabled(), "the journal did not open");
    auto opened = sqlite::Database::open(fuzz::workDirectory() + "/pictavo.db");
    fuzz::require(opened.has_value(), "the second connection did not open");
    db = std::make_unique<sqlite::Database>(std::move(*opened));
    history.setLauncher(job_type::ImageGeneration, &images);
    history.setLauncher(job_type::ImageProcessing, &transforms);
    history.setLauncher(job_type::VideoGeneration, &videos);
    history.setLauncher(job_type::PromptGeneration, &prompts);
  }
  std::unique_ptr<JobJournal> journal;
  std::unique_ptr<sqlite::Database> db;
  JobHistoryService history;
  DecodingLauncher<ImageGenerationTask> images;
  DecodingLauncher<ImageProcessingTask> transforms;
  DecodingLauncher<VideoGenerationTask> videos;
  DecodingLauncher<PromptGenerationData> prompts;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  const std::string text(fuzz::asText(data, size));
  for (const char* type : {job_type::ImageGeneration, job_type::ImageProcessing, job_type::VideoGeneration,
                           job_type::PromptGeneration}) {
    Job job;
    job.ID = "stored";
    job.Type = type;
    job.Status = job_status::Running;
    auto task = std::make_shared<Task>();
    task->ID = "stored-0";
    task->Status = task_status::Failed;
    task->Data = std::make_shared<JsonTaskItem>(nullptr);
    job.Tasks.push_back(task);
    fuzz::require(f.journal->jobStarted(job).has_value(), "the job was not recorded");
    auto damage = f.db->prepare("UPDATE tasks SET record = ?1, prompt = ?1, error = ?1, file_path = ?1");
    fuzz::require(damage && damage->bindAll(text) && damage->run(), "the record was not replaced");

    auto detail = f.history.GetJob("stored");
    fuzz::require(detail.has_value(), "a stored job could not be read");
    (void)jsonText(*detail);
    for (auto run : {&JobHistoryService::RetryFailed, &JobHistoryService::RunAgain}) {
      auto started = (f.history.*run)("stored");
      fuzz::require(started ? started->at("job_id") == "new-job" : started.error().text().starts_with("invalid stored task 0: "),
                    "a stored record was neither run nor refused for itself");
    }
    fuzz::require(f.history.DeleteJob("stored").has_value(), "the job was not deleted");
  }
  return 0;
}
