/*
 * Declares the settings interface that services depend on, so they never see the concrete store.
 * Each setting has a getter that returns a value. Most also have an Update or Set method that
 * returns a Status. ConfigManager derives from it and adds the API key, pricing, budget and
 * confirmation settings, which only it exposes. DynamicFileLoader keeps a reference to this
 * interface and asks it for the output directory on each request.
 */
#pragma once
// The settings as every service reads and changes them.
#include <string>

#include "backend/config.h"
#include "platform/error.h"

namespace pictavo {

class ConfigProvider {
 public:
  // Virtual so an implementation can be destroyed through a pointer to this interface.
  virtual ~ConfigProvider() = default;

  virtual ImageGeneratorSettings GetImageGeneratorSettings() = 0;
  virtual ImageTransformSettings GetImageTransformSettings() = 0;
  virtual std::string GetLLMBasePrompt() = 0;
  virtual std::int64_t GetLLMConcurrentReqs() = 0;
  // Settings are kept per provider and looked up by the provider's name.
  virtual LLMProviderConfig GetLLMProviderConfig(const std::string& provider) = 0;
  virtual std::string GetLLMProxyURL() = 0;
  virtual std::string GetLanguage() = 0;
  // DynamicFileLoader calls this on every request rather than caching it, so an implementation
  // must be cheap to query repeatedly.
  virtual std::string GetOutputDirectory() = 0;
  // Whether pipelines write generation details into their results.
  virtual bool GetEmbedGenerationDetails() = 0;
  virtual PromptFactorySettings GetPromptFactorySettings() = 0;
  // Whether and how long refused generation requests are waited out and retried.
  virtual RetrySettings GetRetrySettings() = 0;
  virtual std::string GetSelectedLLMProvider() = 0;
  virtual std::string GetTheme() = 0;
  virtual UISettings GetUISettings() = 0;
  virtual VideoGeneratorSettings GetVideoGeneratorSettings() = 0;
  virtual WindowSettings GetWindowSettings() = 0;
  // Only reports whether a key is present, so callers can check without reading the key itself.
  virtual bool HasLLMProviderKey(const std::string& provider) = 0;
  virtual Status SetOutputDirectory(const std::string& path) = 0;
  virtual Status UpdateImageGeneratorSettings(ImageGeneratorSettings settings) = 0;
  virtual Status UpdateImageTransformSettings(ImageTransformSettings settings) = 0;
  virtual Status UpdateLLMBasePrompt(const std::string& prompt) = 0;
  virtual Status UpdateLLMConcurrentReqs(std::int64_t reqs) = 0;
  virtual Status UpdateLLMProviderConfig(const std::string& provider, const LLMProviderConfig& config) = 0;
  virtual Status UpdateLLMProxyURL(const std::string& proxyURL) = 0;
  virtual Status UpdateLanguage(const std::string& language) = 0;
  virtual Status UpdatePromptFactorySettings(const PromptFactorySettings& settings) = 0;
  virtual Status UpdateSelectedLLMProvider(const std::string& provider) = 0;
  virtual Status UpdateTheme(const std::string& theme) = 0;
  virtual Status UpdateUISettings(const UISettings& settings) = 0;
  virtual Status UpdateVideoGeneratorSettings(VideoGeneratorSettings settings) = 0;
  virtual Status UpdateWindowSettings(WindowSettings settings) = 0;
};

}  // namespace pictavo
