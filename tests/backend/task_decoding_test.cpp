#include "backend/task_decoding.h"

#include <gtest/gtest.h>

#include "backend/image_generation_service.h"

namespace pictavo {
namespace {

std::string task(const std::string& prompt, int index) {
  return R"({"provider":"google_fx","google_params":{"prompt":")" + prompt +
         R"(","seed":7},"client_settings":{"filename_prefix":"p","task_index":)" + std::to_string(index) + "}}";
}

// Records are decoded one by one as the body is read; the answer must be what decoding the whole
// list at once gave: every record in order, nested members intact, the same refusals.
TEST(TaskBodies, DecodesEachRecordInOrderAndRefusesWhatIsNoList) {
  struct Case {
    std::string body;
    std::vector<std::string> prompts;  // when decoded
    std::string error;                 // start of the error otherwise
  } cases[] = {
      {"[" + task("a", 0) + "," + task("b", 1) + "," + task("c", 2) + "]", {"a", "b", "c"}, ""},
      {"[]", {}, ""},
      {"null", {}, ""},
      {"{}", {}, "cannot decode object into a list of tasks"},
      {R"({"tasks":)" + task("a", 0) + "}", {}, "cannot decode object into a list of tasks"},
      {"7", {}, "cannot decode number into a list of tasks"},
      {"[" + task("a", 0) + R"(,{"google_params":{"prompt":"b","seed":"7"}}])", {}, "[json.exception.type_error"},
      {"[" + task("a", 0) + ",", {}, "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto tasks = decodeTasks<ImageGenerationTask>(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(tasks);
      EXPECT_TRUE(tasks.error().text().starts_with(c.error)) << tasks.error().text();
      continue;
    }
    ASSERT_TRUE(tasks) << tasks.error().text();
    ASSERT_EQ(tasks->size(), c.prompts.size());
    for (std::size_t i = 0; i < c.prompts.size(); ++i) {
      ASSERT_TRUE((*tasks)[i].GoogleParams);
      EXPECT_EQ((*tasks)[i].GoogleParams->Prompt, c.prompts[i]);
      EXPECT_EQ((*tasks)[i].GoogleParams->Seed, 7);
      EXPECT_EQ((*tasks)[i].ClientSettings.TaskIndex, static_cast<std::int64_t>(i));
    }
  }
}

}  // namespace
}  // namespace pictavo
