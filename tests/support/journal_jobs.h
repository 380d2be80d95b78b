#pragma once
// Jobs as the job engine hands them to a journal, for the journal's and the history's tests.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "backend/job.h"
#include "backend/task_item.h"
#include "platform/clock.h"

namespace pictavo::testing {

class ImageTask final : public MediaTaskItem {
 public:
  ImageTask(std::int64_t index, std::string prompt) : prompt_(std::move(prompt)) {
    ClientSettings.TaskIndex = index;
    ClientSettings.FilenamePrefix = "img" + std::to_string(index);
  }
  nlohmann::json toJson() const override { return {{"prompt", prompt_}, {"client_settings", ClientSettings}}; }
  std::string promptText() const override { return prompt_; }

 private:
  std::string prompt_;
};

// A running image job of `tasks` pending tasks, indexed from `firstIndex`, prompts "prompt 0", ...
inline Job journalJob(const std::string& id, std::size_t tasks, Clock::TimePoint startedAt, std::int64_t firstIndex) {
  Job job;
  job.ID = id;
  job.Type = job_type::ImageGeneration;
  job.Status = job_status::Running;
  job.Statistics.StartTime = startedAt;
  for (std::size_t i = 0; i < tasks; ++i) {
    auto task = std::make_shared<Task>();
    task->ID = id + "-" + std::to_string(i);
    task->Status = task_status::Pending;
    task->TaskIndex = static_cast<std::int64_t>(i) + firstIndex;
    task->Data = std::make_shared<ImageTask>(task->TaskIndex, "prompt " + std::to_string(i));
    job.Tasks.push_back(task);
  }
  return job;
}

}  // namespace pictavo::testing
