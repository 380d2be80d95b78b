#pragma once
// Client of Google's Gemini "generateContent" protocol.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backend/llm_provider_clients/llm_client.h"

namespace pictavo {

struct GeminiPart {
  std::string Text;
};

struct GeminiContent {
  std::vector<GeminiPart> Parts;
  std::string Role;  // left out when empty
};

// Each member is left out when zero.
struct GeminiGenerationConfig {
  std::int64_t MaxOutputTokens = 0;
  double Temperature = 0;
  double TopP = 0;
  std::int64_t TopK = 0;
};

struct GeminiSafetySetting {
  std::string Category;
  std::string Threshold;
};

struct GeminiRequest {
  std::vector<GeminiContent> Contents;
  std::optional<GeminiGenerationConfig> GenerationConfig;  // left out when absent
  std::vector<GeminiSafetySetting> SafetySettings;         // left out when empty
};
void to_json(nlohmann::ordered_json& j, const GeminiPart& v);
void to_json(nlohmann::ordered_json& j, const GeminiContent& v);
void to_json(nlohmann::ordered_json& j, const GeminiGenerationConfig& v);
void to_json(nlohmann::ordered_json& j, const GeminiSafetySetting& v);
void to_json(nlohmann::ordered_json& j, const GeminiRequest& v);

// Only the candidates' texts are read from an answer; finish reasons, safety ratings, prompt
// feedback and usage are accepted and ignored.
struct GeminiCandidate {
  GeminiContent Content;
};

struct GeminiResponse {
  std::vector<GeminiCandidate> Candidates;
};
void from_json(const nlohmann::json& j, GeminiPart& v);
void from_json(const nlohmann::json& j, GeminiContent& v);
void from_json(const nlohmann::json& j, GeminiCandidate& v);
void from_json(const nlohmann::json& j, GeminiResponse& v);

class GeminiClient final : public LLMClient {
 public:
  static constexpr const char* kDefaultModel = "gemini-1.5-flash";

  GeminiClient(std::string apiKey, LLMHttpClient httpClient, std::string baseURL);

  // Returns the non-empty parts of the first candidate joined by line feeds. An empty model name
  // means kDefaultModel.
  Result<std::string> GenerateCompletion(const CallContext& ctx, const std::string& prompt, const std::string& model,
                                         int maxTokens, double temperature) override;

  const std::string& baseURL() const { return baseURL_; }

 private:
  std::string apiKey_;
  LLMHttpClient httpClient_;
  std::string baseURL_;  // no trailing "/"
};

// Without an HTTP client of the caller's, requests go direct with a 120-second time-out.
std::shared_ptr<GeminiClient> NewGeminiClient(std::string apiKey, std::string baseURL,
                                              std::optional<LLMHttpClient> httpClient = std::nullopt);

}  // namespace pictavo
