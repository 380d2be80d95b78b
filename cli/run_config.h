/*
 * Wraps the user's ConfigManager by reference. Each read is forwarded to it, except that the three
 * per-kind settings reads and the output folder take the command's values when those are given.
 * Each write is forwarded unchanged, so writes land in the user's own settings.
 */
#pragma once
// The settings as a batch command's services read them: the user's settings, with the command's
// output folder and concurrency in place of theirs. Nothing of the command is written to the file.
#include <cstdint>
#include <optional>
#include <string>

#include "backend/config_manager.h"

namespace pictavo::cli {

// The batch services are given this object wherever they expect a ConfigProvider, so they read the
// command's overrides without knowing about them.
class RunConfig final : public ConfigProvider {
 public:
  // An empty optional keeps the user's stored value. In run.cpp the concurrency is always filled
  // in beforehand: either the --concurrency option or the stored value clamped to 1..10.
  RunConfig(ConfigManager& settings, std::optional<std::string> outputDirectory,
            std::optional<std::int64_t> concurrency)
      : settings_(settings), outputDirectory_(std::move(outputDirectory)), concurrency_(concurrency) {}

  // Each call takes a fresh copy from the file's settings and replaces only Concurrent. For
  // example, with a stored Concurrent of 4 and --concurrency 2, the services see 2 while the file
  // keeps 4.
  ImageGeneratorSettings GetImageGeneratorSettings() override {
    auto s = settings_.GetImageGeneratorSettings();
    if (concurrency_) s.Concurrent = *concurrency_;
    return s;
  }
  ImageTransformSettings GetImageTransformSettings() override {
    auto s = settings_.GetImageTransformSettings();
    if (concurrency_) s.Concurrent = *concurrency_;
    return s;
  }
  VideoGeneratorSettings GetVideoGeneratorSettings() override {
    auto s = settings_.GetVideoGeneratorSettings();
    if (concurrency_) s.Concurrent = *concurrency_;
    return s;
  }
  // Once an output folder is given it always wins, even after SetOutputDirectory below has written
  // a new folder to the settings.
  std::string GetOutputDirectory() override { return outputDirectory_ ? *outputDirectory_ : settings_.GetOutputDirectory(); }

  // These getters have no command-line override and pass the user's settings through as they are.
  std::string GetLLMBasePrompt() override { return settings_.GetLLMBasePrompt(); }
  std::int64_t GetLLMConcurrentReqs() override { return settings_.GetLLMConcurrentReqs(); }
  LLMProviderConfig GetLLMProviderConfig(const std::string& provider) override {
    return settings_.GetLLMProviderConfig(provider);
  }
  std::string GetLLMProxyURL() override { return settings_.GetLLMProxyURL(); }
  std::string GetLanguage() override { return settings_.GetLanguage(); }
  bool GetEmbedGenerationDetails() override { return settings_.GetEmbedGenerationDetails(); }
  PromptFactorySettings GetPromptFactorySettings() override { return settings_.GetPromptFactorySettings(); }
  RetrySettings GetRetrySettings() override { return settings_.GetRetrySettings(); }
  std::string GetSelectedLLMProvider() override { return settings_.GetSelectedLLMProvider(); }
  std::string GetTheme() override { return settings_.GetTheme(); }
  UISettings GetUISettings() override { return settings_.GetUISettings(); }
  WindowSettings GetWindowSettings() override { return settings_.GetWindowSettings(); }
  bool HasLLMProviderKey(const std::string& provider) override { return settings_.HasLLMProviderKey(provider); }

  // Changes are the user's own settings and go to the file as they would from the page.
  Status SetOutputDirectory(const std::string& path) override { return settings_.SetOutputDirectory(path); }
  Status UpdateImageGeneratorSettings(ImageGeneratorSettings s) override {
    return settings_.UpdateImageGeneratorSettings(std::move(s));
  }
  Status UpdateImageTransformSettings(ImageTransformSettings s) override {
    return settings_.UpdateImageTransformSettings(std::move(s));
  }
  Status UpdateLLMBasePrompt(const std::string& prompt) override { return settings_.UpdateLLMBasePrompt(prompt); }
  Status UpdateLLMConcurrentReqs(std::int64_t reqs) override { return settings_.UpdateLLMConcurrentReqs(reqs); }
  Status UpdateLLMProviderConfig(const std::string& provider, const LLMProviderConfig& config) override {
    return settings_.UpdateLLMProviderConfig(provider, config);
  }
  Status UpdateLLMProxyURL(const std::string& proxyURL) override { return settings_.UpdateLLMProxyURL(proxyURL); }
  Status UpdateLanguage(const std::string& language) override { return settings_.UpdateLanguage(language); }
  Status UpdatePromptFactorySettings(const PromptFactorySettings& s) override {
    return settings_.UpdatePromptFactorySettings(s);
  }
  Status UpdateSelectedLLMProvider(const std::string& provider) override {
    return settings_.UpdateSelectedLLMProvider(provider);
  }
  Status UpdateTheme(const std::string& theme) override { return settings_.UpdateTheme(theme); }
  Status UpdateUISettings(const UISettings& s) override { return settings_.UpdateUISettings(s); }
  Status UpdateVideoGeneratorSettings(VideoGeneratorSettings s) override {
    return settings_.UpdateVideoGeneratorSettings(std::move(s));
  }
  Status UpdateWindowSettings(WindowSettings s) override { return settings_.UpdateWindowSettings(std::move(s)); }

 private:
  // A reference member, so the ConfigManager must outlive this object; run.cpp keeps both in the
  // same frame. It also makes RunConfig non-assignable.
  ConfigManager& settings_;
  std::optional<std::string> outputDirectory_;
  // Applied only to the Concurrent field of the three generator settings.
  std::optional<std::int64_t> concurrency_;
};

}  // namespace pictavo::cli
