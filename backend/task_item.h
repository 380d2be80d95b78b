#pragma once
// What a pipeline hands the job engine for one unit of work.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <vector>
#include <string>

namespace pictavo {

class TaskItem;
using TaskItems = std::vector<std::shared_ptr<const TaskItem>>;

class TaskItem {
 public:
  virtual ~TaskItem() = default;
  // The index the interface gave the item, or nothing (the engine then uses its position).
  virtual std::optional<std::int64_t> taskIndex() const = 0;
  // The small form sent in job snapshots; null when the item has none.
  virtual nlohmann::json reducedData() const = 0;
  // The whole item.
  virtual nlohmann::json toJson() const = 0;
  // The prompt or text the item was made from, as the history shows it; "" when it has none.
  virtual std::string promptText() const { return {}; }
};

// Output settings every image, transform and video task carries.
struct ClientTaskSettings {
  bool ImgResizeEnabled = false;
  std::int64_t ResizeHeight = 0;
  bool AspectRatioCorrectionEnabled = false;
  std::string FilenamePrefix;
  std::int64_t TaskIndex = 0;
  bool operator==(const ClientTaskSettings&) const = default;
};
void to_json(nlohmann::json& j, const ClientTaskSettings& v);
void from_json(const nlohmann::json& j, ClientTaskSettings& v);

// Base of the image, transform and video task records: indexed and reduced by their output settings.
class MediaTaskItem : public TaskItem {
 public:
  ClientTaskSettings ClientSettings;

  std::optional<std::int64_t> taskIndex() const override { return ClientSettings.TaskIndex; }
  nlohmann::json reducedData() const override { return {{"client_settings", ClientSettings}}; }
};

// Any other item, kept as JSON: a map's integer "task_index" member is its index.
class JsonTaskItem final : public TaskItem {
 public:
  explicit JsonTaskItem(nlohmann::json value) : value_(std::move(value)) {}
  std::optional<std::int64_t> taskIndex() const override;
  nlohmann::json reducedData() const override { return nullptr; }
  nlohmann::json toJson() const override { return value_; }

 private:
  nlohmann::json value_;
};

// One line of the prompt factory: a story text and, once generated, its prompt.
class PromptGenerationData final : public TaskItem {
 public:
  std::string InputText;
  std::string GeneratedText;
  std::int64_t TaskIndex = 0;

  PromptGenerationData() = default;
  PromptGenerationData(std::string input, std::string generated, std::int64_t index)
      : InputText(std::move(input)), GeneratedText(std::move(generated)), TaskIndex(index) {}

  std::optional<std::int64_t> taskIndex() const override { return TaskIndex; }
  nlohmann::json reducedData() const override { return {{"input_text", InputText}, {"task_index", TaskIndex}}; }
  nlohmann::json toJson() const override {
    return {{"input_text", InputText}, {"generated_text", GeneratedText}, {"task_index", TaskIndex}};
  }
  std::string promptText() const override { return InputText; }
};
void from_json(const nlohmann::json& j, PromptGenerationData& v);

// A batch's records as the job engine's items, in list order.
template <class Record>
TaskItems toTaskItems(std::vector<Record> records) {
  // Taken into a local, so that the records' buffer (a few hundred bytes a task) is freed when this
  // returns: a by-value parameter lives on in the caller until the end of its whole expression, which
  // may start the job and so hold both copies of a large batch at once.
  std::vector<Record> taken = std::move(records);
  TaskItems items;
  items.reserve(taken.size());
  for (auto& r : taken) items.push_back(std::make_shared<Record>(std::move(r)));
  return items;
}

}  // namespace pictavo
