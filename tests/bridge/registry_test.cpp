#include "bridge/registry.h"

#include <gtest/gtest.h>

namespace pictavo {
namespace {

TEST(BridgeRegistry, CallsDecodeArgumentsAndEncodeResults) {
  BridgeRegistry registry;
  int stored = 0;
  registry.bind("Demo", "Add", std::function<int(int, int)>([](int a, int b) { return a + b; }));
  registry.bind("Demo", "Store", std::function<Status(int)>([&](int v) -> Status {
                  if (v < 0) return fail("value must not be negative");
                  stored = v;
                  return ok();
                }));
  registry.bind("Demo", "Name", std::function<Result<std::string>(std::string)>(
                                    [](const std::string& s) -> Result<std::string> { return "hello " + s; }));
  struct Case {
    std::string method;
    nlohmann::json args;
    std::string want;  // the result as JSON text, or "error: " and the text
  } cases[] = {
      {"Add", {2, 3}, "5"},
      {"Store", {7}, "null"},
      {"Store", {-1}, "error: value must not be negative"},
      {"Name", {"page"}, "\"hello page\""},
      {"Add", {2}, "error: Demo.Add expects 2 arguments, got 1"},
      {"Add", {"two", 3}, "error: invalid arguments for Demo.Add: "},
      {"Add", {1e300, 3}, "error: invalid arguments for Demo.Add: "},
      {"Add", {2147483648LL, 3}, "error: invalid arguments for Demo.Add: "},
      {"Nope", nlohmann::json::array(), "error: unknown method: Demo.Nope"},
  };
  for (const auto& c : cases) {
    auto got = registry.call("Demo", c.method, c.args);
    std::string text = got ? *got : "error: " + got.error().text();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.want)) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
  }
  EXPECT_EQ(stored, 7);
}

}  // namespace
}  // namespace pictavo
