/*
 * Exercises BridgeRegistry, which binds a std::function under a service and method name and later
 * calls it with a JSON array of arguments, giving the result as JSON text or an error. Each table
 * case turns an error into the text "error: " plus its message, so one string can state either
 * outcome. Wants that end in ": " are compared as prefixes, which leaves the conversion detail
 * after them unchecked.
 */
#include "bridge/registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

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
  // 1e300 and 2147483648 are JSON numbers outside the range of int, and both are refused like a
  // text argument rather than narrowed. A missing argument is refused by its count, with the
  // expected and given numbers in the message.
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
  // Only the call with 7 reached the assignment: the -1 call returned its failure before touching
  // stored.
  EXPECT_EQ(stored, 7);
}

// Trailing optional parameters may be left out or given as null; the others may not.
TEST(BridgeRegistry, TrailingOptionalArgumentsMayBeLeftOut) {
  BridgeRegistry registry;
  registry.bind("Demo", "Page",
                std::function<std::string(std::string, std::optional<std::int64_t>, std::optional<std::string>)>(
                    [](const std::string& name, std::optional<std::int64_t> offset, std::optional<std::string> status) {
                      return name + " " + (offset ? std::to_string(*offset) : "-") + " " + status.value_or("-");
                    }));
  // With two optional trailing parameters the accepted count is 1 to 3, the required one plus both
  // optional ones. A JSON null in the middle, as in the third case, fills that slot with an empty
  // optional, so the lambda prints "-" for it.
  struct Case {
    nlohmann::json args;
    std::string want;
  } cases[] = {
      {{"a"}, "\"a - -\""},
      {{"a", 5}, "\"a 5 -\""},
      {{"a", nullptr, "failed"}, "\"a - failed\""},
      {{"a", 7, "done"}, "\"a 7 done\""},
      {nlohmann::json::array(), "error: Demo.Page expects 1 to 3 arguments, got 0"},
      {{"a", 1, "x", 4}, "error: Demo.Page expects 1 to 3 arguments, got 4"},
      {{"a", "five"}, "error: invalid arguments for Demo.Page: "},
      {{"a", 1e300}, "error: invalid arguments for Demo.Page: "},
  };
  for (const auto& c : cases) {
    auto got = registry.call("Demo", "Page", c.args);
    std::string text = got ? *got : "error: " + got.error().text();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.want)) << text;
    } else {
      EXPECT_EQ(text, c.want) << c.args.dump();
    }
  }
}

}  // namespace
}  // namespace pictavo
