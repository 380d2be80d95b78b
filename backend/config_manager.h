#pragma once
// The settings holder: one Config in memory, persisted whole as "pictavo.config" after every change.
#include <memory>
#include <mutex>
#include <string>

#include "backend/config_provider.h"

namespace pictavo {

class ConfigManager final : public ConfigProvider {
 public:
  // Finds the settings file (working directory first, then the user's configuration folder
  // under "Pictavo") and loads it, repairing what it reads.
  static Result<std::unique_ptr<ConfigManager>> New();
  // Loads the given file; used by New and by tests.
  static Result<std::unique_ptr<ConfigManager>> NewAt(const std::string& configPath);

  std::string GetAPIKey();
  Status UpdateAPIKey(const std::string& key);
  bool HasAPIKey();
  std::string GetDefaultLLMBasePrompt();

  ImageGeneratorSettings GetImageGeneratorSettings() override;
  ImageTransformSettings GetImageTransformSettings() override;
  std::string GetLLMBasePrompt() override;
  std::int64_t GetLLMConcurrentReqs() override;
  LLMProviderConfig GetLLMProviderConfig(const std::string& provider) override;
  std::string GetLLMProxyURL() override;
  std::string GetLanguage() override;
  std::string GetOutputDirectory() override;
  bool GetEmbedGenerationDetails() override;
  Status UpdateEmbedGenerationDetails(bool embed);
  RetrySettings GetRetrySettings() override;
  Status UpdateRetrySettings(RetrySettings settings);
  // Prices, caps, the confirmation threshold and prompt expansion; each repaired as it is loaded.
  Prices GetPricing();
  Status UpdatePricing(Prices prices);
  BudgetSettings GetBudget();
  Status UpdateBudget(BudgetSettings budget);
  ConfirmSettings GetConfirmSettings();
  Status UpdateConfirmSettings(ConfirmSettings confirm);
  bool GetPromptExpansion();
  Status UpdatePromptExpansion(bool expand);
  PromptFactorySettings GetPromptFactorySettings() override;
  std::string GetSelectedLLMProvider() override;
  std::string GetTheme() override;
  UISettings GetUISettings() override;
  VideoGeneratorSettings GetVideoGeneratorSettings() override;
  WindowSettings GetWindowSettings() override;
  bool HasLLMProviderKey(const std::string& provider) override;
  Status SetOutputDirectory(const std::string& path) override;
  Status UpdateImageGeneratorSettings(ImageGeneratorSettings settings) override;
  Status UpdateImageTransformSettings(ImageTransformSettings settings) override;
  Status UpdateLLMBasePrompt(const std::string& prompt) override;
  Status UpdateLLMConcurrentReqs(std::int64_t reqs) override;
  Status UpdateLLMProviderConfig(const std::string& provider, const LLMProviderConfig& config) override;
  Status UpdateLLMProxyURL(const std::string& proxyURL) override;
  Status UpdateLanguage(const std::string& language) override;
  Status UpdatePromptFactorySettings(const PromptFactorySettings& settings) override;
  Status UpdateSelectedLLMProvider(const std::string& provider) override;
  Status UpdateTheme(const std::string& theme) override;
  Status UpdateUISettings(const UISettings& settings) override;
  Status UpdateVideoGeneratorSettings(VideoGeneratorSettings settings) override;
  Status UpdateWindowSettings(WindowSettings settings) override;

  const std::string& configPath() const { return configPath_; }

 private:
  explicit ConfigManager(std::string configPath) : configPath_(std::move(configPath)) {}

  Status loadConfig();
  Status saveConfig();  // callers hold mutex_
  void repair(Config& c);
  Status updateThemeLocked(const std::string& theme);
  Status updateLanguageLocked(const std::string& language);

  std::mutex mutex_;
  Config config_;
  std::string configPath_;
};

// Where "pictavo.config" lives: the working directory when it holds one, else the user's
// configuration folder under "Pictavo".
Result<std::string> findConfigPath();
// ~/Pictures/Pictavo, or "output" beside the settings file when there is no home folder.
std::string defaultOutputDirectory(const std::string& configPath);
// True when the path (after "~/" expansion, made absolute) is an existing directory.
bool directoryExists(const std::string& path);
// Expands "~/", makes the path absolute, creates it when missing and proves it writable.
Result<std::string> validateAndEnsureDirectory(const std::string& path);

}  // namespace pictavo
