/*
 * Checks that TitleService reads the version string from build-information JSON and returns it
 * both bare and as a title suffix with a leading " v". A missing version, a number instead of a
 * string, text that is not JSON, or empty input gives empty strings for both.
 */
#include "backend/title_service.h"

#include <gtest/gtest.h>

namespace pictavo {
namespace {

TEST(TitleService, VersionFromBuildInformation) {
  struct Case {
    const char* json;
    const char* version;
    const char* title;
  } cases[] = {
      {R"({"fixed":{"file_version":"3.0.1"},"info":{"ProductName":"x"}})", "3.0.1", " v3.0.1"},
      {R"({"fixed":{}})", "", ""},
      {R"({"fixed":{"file_version":3}})", "", ""},
      {"not json", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    TitleService service(c.json);
    EXPECT_EQ(service.ParseVersion(), c.version) << c.json;
    EXPECT_EQ(service.GetVersion(), c.title) << c.json;
  }
}

// Reads the information this build itself carries, so the test fails once that version is anything
// other than 3.0.1.
TEST(TitleService, ThisBuildIsVersion301) { EXPECT_EQ(NewTitleService().GetVersion(), " v3.0.1"); }

}  // namespace
}  // namespace pictavo
