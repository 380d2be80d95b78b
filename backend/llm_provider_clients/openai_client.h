#pragma once
// Client of the OpenAI chat-completions protocol, used for OpenAI itself and, with another base
// address, for OpenRouter.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backend/llm_provider_clients/llm_client.h"

namespace pictavo {

struct OpenAIMessage {
  std::string Role;
  std::string Content;
};

// Members with a zero value (0, 0.0) are left out, except "model", "messages" and "stream".
struct OpenAIRequest {
  std::string Model;
  std::vector<OpenAIMessage> Messages;
  std::int64_t MaxTokens = 0;  // "max_completion_tokens"
  double Temperature = 0;
  double TopP = 0;
  bool Stream = false;
};
void to_json(nlohmann::ordered_json& j, const OpenAIMessage& v);
void to_json(nlohmann::ordered_json& j, const OpenAIRequest& v);

// Only what the call relies on is read from an answer; providers add members freely.
struct OpenAIError {
  std::string Message;
  std::string Type;
  std::optional<FlexibleErrorCode> Code;
  // The code's text; empty when the answer carried none.
  std::string GetCode() const { return Code ? Code->String() : ""; }
};

struct OpenAIChoice {
  OpenAIMessage Message;
};

struct OpenAIResponse {
  std::vector<OpenAIChoice> Choices;
  std::optional<OpenAIError> Error;
};
void from_json(const nlohmann::json& j, OpenAIMessage& v);
void from_json(const nlohmann::json& j, OpenAIError& v);
void from_json(const nlohmann::json& j, OpenAIChoice& v);
void from_json(const nlohmann::json& j, OpenAIResponse& v);

class OpenAIClient final : public LLMClient {
 public:
  OpenAIClient(std::string apiKey, LLMHttpClient httpClient, std::string baseURL);

  // Returns the content of the first choice. `temperature` is not used: the request always
  // carries a temperature of 1, which every current model accepts.
  Result<std::string> GenerateCompletion(const CallContext& ctx, const std::string& prompt, const std::string& model,
                                         int maxTokens, double temperature) override;

  const std::string& baseURL() const { return baseURL_; }

 private:
  std::string apiKey_;
  LLMHttpClient httpClient_;
  std::string baseURL_;  // no trailing "/"
};

// Without an HTTP client of the caller's, requests go direct with a 120-second time-out.
std::shared_ptr<OpenAIClient> NewOpenAIClient(std::string apiKey, std::string baseURL,
                                              std::optional<LLMHttpClient> httpClient = std::nullopt);

}  // namespace pictavo
