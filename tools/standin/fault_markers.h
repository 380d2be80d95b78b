#pragma once
// Faults chosen per request by bracketed markers in the prompt, e.g. "a cat [status:503] [delay:2s]".
// Tests steer one request at a time this way without any set-up call; text in brackets that is not
// a marker is left alone.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pictavo::standin {

enum class ImageFormat { Png, Jpeg, Webp };

// How a chat route's rate-limit answer writes its error code.
enum class ErrorCodeForm { Number, String, Absent };

struct Size {
  int width = 0;
  int height = 0;
};

// A Retry-After header sent with a marker's status: `delay` from now, in seconds or as an HTTP date.
struct RetryAfter {
  std::chrono::seconds delay{0};
  bool asDate = false;
};

struct FaultMarkers {
  // Answering
  std::optional<int> status;                // [status:NNN]: that status, body "standin error NNN"
  std::optional<RetryAfter> retryAfter;     // [status:NNN:retry-after=S], [status:NNN:retry-after-date=S]
  std::chrono::milliseconds delay{0};       // [delay:2s] / [delay:250ms]: wait first
  bool hang = false;                        // [hang]: never answer
  bool drop = false;                        // [drop]: close the connection without an answer
  bool badJson = false;                     // [bad-json]: 200 with a body that is not JSON
  bool noResult = false;                    // [no-result]: success without "result"
  bool successFalse = false;                // [success:false]: success false, error "model refused"
  // Shape of the returned data URI
  bool bom = false;                         // [bom]: BOM in front, blanks around
  bool noComma = false;                     // [no-comma]: "data:image/png;base64" without a comma
  bool notDataUri = false;                  // [not-data-uri]: a web address instead
  // Images
  std::optional<ImageFormat> format;        // [format:png|jpeg|webp]
  std::optional<Size> size;                 // [size:WxH]
  // Videos
  bool emptyOperationId = false;            // [empty-op-id]
  std::optional<int> polls;                 // [polls:N]: status requests answered before the outcome
  bool videoError = false;                  // [video-error]: ends in "error" with translations
  bool videoErrorPlain = false;             // [video-error-plain]: ends in "error" without them
  std::optional<std::string> videoStatus;   // [video-status:X]: ends in that literal status
  // Chat completions
  std::optional<ErrorCodeForm> rateLimit;   // [rate-limit], [rate-limit:string], [rate-limit:none]: 429
  std::optional<int> htmlStatus;            // [html:NNN]: that status with an HTML page
  bool emptyContent = false;                // [empty-content]: 200 with an empty answer text
  bool blankAnswer = false;                 // [blank-answer]: 200 with an answer of white space only
  bool twoParts = false;                    // [two-parts]: Gemini: two texts; OpenAI: two choices
  bool noCandidates = false;                // [no-candidates]: 200 without candidates (or choices)
};

FaultMarkers parseFaultMarkers(std::string_view prompt);

// The prompt without its markers, blanks collapsed: the text drawn on generated images.
std::string stripFaultMarkers(std::string_view prompt);

// Applies [bom], [no-comma] and [not-data-uri] to a data URI about to be returned.
std::string shapeResult(const FaultMarkers& markers, std::string dataUri);

}  // namespace pictavo::standin
