/*
 * Sends one prompt to a Gemini generateContent endpoint and returns the generated text.
 * buildRequest wraps the prompt as a single user content with generation settings and fixed safety
 * settings, the to_json overloads serialise it without zero or empty members, postJSON sends it,
 * and the from_json overloads read back only candidate texts. A client holds its key, HTTP
 * settings and base URL from construction and keeps nothing between calls.
 */
#include "backend/llm_provider_clients/gemini_client.h"

#include "platform/json.h"

namespace pictavo {
namespace {

// Each request asks for blocking at this threshold in every category listed below.
constexpr const char* kSafetyThreshold = "BLOCK_MEDIUM_AND_ABOVE";
constexpr const char* kSafetyCategories[] = {"HARM_CATEGORY_HARASSMENT", "HARM_CATEGORY_HATE_SPEECH",
                                             "HARM_CATEGORY_SEXUALLY_EXPLICIT", "HARM_CATEGORY_DANGEROUS_CONTENT"};

// Trimming lets the endpoint path be appended after exactly one "/", so "base//" and "base" give
// the same URL.
std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// TopP and TopK are 0 and so left out of the JSON; a maxTokens or temperature of 0 is also
// dropped.
GeminiRequest buildRequest(const std::string& prompt, int maxTokens, double temperature) {
  GeminiRequest request;
  request.Contents = {GeminiContent{{GeminiPart{prompt}}, "user"}};
  request.GenerationConfig = GeminiGenerationConfig{maxTokens, temperature, 0, 0};
  for (const char* category : kSafetyCategories) request.SafetySettings.push_back({category, kSafetyThreshold});
  return request;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const GeminiPart& v) { j = {{"text", v.Text}}; }

void to_json(nlohmann::ordered_json& j, const GeminiContent& v) {
  j = {{"parts", v.Parts}};
  setIfNotEmpty(j, "role", v.Role);
}

// Zero means unset here, so an explicit temperature of 0 cannot be sent.
void to_json(nlohmann::ordered_json& j, const GeminiGenerationConfig& v) {
  j = nlohmann::ordered_json::object();
  if (v.MaxOutputTokens != 0) j["maxOutputTokens"] = v.MaxOutputTokens;
  if (v.Temperature != 0) j["temperature"] = v.Temperature;
  if (v.TopP != 0) j["topP"] = v.TopP;
  if (v.TopK != 0) j["topK"] = v.TopK;
}

void to_json(nlohmann::ordered_json& j, const GeminiSafetySetting& v) {
  j = {{"category", v.Category}, {"threshold", v.Threshold}};
}

void to_json(nlohmann::ordered_json& j, const GeminiRequest& v) {
  j = {{"contents", v.Contents}};
  if (v.GenerationConfig) j["generationConfig"] = *v.GenerationConfig;
  if (!v.SafetySettings.empty()) j["safetySettings"] = v.SafetySettings;
}

void from_json(const nlohmann::json& j, GeminiPart& v) {
  // Starting from an empty record means nothing from an earlier value of v survives the read.
  v = {};
  readMember(j, "text", v.Text);
}

void from_json(const nlohmann::json& j, GeminiContent& v) {
  v = {};
  readMember(j, "parts", v.Parts);
  readMember(j, "role", v.Role);
}

void from_json(const nlohmann::json& j, GeminiCandidate& v) {
  v = {};
  readMember(j, "content", v.Content);
}

void from_json(const nlohmann::json& j, GeminiResponse& v) {
  v = {};
  readMember(j, "candidates", v.Candidates);
}

GeminiClient::GeminiClient(std::string apiKey, LLMHttpClient httpClient, std::string baseURL)
    : apiKey_(std::move(apiKey)), httpClient_(std::move(httpClient)), baseURL_(trimTrailingSlashes(std::move(baseURL))) {}

std::shared_ptr<GeminiClient> NewGeminiClient(std::string apiKey, std::string baseURL,
                                              std::optional<LLMHttpClient> httpClient) {
  // Without a caller's client, the default LLMHttpClient is used: the shared HTTP client, a
  // 120-second time-out and no proxy of its own.
  return std::make_shared<GeminiClient>(std::move(apiKey), httpClient.value_or(LLMHttpClient{}), std::move(baseURL));
}

Result<std::string> GeminiClient::GenerateCompletion(const CallContext& ctx, const std::string& prompt,
                                                     const std::string& model, int maxTokens, double temperature) {
  // The model name comes from the settings; escaped, it stays one path segment whatever it holds.
  std::string url = format("%s/models/%s:generateContent", baseURL_, escapePathSegment(model.empty() ? kDefaultModel : model));
  PICTAVO_TRY_ASSIGN(HttpResponse response,
                     postJSON(httpClient_, ctx, url, {{"Content-Type", "application/json"}, {"x-goog-api-key", apiKey_}},
                              nlohmann::ordered_json(buildRequest(prompt, maxTokens, temperature))));

  // A non-200 answer is reported with its status and raw body before any parsing.
  if (response.status != 200) return errorf("API returned status %d: %s", response.status, response.body);
  auto parsed = parseAnswer<GeminiResponse>(response.body);
  if (!parsed) return errorf("failed to parse response: %w", parsed.error());
  // A prompt blocked by the safety settings also comes back without candidates.
  if (parsed->Candidates.empty()) return fail("no candidates in response");

  std::string text;
  // Only the first candidate is read, and empty parts are skipped: parts "a", "" and "b" give
  // "a\nb".
  for (const auto& part : parsed->Candidates.front().Content.Parts) {
    if (part.Text.empty()) continue;
    if (!text.empty()) text += '\n';
    text += part.Text;
  }
  // A candidate whose parts are all empty fails here rather than returning an empty text.
  if (text.empty()) return fail("empty response content");
  return text;
}

}  // namespace pictavo
