/*
 * Sends one prompt as a single non-streaming user message to an OpenAI-style chat completions
 * endpoint and returns the first choice's content. The caller's temperature is ignored; each
 * request carries kFixedTemperature. The answer is parsed whatever its status, so an "error"
 * member the provider sends is reported before the status is checked. A client holds its key, HTTP
 * settings and base URL from construction.
 */
#include "backend/llm_provider_clients/openai_client.h"

#include "platform/json.h"

namespace pictavo {
namespace {

// The sampling temperature every request carries, whatever the caller asks for.
constexpr double kFixedTemperature = 1;

// Trimming lets "/chat/completions" be appended after exactly one "/".
std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const OpenAIMessage& v) { j = {{"role", v.Role}, {"content", v.Content}}; }

// Model, messages and stream are always written; max_completion_tokens, temperature and top_p only
// when non-zero.
void to_json(nlohmann::ordered_json& j, const OpenAIRequest& v) {
  j = nlohmann::ordered_json::object();
  j["model"] = v.Model;
  j["messages"] = v.Messages;
  if (v.MaxTokens != 0) j["max_completion_tokens"] = v.MaxTokens;
  if (v.Temperature != 0) j["temperature"] = v.Temperature;
  if (v.TopP != 0) j["top_p"] = v.TopP;
  j["stream"] = v.Stream;
}

void from_json(const nlohmann::json& j, OpenAIMessage& v) {
  v = {};
  readMember(j, "role", v.Role);
  readMember(j, "content", v.Content);
}

void from_json(const nlohmann::json& j, OpenAIError& v) {
  v = {};
  // Some compatible providers and gateways send the error as a bare text: it is the message.
  if (j.is_string()) {
    v.Message = j.get<std::string>();
    return;
  }
  // An object error reads message, type and code; the code may arrive as text or as a number.
  readMember(j, "message", v.Message);
  readMember(j, "type", v.Type);
  readMember(j, "code", v.Code);
}

void from_json(const nlohmann::json& j, OpenAIChoice& v) {
  v = {};
  readMember(j, "message", v.Message);
}

void from_json(const nlohmann::json& j, OpenAIResponse& v) {
  v = {};
  readMember(j, "choices", v.Choices);
  readMember(j, "error", v.Error);
}

OpenAIClient::OpenAIClient(std::string apiKey, LLMHttpClient httpClient, std::string baseURL)
    : apiKey_(std::move(apiKey)), httpClient_(std::move(httpClient)), baseURL_(trimTrailingSlashes(std::move(baseURL))) {}

std::shared_ptr<OpenAIClient> NewOpenAIClient(std::string apiKey, std::string baseURL,
                                              std::optional<LLMHttpClient> httpClient) {
  // Without a caller's client, the default LLMHttpClient is used: the shared HTTP client, a
  // 120-second time-out and no proxy of its own.
  return std::make_shared<OpenAIClient>(std::move(apiKey), httpClient.value_or(LLMHttpClient{}), std::move(baseURL));
}

Result<std::string> OpenAIClient::GenerateCompletion(const CallContext& ctx, const std::string& prompt,
                                                     const std::string& model, int maxTokens, double /*temperature*/) {
  OpenAIRequest request;
  request.Model = model;
  // The whole prompt goes as one user message, with no system message.
  request.Messages = {{"user", prompt}};
  request.MaxTokens = maxTokens;
  // The caller's temperature is unused; this constant is always sent and, being non-zero, always
  // written.
  request.Temperature = kFixedTemperature;
  request.Stream = false;

  PICTAVO_TRY_ASSIGN(HttpResponse response,
                     postJSON(httpClient_, ctx, baseURL_ + "/chat/completions",
                              {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey_}},
                              nlohmann::ordered_json(request)));

  // Read whatever the status: providers explain a refusal in the "error" member. A gateway's
  // HTML page therefore ends here, as a parse failure.
  auto parsed = parseAnswer<OpenAIResponse>(response.body);
  if (!parsed) return errorf("failed to parse response: %w", parsed.error());
  const OpenAIResponse& answer = *parsed;
  // An error member wins over the status; its code is shown in brackets only when non-empty.
  if (answer.Error) {
    if (std::string code = answer.Error->GetCode(); !code.empty())
      return errorf("API error [%s]: %s", code, answer.Error->Message);
    return errorf("API error: %s", answer.Error->Message);
  }
  // A non-200 answer without an error member is reported with its status and raw body.
  if (response.status != 200) return errorf("API returned status %d: %s", response.status, response.body);
  // Only the first choice is read; an empty list or empty content is an error rather than an empty
  // text.
  if (answer.Choices.empty()) return fail("no choices in response");
  const std::string& content = answer.Choices.front().Message.Content;
  if (content.empty()) return fail("empty response content");
  return content;
}

}  // namespace pictavo
