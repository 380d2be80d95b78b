/*
 * Implements the server-side HTTP values: header lists compared without case, request targets
 * split into a decoded path and query, files held open for answers, HTTP dates, and answering a
 * file request with conditions and byte ranges. serveFileContent drives the main path: it reads
 * the caller's "ETag" and the file's modification time, runs evaluatePreconditions, and only for a
 * GET carrying "Range" that still passes "If-Range" lets parseRange narrow the answer to one span.
 * The FileBody keeps a shared_ptr to the OpenFile, so readBody later reads, through pread, the
 * very descriptor that open() checked.
 */
#include "platform/http_message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/files.h"

// macOS names the nanosecond modification time differently.
#ifdef __APPLE__
#define st_mtim st_mtimespec
#endif

namespace pictavo {
namespace {

// Folds ASCII letters only; any byte outside A–Z must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Only space and tab are trimmed, the blanks HTTP allows around values; CR and LF stay.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// -1 marks a non-hex character, which percentDecode turns into an error.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// --- entity tags -------------------------------------------------------------------------------

struct EntityTag {
  bool weak = false;
  std::string opaque;  // with its quotes
};

// An "If-Match" / "If-None-Match" list: entity tags separated by commas, or "*" (which sets
// `star`). A malformed entry ends the list.
std::vector<EntityTag> parseTagList(std::string_view text, bool& star) {
  std::vector<EntityTag> tags;
  star = false;
  for (;;) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == ',')) text.remove_prefix(1);
    if (text.empty()) break;
    if (text.front() == '*') {
      star = true;
      text.remove_prefix(1);
      continue;
    }
    EntityTag tag;
    if (text.starts_with("W/")) {
      tag.weak = true;
      text.remove_prefix(2);
    }
    // A malformed entry stops the loop but keeps what was read: `"a", x, "b"` yields only "a".
    if (text.empty() || text.front() != '"') break;
    // No escapes exist inside a tag, so the next quote closes it; the quotes stay in `opaque` and
    // take part in comparisons.
    std::size_t close = text.find('"', 1);
    if (close == std::string_view::npos) break;
    tag.opaque = std::string(text.substr(0, close + 1));
    text.remove_prefix(close + 1);
    tags.push_back(std::move(tag));
  }
  return tags;
}

std::optional<EntityTag> parseTag(std::string_view text) {
  bool star = false;
  auto tags = parseTagList(trimBlanks(text), star);
  // Exactly one tag counts; "*" or two tags give nothing, so an "If-Range" value of that kind is
  // then tried as a date.
  if (star || tags.size() != 1) return std::nullopt;
  return tags.front();
}

// If-Match uses the strong comparison, If-None-Match the weak one (RFC 9110, 8.8.3.2).
bool anyTagMatches(std::string_view header, const std::optional<EntityTag>& current, bool strong) {
  bool star = false;
  auto tags = parseTagList(header, star);
  // "*" matches even when the file has no tag.
  if (star) return true;
  if (!current) return false;
  for (const auto& tag : tags) {
    // Strong comparison rejects a weak tag on either side; the weak one compares `opaque` alone,
    // so W/"x" matches "x".
    if (strong && (tag.weak || current->weak)) continue;
    if (tag.opaque == current->opaque) return true;
  }
  return false;
}

// --- byte ranges -------------------------------------------------------------------------------

struct ByteRange {
  std::int64_t first = 0;
  std::int64_t length = 0;
};

enum class RangeOutcome { Ignore, Single, Unsatisfiable };

bool parseCount(std::string_view text, std::int64_t& out) {
  // Eighteen digits at most keeps out * 10 + digit below 2^63 (10^18 - 1 fits), so no overflow is
  // possible.
  if (text.empty() || text.size() > 18) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// A "Range" value against a file of `size` bytes.
RangeOutcome parseRange(std::string_view header, std::int64_t size, ByteRange& single) {
  header = trimBlanks(header);
  std::size_t eq = header.find('=');
  // Only byte ranges are understood; any other unit is ignored, as the standard requires.
  if (eq == std::string_view::npos || !equalsIgnoringCase(trimBlanks(header.substr(0, eq)), "bytes"))
    return RangeOutcome::Ignore;
  std::vector<ByteRange> satisfiable;
  std::string_view rest = header.substr(eq + 1);
  bool any = false;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = trimBlanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Empty items from ",," or a trailing comma are skipped.
    if (item.empty()) continue;
    any = true;
    std::size_t dash = item.find('-');
    // An item without a dash makes the whole header unsatisfiable (416), not ignored.
    if (dash == std::string_view::npos) return RangeOutcome::Unsatisfiable;
    std::string_view start = trimBlanks(item.substr(0, dash)), end = trimBlanks(item.substr(dash + 1));
    std::int64_t a = 0, b = 0;
    if (start.empty()) {  // the last b bytes
      if (!parseCount(end, b)) return RangeOutcome::Unsatisfiable;
      // "-0", or any suffix on an empty file, contributes nothing. With size 100, "-30" gives {70,
      // 30} and "-500" gives {0, 100}.
      if (b == 0 || size == 0) continue;
      std::int64_t length = b < size ? b : size;
      satisfiable.push_back({size - length, length});
      continue;
    }
    if (!parseCount(start, a)) return RangeOutcome::Unsatisfiable;
    if (end.empty()) {
      // Open end: "500-" on 1000 bytes gives {500, 500}. On an empty file b becomes -1, and the
      // check below drops the item.
      b = size - 1;
    } else {
      if (!parseCount(end, b) || b < a) return RangeOutcome::Unsatisfiable;
      // The end is clamped: "0-9999" on 1000 bytes gives {0, 1000}.
      if (b >= size) b = size - 1;
    }
    // A start at or past the end drops the item; only when every item is dropped does the answer
    // become 416.
    if (a >= size) continue;
    satisfiable.push_back({a, b - a + 1});
  }
  // `any` stays false for "bytes=" with nothing after it, which is answered as unsatisfiable.
  if (!any || satisfiable.empty()) return RangeOutcome::Unsatisfiable;
  // Several ranges would need a multipart answer; sending the whole file is the standard's
  // permitted alternative, and players only ever ask for one.
  if (satisfiable.size() > 1) return RangeOutcome::Ignore;
  single = satisfiable.front();
  return RangeOutcome::Single;
}

// --- conditional requests ---------------------------------------------------------------------

enum class Precondition { Proceed, NotModified, Failed };

Precondition evaluatePreconditions(const ServerRequest& request, const std::optional<EntityTag>& etag, std::time_t modified) {
  // "If-Match" takes the place of "If-Unmodified-Since", and "If-None-Match" that of
  // "If-Modified-Since"; a failure of the first pair wins over a 304 from the second.
  const HttpHeaders& h = request.headers;
  bool safe = request.method == "GET" || request.method == "HEAD";
  if (h.has("If-Match")) {
    if (!anyTagMatches(h.get("If-Match"), etag, true)) return Precondition::Failed;
  } else if (auto since = parseHttpDate(h.get("If-Unmodified-Since")); since && modified > *since) {
    return Precondition::Failed;
  }
  if (h.has("If-None-Match")) {
    // A matching tag means 304 for GET and HEAD, but 412 for any other method.
    if (anyTagMatches(h.get("If-None-Match"), etag, false)) return safe ? Precondition::NotModified : Precondition::Failed;
  } else if (auto since = parseHttpDate(h.get("If-Modified-Since")); safe && since && modified <= *since) {
    return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

// "If-Range": the range applies only while the file is still the one the client has part of.
bool rangeStillApplies(const ServerRequest& request, const std::optional<EntityTag>& etag, std::time_t modified) {
  // Without "If-Range" the range always applies.
  if (!request.headers.has("If-Range")) return true;
  std::string value = request.headers.get("If-Range");
  // The tag form needs a strong match on both sides; a weak tag makes the range lapse, so the
  // whole file is sent.
  if (auto tag = parseTag(value)) return etag && !tag->weak && !etag->weak && tag->opaque == etag->opaque;
  auto date = parseHttpDate(value);
  // The date form needs the exact modification second; any other date sends the whole file.
  return date && *date == modified;
}

// Indexed by tm_wday and tm_mon; monthIndex gives -1 for an unknown name, which toTime refuses.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int monthIndex(const char* name) {
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(name, kMonths[i]) == 0) return i;
  return -1;
}

std::optional<std::time_t> toTime(int year, int month, int day, int hour, int minute, int second) {
  // Only rough bounds are checked; timegm normalises the rest, so 31 Feb becomes a date early in
  // March and second 60 rolls into the next minute.
  if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || hour < 0 || minute < 0 || second < 0)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, so the local time zone never shifts the result.
  return ::timegm(&tm);
}

}  // namespace

// --- headers and requests ---------------------------------------------------------------------

std::string HttpHeaders::get(std::string_view name) const {
  // Gives the first match; further values added with add() are reachable only through all().
  for (const auto& [n, v] : fields_)
    if (equalsIgnoringCase(n, name)) return v;
  return "";
}

bool HttpHeaders::has(std::string_view name) const {
  for (const auto& field : fields_)
    if (equalsIgnoringCase(field.first, name)) return true;
  return false;
}

void HttpHeaders::set(const std::string& name, std::string value) {
  // Removing first means a replaced field moves to the end of the order.
  remove(name);
  fields_.emplace_back(name, std::move(value));
}

// Keeps duplicates, for fields that carry several values.
void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
}

Result<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two characters must follow '%': "%4" at the end or "%zz" fails, and the error quotes up to
      // three characters.
      int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      int lo = hi >= 0 ? hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return errorf("invalid URL escape \"%s\"", std::string(text.substr(i, 3)));
      // Any byte may result: "%2F" yields '/' and "%00" yields a NUL inside the decoded path.
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += plusIsSpace && c == '+' ? ' ' : c;
    }
  }
  return out;
}

Result<ServerRequest> ServerRequest::fromTarget(std::string method, std::string_view target) {
  ServerRequest request;
  request.method = std::move(method);
  std::size_t question = target.find('?');
  // The path keeps '+' literal, and a bad escape there fails the whole request.
  PICTAVO_TRY_ASSIGN(request.path, percentDecode(target.substr(0, question), false));
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    // A key without '=' gets an empty value: "?flag" gives ("flag", "").
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // A pair with a bad escape in key or value is dropped; the other pairs stay.
    if (key && value) request.query.emplace_back(std::move(*key), std::move(*value));
  }
  return request;
}

std::optional<std::string> ServerRequest::queryValue(std::string_view key) const {
  // The decoded key must match exactly, case included.
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return std::nullopt;
}

// --- files and answers ------------------------------------------------------------------------

Result<std::shared_ptr<const OpenFile>> OpenFile::open(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open before the regular-file check refuses it;
  // O_CLOEXEC keeps the descriptor out of child processes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close(), which may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail("stat " + path + ": " + errnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("open " + path + ": not a regular file");
  }
  // Size and whole-second mtime are fixed now; later changes to the file do not update them.
  return std::shared_ptr<const OpenFile>(new OpenFile(fd, st.st_size, st.st_mtim.tv_sec));
}

OpenFile::~OpenFile() { ::close(fd_); }

Result<std::string> OpenFile::read(std::int64_t offset, std::int64_t length) const {
  std::string out(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    // pread takes an absolute offset and leaves the shared file position alone, so answers reading
    // the same OpenFile do not disturb each other.
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read: " + errnoText(errno));
    // Zero means end of file: the file shrank after opening, and the shorter result is returned.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

ServerResponse ServerResponse::text(int status, std::string_view message) {
  ServerResponse r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  return r;
}

Result<std::string> ServerResponse::readBody() const {
  if (!file) return body;
  return file->file->read(file->offset, file->length);
}

std::string httpDate(std::time_t when) {
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  // The formatted date takes 29 characters plus the terminator.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  std::string s(trimBlanks(text));
  if (s.empty()) return std::nullopt;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  char month[4] = {};
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (std::sscanf(s.c_str(), "%*3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", &day, month, &year, &hour, &minute,
                  &second, &used) == 6 && used == static_cast<int>(s.size()))
    return toTime(year, monthIndex(month), day, hour, minute, second);
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  used = 0;
  if (std::sscanf(s.c_str(), "%*[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", &day, month, &year, &hour, &minute,
                  &second, &used) == 6 && used == static_cast<int>(s.size()))
    return toTime(year < 70 ? 2000 + year : 1900 + year, monthIndex(month), day, hour, minute, second);
  // asctime: Sun Nov  6 08:49:37 1994
  used = 0;
  if (std::sscanf(s.c_str(), "%*3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", month, &day, &hour, &minute, &second, &year,
                  &used) == 6 && used == static_cast<int>(s.size()))
    return toTime(year, monthIndex(month), day, hour, minute, second);
  return std::nullopt;
}

ServerResponse serveFileContent(const ServerRequest& request, std::shared_ptr<const OpenFile> file, HttpHeaders headers) {
  std::time_t modified = file->modifiedSeconds();
  std::int64_t size = file->size();
  // With no "ETag", or one that is not a single tag, only "*" can match a tag condition.
  std::optional<EntityTag> etag = parseTag(headers.get("ETag"));
  // A zero or negative time produces no "Last-Modified".
  if (modified > 0) headers.set("Last-Modified", httpDate(modified));

  switch (evaluatePreconditions(request, etag, modified)) {
    case Precondition::Failed: return ServerResponse::text(412, "Precondition failed");
    case Precondition::NotModified: {
      ServerResponse r;
      r.status = 304;
      r.headers = std::move(headers);
      r.headers.remove("Content-Type");  // a 304 has no body to describe
      return r;
    }
    case Precondition::Proceed: break;
  }

  // Set after the preconditions, so a 304 carries no "Accept-Ranges".
  headers.set("Accept-Ranges", "bytes");
  ServerResponse r;
  r.headers = std::move(headers);
  r.file = FileBody{file, 0, size};
  // HEAD, other methods, and a lapsed "If-Range" all get the whole file with status 200.
  if (request.method != "GET" || !request.headers.has("Range") || !rangeStillApplies(request, etag, modified)) return r;

  ByteRange range;
  switch (parseRange(request.headers.get("Range"), size, range)) {
    case RangeOutcome::Ignore: return r;
    case RangeOutcome::Unsatisfiable: {
      // The 416 answer is built afresh, so the caller's headers are not sent with it.
      ServerResponse refused = ServerResponse::text(416, "Requested range not satisfiable");
      refused.headers.set("Content-Range", "bytes */" + std::to_string(size));
      return refused;
    }
    case RangeOutcome::Single: break;
  }
  r.status = 206;
  // "bytes=100-199" on 1000 bytes gives "bytes 100-199/1000" and a 100-byte body.
  r.headers.set("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.first + range.length - 1) +
                                     "/" + std::to_string(size));
  r.file = FileBody{std::move(file), range.first, range.length};
  return r;
}

}  // namespace pictavo
