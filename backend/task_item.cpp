/*
 * Converts output settings and prompt-factory lines to and from JSON, and finds a plain JSON
 * item's index. Both from_json functions reset the target to its defaults before reading, so any
 * member readMember leaves unset keeps its default rather than an earlier value.
 */
#include "backend/task_item.h"

#include "platform/json.h"

namespace pictavo {

// Flags that are false and a zero height are left out, while the prefix and index are always
// written, so default settings give only those two members.
void to_json(nlohmann::json& j, const ClientTaskSettings& v) {
  j = nlohmann::json::object();
  if (v.ImgResizeEnabled) j["img_resize_enabled"] = true;
  if (v.ResizeHeight != 0) j["resize_height"] = v.ResizeHeight;
  if (v.AspectRatioCorrectionEnabled) j["aspect_ratio_correction_enabled"] = true;
  j["filename_prefix"] = v.FilenamePrefix;
  j["task_index"] = v.TaskIndex;
}

void from_json(const nlohmann::json& j, ClientTaskSettings& v) {
  v = ClientTaskSettings{};
  readMember(j, "img_resize_enabled", v.ImgResizeEnabled);
  readMember(j, "resize_height", v.ResizeHeight);
  readMember(j, "aspect_ratio_correction_enabled", v.AspectRatioCorrectionEnabled);
  readMember(j, "filename_prefix", v.FilenamePrefix);
  readMember(j, "task_index", v.TaskIndex);
}

// A non-object value, or one with no integer "task_index" member (a string "3" counts as none),
// has no index; the engine then uses the item's position.
std::optional<std::int64_t> JsonTaskItem::taskIndex() const {
  if (!value_.is_object()) return std::nullopt;
  auto it = value_.find("task_index");
  if (it == value_.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

void from_json(const nlohmann::json& j, PromptGenerationData& v) {
  v = PromptGenerationData{};
  readMember(j, "input_text", v.InputText);
  readMember(j, "generated_text", v.GeneratedText);
  readMember(j, "task_index", v.TaskIndex);
}

}  // namespace pictavo
