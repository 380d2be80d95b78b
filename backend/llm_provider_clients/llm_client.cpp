#include "backend/llm_provider_clients/llm_client.h"

#include <algorithm>
#include <charconv>

namespace pictavo {
namespace {

// Go's 'f' format with the shortest precision: enough digits to read back the same number, and
// never an exponent, so a code like 1e3 reads "1000".
std::string shortestDecimal(double value) {
  char buffer[400];  // a double in fixed notation needs at most 309 integer digits plus its fraction
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return nlohmann::json(value).dump();
  return std::string(buffer, end);
}

// The time one exchange may take: the client's own time-out, shortened to what is left of the
// caller's deadline. Nothing when the deadline has already passed.
std::optional<std::chrono::milliseconds> exchangeTimeout(const LLMHttpClient& client, const CallContext& ctx) {
  if (!ctx.deadline) return client.timeout;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return client.timeout.count() > 0 ? std::min(client.timeout, left) : left;
}

}  // namespace

void from_json(const nlohmann::json& j, FlexibleErrorCode& v) {
  if (j.is_string()) {
    v.Value = j.get<std::string>();
  } else if (j.is_number_integer() || j.is_number_unsigned()) {
    v.Value = j.dump();
  } else if (j.is_number_float()) {
    v.Value = shortestDecimal(j.get<double>());
  } else {
    v.Value = j.dump();
  }
}

Result<HttpResponse> postJSON(const LLMHttpClient& client, const CallContext& ctx, const std::string& url,
                              std::vector<std::pair<std::string, std::string>> headers,
                              const nlohmann::ordered_json& body) {
  HttpRequest request;
  try {
    // Text that is not valid UTF-8 (a story pasted from a Latin-1 file) is sent with the
    // replacement character rather than refused.
    request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return errorf("failed to marshal request: %w", e.what());
  }
  auto timeout = exchangeTimeout(client, ctx);
  if (!timeout) return fail("HTTP request failed: timeout: the time limit passed before the request was sent");
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.timeout = *timeout;
  request.proxy = client.proxy;
  request.cancel = ctx.cancel;
  auto response = client.http->send(request);
  if (!response) return errorf("HTTP request failed: %w", response.error());
  return std::move(*response);
}

}  // namespace pictavo
