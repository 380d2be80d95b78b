// The bodies of the four batch submission routes: any text is decoded as each route's list of task
// records, and every accepted record can be described, indexed and (for images) turned into its
// request without failing.
#include <string>
#include <utility>

#include "backend/image_generation_service.h"
#include "backend/image_transform_service.h"
#include "backend/task_decoding.h"
#include "backend/task_item.h"
#include "backend/video_generation_service.h"
#include "fuzz/fuzz_support.h"

using namespace pictavo;

namespace {

// Each record describes itself as JSON that decodes to a record with the same description.
template <class Record>
void decodeAndDescribe(const std::string& body) {
  auto tasks = decodeTasks<Record>(body);
  if (!tasks) return;
  for (const auto& task : *tasks) {
    nlohmann::json described = task.toJson();
    (void)task.reducedData().dump();
    (void)task.taskIndex();
    auto again = decodeTasks<Record>(nlohmann::json::array({described}).dump());
    fuzz::require(again && again->size() == 1, "a record's own description does not decode");
    fuzz::require(again->front().toJson() == described, "a record's description changed on a round trip");
  }
  auto items = toTaskItems(std::move(*tasks));
  for (const auto& item : items) fuzz::require(item != nullptr, "a record became an empty item");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(fuzz::asText(data, size));
  decodeAndDescribe<ImageGenerationTask>(body);
  decodeAndDescribe<ImageProcessingTask>(body);
  decodeAndDescribe<VideoGenerationTask>(body);
  decodeAndDescribe<PromptGenerationData>(body);

  if (auto images = decodeTasks<ImageGenerationTask>(body)) {
    for (const auto& task : *images) {
      (void)ImageGenerationService::buildAPIRequest(task);
      (void)ImageGenerationService::extractPromptFromTask(task);
    }
  }
  if (auto videos = decodeTasks<VideoGenerationTask>(body))
    for (const auto& task : *videos) (void)VideoGenerationService::extractPromptFromTask(task);
  return 0;
}
