#include "platform/http_message.h"

#include <gtest/gtest.h>

#include "backend/media_test_support.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using testing::TempDir;

TEST(ServerRequest, TargetsAreSplitAndDecoded) {
  auto r = ServerRequest::fromTarget("GET", "/images/a%20b+c.png?w=100&q=%38%35&w=7&flag&x=a+b%2Bc&bad=%zz&=v").value();
  EXPECT_EQ(r.path, "/images/a b+c.png");
  EXPECT_EQ(r.queryValue("w"), "100");
  EXPECT_EQ(r.queryValue("q"), "85");
  EXPECT_EQ(r.queryValue("flag"), "");
  EXPECT_EQ(r.queryValue("x"), "a b+c");
  EXPECT_EQ(r.queryValue("bad"), std::nullopt);
  EXPECT_EQ(r.queryValue(""), "v");
  EXPECT_EQ(r.queryValue("h"), std::nullopt);
  EXPECT_EQ(ServerRequest::fromTarget("GET", "/images/..%2F..%2Fetc").value().path, "/images/../../etc");
  EXPECT_EQ(ServerRequest::fromTarget("GET", "/a%2").error().text(), "invalid URL escape \"%2\"");
  EXPECT_EQ(ServerRequest::fromTarget("GET", "/a%g0").error().text(), "invalid URL escape \"%g0\"");
}

TEST(HttpHeaders, NamesIgnoreCase) {
  HttpHeaders h;
  h.add("Content-Type", "a");
  h.add("content-type", "b");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "a");
  h.set("Content-type", "c");
  EXPECT_EQ(h.all().size(), 1u);
  EXPECT_EQ(h.get("content-type"), "c");
  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.has("Content-Type"));
}

TEST(HttpDate, FormsTable) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  struct Case {
    std::string text;
    std::optional<std::time_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.want) << c.text;
}

class FileAnswerTest : public ::testing::Test {
 protected:
  FileAnswerTest() {
    dir_.write("f.bin", "0123456789");
    testing::setModifiedTime(dir_.file("f.bin"), kModified);
    file_ = OpenFile::open(dir_.file("f.bin")).value();
  }
  ServerResponse answer(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET") {
    ServerRequest r;
    r.method = std::move(method);
    r.path = "/f.bin";
    for (auto& [n, v] : headers) r.headers.add(n, v);
    HttpHeaders preset;
    preset.set("Content-Type", "application/x-test");
    preset.set("ETag", kTag);
    return serveFileContent(r, file_, preset);
  }

  static constexpr std::time_t kModified = 1'700'000'000;
  static constexpr const char* kTag = "\"6553f100-a\"";
  TempDir dir_;
  std::shared_ptr<const OpenFile> file_;
};

TEST_F(FileAnswerTest, ConditionalAndRangeTable) {
  std::string lastModified = httpDate(kModified);
  std::string earlier = httpDate(kModified - 1), later = httpDate(kModified + 1);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {{}, 200, "0123456789", ""},
      {{{"If-None-Match", kTag}}, 304, "", ""},
      {{{"If-None-Match", "\"other\", W/\"6553f100-a\""}}, 304, "", ""},  // weak comparison
      {{{"If-None-Match", "*"}}, 304, "", ""},
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", later}}, 200, "0123456789", ""},  // the tag decides
      {{{"If-Modified-Since", lastModified}}, 304, "", ""},
      {{{"If-Modified-Since", earlier}}, 200, "0123456789", ""},
      {{{"If-Modified-Since", "not a date"}}, 200, "0123456789", ""},
      {{{"If-Match", "\"other\""}}, 412, "Precondition failed\n", ""},
      {{{"If-Match", "W/\"6553f100-a\""}}, 412, "Precondition failed\n", ""},  // strong comparison
      {{{"If-Match", kTag}}, 200, "0123456789", ""},
      {{{"If-Unmodified-Since", earlier}}, 412, "Precondition failed\n", ""},
      {{{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
      {{{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=-30"}}, 206, "0123456789", "bytes 0-9/10"},
      {{{"Range", "bytes=5-500"}}, 206, "56789", "bytes 5-9/10"},
      {{{"Range", "bytes=10-"}}, 416, "Requested range not satisfiable\n", "bytes */10"},
      {{{"Range", "bytes=5-2"}}, 416, "Requested range not satisfiable\n", "bytes */10"},
      {{{"Range", "bytes=x-2"}}, 416, "Requested range not satisfiable\n", "bytes */10"},
      {{{"Range", "bytes=20-30, 2-3"}}, 206, "23", "bytes 2-3/10"},  // the satisfiable one
      {{{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},          // several: the whole file
      {{{"Range", "items=0-1"}}, 200, "0123456789", ""},              // unknown unit
      {{{"Range", "bytes=0-1"}, {"If-Range", kTag}}, 206, "01", "bytes 0-1/10"},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200, "0123456789", ""},
      {{{"Range", "bytes=0-1"}, {"If-Range", lastModified}}, 206, "01", "bytes 0-1/10"},
      {{{"Range", "bytes=0-1"}, {"If-Range", earlier}}, 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    ServerResponse r = answer(c.headers);
    std::string label = c.headers.empty() ? "plain" : c.headers[0].first + ": " + c.headers[0].second;
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.readBody().value(), c.body) << label;
    EXPECT_EQ(r.headers.get("Content-Range"), c.contentRange) << label;
    if (c.status == 200 || c.status == 206 || c.status == 304) {
      EXPECT_EQ(r.headers.get("ETag"), kTag) << label;
      EXPECT_EQ(r.headers.get("Last-Modified"), lastModified) << label;
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.headers.get("Content-Type"), "application/x-test") << label;
      EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes") << label;
      EXPECT_EQ(r.contentLength(), static_cast<std::int64_t>(c.body.size())) << label;
    }
    if (c.status == 304) {
      EXPECT_FALSE(r.headers.has("Content-Type")) << label;
    }
  }
  // Only reading requests get 304; others get 412.
  EXPECT_EQ(answer({{"If-None-Match", kTag}}, "POST").status, 412);
}

TEST(OpenFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  EXPECT_EQ(OpenFile::open(dir.path()).error().text(), "open " + dir.path() + ": not a regular file");
  EXPECT_EQ(OpenFile::open(dir.file("none")).error().text(), "open " + dir.file("none") + ": no such file or directory");
}

}  // namespace
}  // namespace pictavo
