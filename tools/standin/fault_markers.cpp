/*
 * Reads bracketed markers out of a prompt into a FaultMarkers record, and removes them to give the
 * text drawn on images. scan walks the prompt bracket by bracket and hands each bracket's inside
 * to apply, which sets the matching field. parseFaultMarkers keeps those fields, while
 * stripFaultMarkers keeps only the text that was not a marker. A later marker of the same kind
 * overwrites an earlier one. A malformed or out-of-range value leaves that bracket as plain text
 * and the record unchanged. shapeResult then bends a finished data URI as [bom], [no-comma] and
 * [not-data-uri] ask.
 */
#include "tools/standin/fault_markers.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace pictavo::standin {
namespace {

constexpr int kMaxSide = 8192;
constexpr long long kMaxRetryAfterSeconds = 86400;

// The whole text must be a number: "12" gives 12, while "12x", "" or " 12" give nullopt.
// from_chars accepts a leading minus, so each caller checks its own lower bound.
std::optional<long long> parseNumber(std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "ms" is tested first because it also ends in "s". "250ms" gives 250 ms and "2s" gives 2000 ms,
// while "2" or "-1s" give nullopt.
std::optional<std::chrono::milliseconds> parseDelay(std::string_view text) {
  if (text.ends_with("ms")) {
    if (auto n = parseNumber(text.substr(0, text.size() - 2)); n && *n >= 0) return std::chrono::milliseconds(*n);
  } else if (text.ends_with("s")) {
    if (auto n = parseNumber(text.substr(0, text.size() - 1)); n && *n >= 0) return std::chrono::seconds(*n);
  }
  return std::nullopt;
}

// Callers lowercase first, so "640X480" works like "640x480". A zero or negative side, or one
// above 8192, rejects the size.
std::optional<Size> parseSize(std::string_view text) {
  auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = parseNumber(text.substr(0, x));
  auto h = parseNumber(text.substr(x + 1));
  if (!w || !h || *w < 1 || *h < 1 || *w > kMaxSide || *h > kMaxSide) return std::nullopt;
  return Size{static_cast<int>(*w), static_cast<int>(*h)};
}

// "retry-after=S" or "retry-after-date=S", S whole seconds from 0 to a day.
std::optional<RetryAfter> parseRetryAfter(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string form = lower(text.substr(0, eq));
  if (form != "retry-after" && form != "retry-after-date") return std::nullopt;
  auto seconds = parseNumber(text.substr(eq + 1));
  if (!seconds || *seconds < 0 || *seconds > kMaxRetryAfterSeconds) return std::nullopt;
  return RetryAfter{std::chrono::seconds(*seconds), form == "retry-after-date"};
}

// Applies one bracketed marker; false when the text is not a marker.
bool apply(std::string_view body, FaultMarkers& m) {
  const auto colon = body.find(':');
  // With no colon, substr(0, npos) takes the whole body, so "[HANG]" gives the name "hang". Names
  // are case-insensitive, but video-status keeps its value as written.
  const std::string name = lower(body.substr(0, colon));
  const std::string_view value = colon == std::string_view::npos ? std::string_view() : body.substr(colon + 1);
  const bool bare = colon == std::string_view::npos;

  if (bare) {
    static constexpr std::pair<std::string_view, bool FaultMarkers::*> kFlags[] = {
        {"hang", &FaultMarkers::hang},
        {"drop", &FaultMarkers::drop},
        {"bad-json", &FaultMarkers::badJson},
        {"no-result", &FaultMarkers::noResult},
        {"bom", &FaultMarkers::bom},
        {"no-comma", &FaultMarkers::noComma},
        {"not-data-uri", &FaultMarkers::notDataUri},
        {"empty-op-id", &FaultMarkers::emptyOperationId},
        {"video-error", &FaultMarkers::videoError},
        {"video-error-plain", &FaultMarkers::videoErrorPlain},
        {"empty-content", &FaultMarkers::emptyContent},
        {"blank-answer", &FaultMarkers::blankAnswer},
        {"two-parts", &FaultMarkers::twoParts},
        {"no-candidates", &FaultMarkers::noCandidates},
    };
    // A bare [rate-limit] means the numeric form, the same as [rate-limit:number].
    if (name == "rate-limit") {
      m.rateLimit = ErrorCodeForm::Number;
      return true;
    }
    for (const auto& [flag, member] : kFlags) {
      if (name == flag) {
        // The pointer to member sets whichever field the table row names, so a new flag needs one
        // row and one field.
        m.*member = true;
        return true;
      }
    }
    return false;
  }
  if (name == "status") {
    // "status:429:retry-after=30" splits at its second colon: 429 is the status and
    // "retry-after=30" goes to parseRetryAfter. A bad suffix rejects the whole marker, status
    // included.
    const auto extra = value.find(':');
    auto n = parseNumber(value.substr(0, extra));
    if (!n || *n < 100 || *n > 599) return false;
    std::optional<RetryAfter> retryAfter;
    if (extra != std::string_view::npos) {
      retryAfter = parseRetryAfter(value.substr(extra + 1));
      if (!retryAfter) return false;
    }
    m.status = static_cast<int>(*n);
    m.retryAfter = retryAfter;  // follows the status it came with, also when a later marker replaces it
    return true;
  }
  if (name == "delay") {
    auto d = parseDelay(lower(value));
    if (!d) return false;
    m.delay = *d;
    return true;
  }
  if (name == "success") {
    if (lower(value) != "false") return false;
    m.successFalse = true;
    return true;
  }
  if (name == "format") {
    const std::string f = lower(value);
    if (f == "png") m.format = ImageFormat::Png;
    else if (f == "jpeg" || f == "jpg") m.format = ImageFormat::Jpeg;
    else if (f == "webp") m.format = ImageFormat::Webp;
    else return false;
    return true;
  }
  if (name == "size") {
    auto s = parseSize(lower(value));
    if (!s) return false;
    m.size = s;
    return true;
  }
  if (name == "polls") {
    auto n = parseNumber(value);
    // N above 100000 or below 0 rejects the marker.
    if (!n || *n < 0 || *n > 100000) return false;
    m.polls = static_cast<int>(*n);
    return true;
  }
  if (name == "rate-limit") {
    const std::string form = lower(value);
    if (form == "number") m.rateLimit = ErrorCodeForm::Number;
    else if (form == "string") m.rateLimit = ErrorCodeForm::String;
    else if (form == "none") m.rateLimit = ErrorCodeForm::Absent;
    else return false;
    return true;
  }
  if (name == "html") {
    auto n = parseNumber(value);
    if (!n || *n < 100 || *n > 599) return false;
    m.htmlStatus = static_cast<int>(*n);
    return true;
  }
  if (name == "video-status") {
    if (value.empty()) return false;
    m.videoStatus = std::string(value);
    return true;
  }
  return false;
}

// Walks `prompt`, applying each bracketed marker to `markers` and calling `onPart` for every piece,
// plain text and brackets alike, with whether the piece was a marker.
template <class F>
void scan(std::string_view prompt, FaultMarkers& markers, F onPart) {
  std::size_t pos = 0;
  // Trace: "a [hang] b" gives the parts "a ", "[hang]" (a marker) and " b". For "[a [hang]" the
  // first '[' pairs with the only ']', so the inside "a [hang" is no marker and the whole bracket
  // stays text. A '[' with no later ']' ends the loop, and the rest passes as plain text.
  while (pos < prompt.size()) {
    const auto open = prompt.find('[', pos);
    if (open == std::string_view::npos) break;
    const auto close = prompt.find(']', open + 1);
    if (close == std::string_view::npos) break;
    onPart(prompt.substr(pos, open - pos), false);
    const auto part = prompt.substr(open, close - open + 1);
    onPart(part, apply(prompt.substr(open + 1, close - open - 1), markers));
    pos = close + 1;
  }
  onPart(prompt.substr(std::min(pos, prompt.size())), false);
}

}  // namespace

FaultMarkers parseFaultMarkers(std::string_view prompt) {
  FaultMarkers markers;
  // The callback does nothing because only the fields set by apply matter here.
  scan(prompt, markers, [](std::string_view, bool) {});
  return markers;
}

std::string stripFaultMarkers(std::string_view prompt) {
  // The marker fields written into scratch are thrown away; scan needs a record only to decide
  // which brackets are markers.
  FaultMarkers scratch;
  std::string kept;
  scan(prompt, scratch, [&](std::string_view part, bool isMarker) {
    if (!isMarker) kept.append(part);
  });
  std::string out;
  bool blank = false;
  // Leading and trailing blanks are dropped and inner runs become one space: " a [hang]  b " keeps
  // " a   b " and gives "a b".
  for (unsigned char c : kept) {
    if (std::isspace(c)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string shapeResult(const FaultMarkers& markers, std::string dataUri) {
  // [not-data-uri] wins over [no-comma] and [bom]; the result is a fixed address padded with 150
  // 'x'.
  if (markers.notDataUri) return "https://example.invalid/" + std::string(150, 'x');
  if (markers.noComma) {
    // "data:image/png;base64,AAAA" becomes "data:image/png;base64". Because this runs before the
    // BOM step, both markers can combine.
    if (auto comma = dataUri.find(','); comma != std::string::npos) dataUri.resize(comma);
  }
  // Two spaces and the BOM bytes go in front, and a space and a newline go behind.
  if (markers.bom) return "  \xEF\xBB\xBF" + dataUri + " \n";
  return dataUri;
}

}  // namespace pictavo::standin
