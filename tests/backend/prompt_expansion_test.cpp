/*
 * Checks prompt-line expansion. expandPrompt turns one line with {a|b} groups, __name__ wildcards
 * and backslash escapes into every prompt it stands for, and countExpandedPrompts must give the
 * same number without building them. expandPrompts joins the results of several lines. Wildcard
 * names resolve through a WildcardLookup callback, and wildcardFolder gives one that reads a
 * wildcards folder under a settings directory. Errors are compared by exact text, including
 * character positions and line numbers.
 */
#include "backend/prompt_expansion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace pictavo {
namespace {

using Prompts = std::vector<std::string>;

// A fixed lookup that knows two names; any other name fails with the same wording the folder
// lookup uses.
WildcardLookup fixedWildcards() {
  return [](const std::string& name) -> Result<std::vector<std::string>> {
    if (name == "colour") return std::vector<std::string>{"red", "blue"};
    // Holds group syntax so the tests can show that a wildcard's lines are not expanded again.
    if (name == "odd_name-2") return std::vector<std::string>{"{not expanded}"};
    return errorf("unknown wildcard __%s__: no file wildcards/%s.txt", name, name);
  };
}

TEST(PromptExpansion, ExpandsGroupsWildcardsAndEscapesInOrder) {
  struct Case {
    const char* line;
    Prompts expected;
  };
  const Case cases[] = {
      {"a plain prompt", {"a plain prompt"}},
      {"a {cat|dog}", {"a cat", "a dog"}},
      // The first group changes slowest.
      {"{a|b} {x|y}", {"a x", "a y", "b x", "b y"}},
      {"{a|{b|c}d}!", {"a!", "bd!", "cd!"}},
      {"a {|big }cat", {"a cat", "a big cat"}},
      // Blank prompts are dropped; an empty group stands for nothing.
      {"{|x}", {"x"}},
      {"{}a", {"a"}},
      {R"(\{a\|b\} {1|2})", {"{a|b} 1", "{a|b} 2"}},
      {R"(a \n b | c)", {R"(a \n b | c)"}},
      {"__colour__ kite", {"red kite", "blue kite"}},
      {"{__colour__|green} __colour__", {"red red", "red blue", "blue red", "blue blue", "green red", "green blue"}},
      // A wildcard's lines stand as they are.
      {"__odd_name-2__", {"{not expanded}"}},
      // Not wildcards: no closing "__", or nothing between.
      {"__init and ____ and a__b", {"__init and ____ and a__b"}},
      {"ünï{cödé|x}", {"ünïcödé", "ünïx"}},
  };
  for (const auto& c : cases) {
    auto got = expandPrompt(c.line, fixedWildcards());
    ASSERT_TRUE(got) << c.line << ": " << got.error().text();
    EXPECT_EQ(*got, c.expected) << c.line;
    // The count must match even when blank prompts are dropped: "{|x}" counts 1.
    auto counted = countExpandedPrompts(c.line, fixedWildcards());
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, c.expected.size()) << c.line;
  }
}

TEST(PromptExpansion, RefusesWhatItCannotExpandWithThePosition) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Positions count characters from 1, not bytes, so in "ü {b|{c}" the two-byte ü counts once and
  // the unclosed '{' is at 3. A hundred '{' fail at the 65th, so 64 levels are the deepest
  // nesting.
  const Case cases[] = {
      {"a {b|c", "unclosed '{' at position 3"},
      {"ü {b|{c}", "unclosed '{' at position 3"},
      {"a } b", "unexpected '}' at position 3"},
      {"{a}}", "unexpected '}' at position 4"},
      {"__nope__", "unknown wildcard __nope__: no file wildcards/nope.txt"},
      {std::string(100, '{'), "groups nested too deeply at position 65"},
      // 10 x 10 x 10 x 10 x 2 is past the limit; counted, never made.
      {"{0|1|2|3|4|5|6|7|8|9}{0|1|2|3|4|5|6|7|8|9}{0|1|2|3|4|5|6|7|8|9}{0|1|2|3|4|5|6|7|8|9}{a|b}",
       "expands to more than 10000 prompts"},
      {std::string(40, ' ') + [] {
         // Sixty-four two-way groups stand for 2^64 prompts, which a 64-bit count would wrap to
         // zero; the limit error is still expected.
         std::string huge;
         for (int i = 0; i < 64; ++i) huge += "{a|b}";
         return huge;
       }(),
       "expands to more than 10000 prompts"},
  };
  for (const auto& c : cases) {
    auto got = expandPrompt(c.line, fixedWildcards());
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().text(), c.error) << c.line;
  }
  // Exactly the limit is allowed.
  auto tenThousand = expandPrompt("{0|1|2|3|4|5|6|7|8|9}{0|1|2|3|4|5|6|7|8|9}{0|1|2|3|4|5|6|7|8|9}{0|1|2|3|4|5|6|7|8|9}",
                                  fixedWildcards());
  // 10^4 prompts, the last one taking the final choice of each group.
  ASSERT_TRUE(tenThousand);
  EXPECT_EQ(tenThousand->size(), 10000u);
  EXPECT_EQ(tenThousand->back(), "9999");

  // One bad line fails the whole list, and the error numbers that line from 1.
  auto lines = expandPrompts({"fine", "a {b"}, fixedWildcards());
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().text(), "prompt 2: unclosed '{' at position 3");
  auto both = expandPrompts({"{a|b}", "c"}, fixedWildcards());
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (Prompts{"a", "b", "c"}));
}

TEST(PromptExpansion, ReadsWildcardFilesFromTheSettingsFolderOnly) {
  testing::TempDir dir;
  // Windows line endings are trimmed and blank or space-only lines are skipped, which leaves three
  // lines.
  dir.write("wildcards/weather.txt", "rain\r\n\n  \nfog\nsnow");
  dir.write("wildcards/empty.txt", "\n \n");
  // Sits outside the wildcards folder, for the "../secret" case below.
  dir.write("secret.txt", "outside");
  auto wildcards = wildcardFolder(dir.path());
  auto got = expandPrompt("__weather__ at sea", wildcards);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (Prompts{"rain at sea", "fog at sea", "snow at sea"}));

  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"missing", "unknown wildcard __missing__: no file wildcards/missing.txt"},
      {"empty", "wildcard __empty__: wildcards/empty.txt has no lines"},
      // Called directly with a name the line syntax would never give: no way out of the folder.
      {"../secret", "unknown wildcard __../secret__: not a wildcard name"},
  };
  for (const auto& c : cases) {
    auto lines = wildcards(c.name);
    ASSERT_FALSE(lines) << c.name;
    EXPECT_EQ(lines.error().text(), c.error);
  }
  // One byte past the size limit, which the message gives as 1048576 bytes.
  dir.write("wildcards/big.txt", std::string(kMaxWildcardFileBytes + 1, 'x'));
  auto big = wildcards("big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "wildcard __big__: wildcards/big.txt is larger than 1048576 bytes");
}

}  // namespace
}  // namespace pictavo
