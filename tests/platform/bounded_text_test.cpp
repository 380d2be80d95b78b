#include "platform/bounded_text.h"

#include <gtest/gtest.h>

namespace pictavo {
namespace {

// Whether `s` is well-formed UTF-8 (enough for the texts below: no overlong or surrogate checks).
bool wellFormedUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

TEST(BoundedText, KeepsWhatFitsAndCutsTheRestAtACharacterWithAMark) {
  const std::string mark(kCutMark);
  struct Case {
    const char* name;
    std::string text;
    std::size_t cap;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  std::vector<Case> cases = {
      {"short", "bad gateway", 64, "bad gateway"},
      {"exactly the cap", std::string(64, 'a'), 64, std::string(64, 'a')},
      {"one over", std::string(65, 'a'), 64, std::string(64 - mark.size(), 'a') + mark},
      // 20 euro signs are 60 bytes; 24 - 10 = 14 bytes of room hold four whole signs (12 bytes).
      {"multi-byte at the cut", [&] { std::string s; for (int i = 0; i < 20; ++i) s += euro; return s; }(), 24,
       euro + euro + euro + euro + mark},
      {"not UTF-8 at all", std::string(40, '\x80'), 20, std::string(20 - mark.size(), '\x80') + mark},
      {"cap smaller than the mark", "abcdef", 3, "abc"},
  };
  for (const auto& c : cases) {
    std::string got = boundedText(c.text, c.cap);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), c.cap) << c.name;
  }
}

TEST(BoundedText, AnErrorPageOfMegabytesBecomesAFewKiBOfWholeCharacters) {
  std::string page = "<html>";
  while (page.size() < 2 * 1024 * 1024) page += "Fehler: Dienst nicht verfügbar — ";
  std::string kept = boundedText(page);
  EXPECT_LE(kept.size(), kErrorTextCap);
  EXPECT_GT(kept.size(), kErrorTextCap - 8) << "the room is used";
  EXPECT_TRUE(kept.ends_with(kCutMark));
  EXPECT_TRUE(wellFormedUTF8(kept));
  EXPECT_TRUE(page.starts_with(kept.substr(0, kept.size() - kCutMark.size())));
}

}  // namespace
}  // namespace pictavo
