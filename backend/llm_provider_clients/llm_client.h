#pragma once
// What the prompt service needs from a chat-completion provider: one finished prompt in, the
// generated text out. A client makes exactly one request per call and never retries; the deadline,
// the cancellation and the proxy all come from the caller.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/http_client.h"

namespace pictavo {

// The caller's hold on one call: stopping `cancel` aborts the request in flight, and when a
// deadline is set the answer must be in by then.
struct CallContext {
  std::stop_token cancel;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// How a client reaches its provider: the process-wide HTTP client, the time-out of one whole
// exchange, and the proxy every request goes through ("" = the system environment's, if any).
struct LLMHttpClient {
  HttpClient* http = &HttpClient::shared();
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::string proxy;
};

class LLMClient {
 public:
  virtual ~LLMClient() = default;
  // Safe to call from several workers at once: nothing is kept between calls.
  virtual Result<std::string> GenerateCompletion(const CallContext& ctx, const std::string& prompt,
                                                 const std::string& model, int maxTokens, double temperature) = 0;
};

// An error code that providers send either as a string or as a number. Reading never fails:
// a string gives its text, a number its shortest decimal form ("429", "1.5"), anything else its
// JSON text ("true").
struct FlexibleErrorCode {
  std::string Value;
  const std::string& String() const { return Value; }
};
void from_json(const nlohmann::json& j, FlexibleErrorCode& v);

// Reads an answer body into `Record`; JSON null gives an empty record, like an object without members.
template <class Record>
Result<Record> parseAnswer(const std::string& body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_null() && !j.is_object()) return errorf("cannot read %s as an answer object", j.type_name());
    return j.is_null() ? Record{} : j.get<Record>();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// The send steps both clients share: serialises `body`, posts it as JSON with `headers` within
// the call's limits, and returns the answer whatever its status. Failures carry the texts
// "failed to marshal request: ..." and "HTTP request failed: ...".
Result<HttpResponse> postJSON(const LLMHttpClient& client, const CallContext& ctx, const std::string& url,
                              std::vector<std::pair<std::string, std::string>> headers,
                              const nlohmann::ordered_json& body);

}  // namespace pictavo
