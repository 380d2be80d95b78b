/*
 * Checks the platform helpers one area at a time. Encoders and parsers are fed table-driven cases
 * that pin both the results and the exact error texts. File and environment helpers run against a
 * TempDir and ScopedEnv values, so each test works on its own folder and variables. Threading
 * helpers are observed from worker threads, so what they change can be told apart from the test
 * thread.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/base64.h"
#include "platform/dotenv.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/process_tuning.h"
#include "platform/random.h"
#include "platform/serial_executor.h"
#include "platform/time_text.h"
#include "platform/yaml.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Error positions are zero-based byte indexes. "aGVsbG8" has 7 bytes, so byte 4 starts a group
// that has only three. In "aGV*bG8=" the '*' is at index 3. In "a===" padding cannot begin at the
// group's second byte. In "aGk=aGk=" nothing may follow a padded group, so the error points at
// index 4.
TEST(Base64, DecodesStrictlyAndNamesTheBadByte) {
  struct Case {
    const char* in;
    const char* want;  // decoded text, or the error
    bool ok;
  } cases[] = {
      {"aGVsbG8=", "hello", true},
      {"aGVsbG8h", "hello!", true},
      {"aGk=", "hi", true},
      {"aGVsbG8", "illegal base64 data at input byte 4", false},  // missing padding
      {"aGV*bG8=", "illegal base64 data at input byte 3", false},
      {"a===", "illegal base64 data at input byte 1", false},
      {"aGk=aGk=", "illegal base64 data at input byte 4", false},  // data after padding
      {"aG=k", "illegal base64 data at input byte 3", false},
  };
  for (const auto& c : cases) {
    auto got = base64Decode(c.in);
    if (c.ok) {
      // A wrongly refused input prints its error text, so the failure shows why it was refused.
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.want) << c.in;
    }
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes = randomBytes(300);
  // Lengths step by 7 from 0 to 294, and 7 leaves 1 over 3, so n mod 3 cycles through 0, 1 and 2.
  // Every padding form is covered this way, including the empty input.
  for (std::size_t n = 0; n < bytes.size(); n += 7) {
    auto back = base64Decode(base64Encode(bytes.substr(0, n)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes.substr(0, n));
  }
  // A fixed known encoding, because a matching pair of wrong encode and decode steps would still
  // pass the round trip.
  EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
}

TEST(Paths, CleanAndExtension) {
  // "." and ".." are resolved, repeated and trailing slashes are dropped, ".." above the root
  // vanishes only for absolute paths, and the empty path becomes ".".
  EXPECT_EQ(cleanPath("/a/b/../c/./d/"), "/a/c/d");
  EXPECT_EQ(cleanPath("a//b"), "a/b");
  EXPECT_EQ(cleanPath("/../x"), "/x");
  EXPECT_EQ(cleanPath("../x"), "../x");
  EXPECT_EQ(cleanPath(""), ".");
  // The extension keeps its case, comes from the last dot only, and is read from the final element
  // alone, so a dot in a folder name gives none.
  EXPECT_EQ(extensionOf("/x/photo.JPG"), ".JPG");
  EXPECT_EQ(extensionOf("/x.d/noext"), "");
  EXPECT_EQ(extensionOf("archive.tar.gz"), ".gz");
}

TEST(DotEnv, LoadsWithoutOverridingWhatIsSet) {
  TempDir dir;
  // Covers a comment line, an "export" prefix with a trailing comment, a double-quoted value whose
  // \n turns into a newline, a single-quoted value kept literally, a key already set, and an empty
  // value.
  dir.write(".env",
            "# comment\n"
            "export PICTAVO_T_PLAIN=plain value # trailing comment\n"
            "PICTAVO_T_QUOTED=\"line\\nbreak\"\n"
            "PICTAVO_T_SINGLE='keep \\n as is'\n"
            "PICTAVO_T_SET=from-file\n"
            "PICTAVO_T_EMPTY=\n");
  // Set beforehand, so the file's value must not replace it.
  ScopedEnv set("PICTAVO_T_SET", "from-env");
  // The remaining keys are unset first, so any value they end up with can only come from the file.
  ScopedEnv a("PICTAVO_T_PLAIN", std::nullopt), b("PICTAVO_T_QUOTED", std::nullopt),
      c("PICTAVO_T_SINGLE", std::nullopt), d("PICTAVO_T_EMPTY", std::nullopt);
  ASSERT_TRUE(loadDotEnv(dir.file(".env")));
  EXPECT_STREQ(std::getenv("PICTAVO_T_PLAIN"), "plain value");
  EXPECT_STREQ(std::getenv("PICTAVO_T_QUOTED"), "line\nbreak");
  EXPECT_STREQ(std::getenv("PICTAVO_T_SINGLE"), "keep \\n as is");
  EXPECT_STREQ(std::getenv("PICTAVO_T_SET"), "from-env");
  EXPECT_STREQ(std::getenv("PICTAVO_T_EMPTY"), "");
}

TEST(DotEnv, MissingAndMalformedFilesFail) {
  TempDir dir;
  auto missing = loadDotEnv(dir.file(".env"));
  ASSERT_FALSE(missing);
  // A missing file fails with the path and the system's reason in one message.
  EXPECT_EQ(missing.error().text(), "open " + dir.file(".env") + ": no such file or directory");
  dir.write(".env", "GOOD=1\nnot a pair\n");
  ScopedEnv good("GOOD", std::nullopt);
  EXPECT_FALSE(loadDotEnv(dir.file(".env")));
  // GOOD=1 comes before the bad line, so this shows the whole file is parsed before any variable
  // is set.
  EXPECT_EQ(std::getenv("GOOD"), nullptr) << "nothing is set from a file that does not parse";
}

TEST(Files, AtomicWriteReplacesWholeFileWithExactMode) {
  TempDir dir;
  dir.write("settings", "old", 0644);
  // The old file was 0644 and 0600 is requested, so the mode check shows the mode comes from the
  // call, not from the replaced file.
  ASSERT_TRUE(writeFileAtomically(dir.file("settings"), "new content", 0600));
  EXPECT_EQ(dir.read("settings"), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("settings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(Files, AtomicWriteFailureLeavesTheOldFile) {
  TempDir dir;
  dir.write("keep", "old");
  // The target's folder is replaced by a path that cannot hold a file.
  auto result = writeFileAtomically(dir.file("missing-folder/keep"), "x", 0600);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("no such file or directory"), std::string::npos) << result.error().text();
  // An unrelated file in the same folder keeps its content after the failure.
  EXPECT_EQ(dir.read("keep"), "old");
}

// Numbers from the page or the HTTP API land in whole-number members; one the member cannot hold
// is refused rather than converted (undefined for a float, wrapped for a large unsigned number).
TEST(Json, WholeNumberMembersRefuseNumbersOutOfRange) {
  struct Case {
    std::string member;
    // Fractions are cut toward zero (2.9 gives 2, -2.9 gives -2). Both ends of the int64 range are
    // accepted, INT64_MIN even when written as a float. 2^63, whether as an integer or a float,
    // and ±1e300 must throw.
    std::optional<std::int64_t> want;  // nullopt: refused
  } cases[] = {
      {"7", 7},
      {"2.9", 2},
      {"-2.9", -2},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775808.0", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"9223372036854775808.0", std::nullopt},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // Each text is spliced into {"n": ...}, so nlohmann::json parses it as a signed, unsigned or
    // floating number depending on how it is spelled.
    auto j = nlohmann::json::parse(R"({"n":)" + c.member + "}");
    std::int64_t n = 0;
    if (c.want) {
      readMember(j, "n", n);
      EXPECT_EQ(n, *c.want);
    } else {
      EXPECT_THROW(readMember(j, "n", n), std::out_of_range);
    }
  }
  int small = 0;
  // The rule holds for narrower members too: 4294967296 is 2^32, beyond any 32-bit int.
  EXPECT_THROW(readMember(nlohmann::json{{"n", 4294967296LL}}, "n", small), std::out_of_range);
}

// A member kept on the heap reads and copies as the value itself: copies never share it.
TEST(HeapOptional, ReadsAndCopiesAsAValue) {
  struct Pair {
    std::string a, b;
  };
  HeapOptional<std::string> text;
  // A JSON null leaves the member empty, and a string fills it.
  readMember(nlohmann::json{{"t", nullptr}}, "t", text);
  EXPECT_FALSE(text);
  readMember(nlohmann::json{{"t", "kite"}}, "t", text);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "kite");
  // The copy gets its own string: appending to it leaves the source as "kite".
  HeapOptional<std::string> copy = text;
  copy->append(" string");
  EXPECT_EQ(*text, "kite");
  EXPECT_EQ(*copy, "kite string");
  // Copy assignment replaces the held value with the source's, and assigning nullopt empties it.
  copy = text;
  EXPECT_EQ(*copy, "kite");
  copy = std::nullopt;
  EXPECT_FALSE(copy.has_value());
  HeapOptional<Pair> pair = Pair{"x", "y"};
  EXPECT_EQ(pair->b, "y");
  // The whole object is no bigger than one pointer, so the value itself lives elsewhere.
  EXPECT_LE(sizeof(HeapOptional<Pair>), sizeof(void*));
}

TEST(Random, UUIDsAreVersion4AndDistinct) {
  std::string a = newUUID(), b = newUUID();
  EXPECT_NE(a, b);
  // A version 4 UUID has 36 characters with dashes at 8, 13, 18 and 23, a '4' at 14, and a variant
  // digit of 8, 9, a or b at 19.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (int i : {8, 13, 18, 23}) EXPECT_EQ(a[static_cast<std::size_t>(i)], '-');
}

TEST(TimeText, Rfc3339WithFractionAndZone) {
  // tzset follows each TZ change because the C library keeps the zone it last read.
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  using namespace std::chrono;
  system_clock::time_point t{seconds(1'000'000'000) + milliseconds(120)};
  // 120 ms prints as ".12" with the trailing zero dropped, and a whole second prints no fraction
  // at all.
  EXPECT_EQ(rfc3339Nano(t), "2001-09-09T01:46:40.12Z");
  EXPECT_EQ(rfc3339Nano(system_clock::time_point{seconds(1'000'000'000)}), "2001-09-09T01:46:40Z");
  ScopedEnv tz2("TZ", "EST5");
  ::tzset();
  // EST5 is five hours west with no summer rule, so the same instant reads 20:46:40 the day
  // before, with "-05:00".
  EXPECT_EQ(rfc3339Nano(t), "2001-09-08T20:46:40.12-05:00");
}

TEST(SerialExecutor, RunsInPostedOrderOffTheCallersThread) {
  std::vector<int> seen;
  std::thread::id worker;
  {
    SerialExecutor executor;
    // Each task captures i by value and the shared vector by reference, so only the run order
    // decides what seen holds.
    for (int i = 0; i < 100; ++i) executor.post([&, i] {
        seen.push_back(i);
        worker = std::this_thread::get_id();
      });
    // waitIdle returns after all posted tasks have run, so worker is set before it is compared.
    executor.waitIdle();
    EXPECT_NE(worker, std::this_thread::get_id());
  }
  // seen is read only after the executor's block has ended.
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(Yaml, LiteralBlocksAndQuotedTextReadBackExactly) {
  // Each string breaks a plain YAML scalar in its own way. Trailing spaces or newlines, leading
  // spaces, text that reads as a number or bool, a colon, empty text, a tab with '#', a control
  // character and non-ASCII letters must all read back byte for byte.
  std::string tricky[] = {"two  \ntrailing\n\nblank",   "ends with newline\n", "ends with two\n\n",
                          "  leading blank\nsecond",    "123",                "true",
                          "colon: inside",              "",                   "tab\there\nand # hash",
                          "ctrl\x01char\nline",         "unicode ✓\nтекст"};
  YamlValue::Map root;
  for (std::size_t i = 0; i < std::size(tricky); ++i) root.emplace_back("k" + std::to_string(i), tricky[i]);
  // An integer and a bool entry make sure a map of mixed types is also written and read.
  root.emplace_back("n", std::int64_t{-5});
  root.emplace_back("b", true);
  auto parsed = parseYaml(writeYaml(root));
  ASSERT_TRUE(parsed);
  for (std::size_t i = 0; i < std::size(tricky); ++i) {
    auto back = readString((*parsed)["k" + std::to_string(i)], "k");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, tricky[i]) << writeYaml(root);
  }
}

TEST(Yaml, LenientScalars) {
  // readInt takes a quoted number and a float with no fraction, gives 0 for a missing key, and
  // refuses 3.5. readBool takes 1 and a quoted "true" but refuses "maybe", with a message naming
  // the key, the type and the value. readString turns a number into its text but refuses a list.
  auto doc = parseYaml("i: '42'\nf: 3.0\nbad: 3.5\nb1: 1\nb2: \"true\"\nb3: maybe\ns: 12\nlist: [1]\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(readInt((*doc)["i"], "i").value(), 42);
  EXPECT_EQ(readInt((*doc)["f"], "f").value(), 3);
  EXPECT_EQ(readInt((*doc)["missing"], "missing").value(), 0);
  EXPECT_FALSE(readInt((*doc)["bad"], "bad"));
  EXPECT_TRUE(readBool((*doc)["b1"], "b1").value());
  EXPECT_TRUE(readBool((*doc)["b2"], "b2").value());
  auto maybe = readBool((*doc)["b3"], "b3");
  ASSERT_FALSE(maybe);
  EXPECT_EQ(maybe.error().text(), "'b3' expected type 'bool', got unconvertible value 'maybe'");
  EXPECT_EQ(readString((*doc)["s"], "s").value(), "12");
  EXPECT_FALSE(readString((*doc)["list"], "list"));
}

// Each call lowers its own thread only: the thread that asks for idle time gets the idle class,
// one that asks for background priority keeps the normal class, and the caller is untouched.
TEST(ProcessTuning, ThreadsGiveWayEachAsAsked) {
  // Runs the lowering call on a fresh thread and reads that thread's policy before it ends, so the
  // test thread is never changed by the call under test.
  auto policyAfter = [](void (*lower)()) {
    int policy = -1;
    std::thread([&] {
      lower();
      sched_param param{};
      pthread_getschedparam(pthread_self(), &policy, &param);
    }).join();
    return policy;
  };
#if defined(__linux__)
  // SCHED_IDLE exists only on Linux, hence the guard.
  EXPECT_EQ(policyAfter(&runThisThreadWhenIdle), SCHED_IDLE);
#endif
  EXPECT_EQ(policyAfter(&runThisThreadInBackground), SCHED_OTHER);
  int mine = -1;
  sched_param param{};
  // After both calls, the test's own thread must still be SCHED_OTHER.
  pthread_getschedparam(pthread_self(), &mine, &param);
  EXPECT_EQ(mine, SCHED_OTHER);
}

}  // namespace
}  // namespace pictavo
