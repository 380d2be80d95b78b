#pragma once
// The settings records, their defaults, and their JSON (page) and YAML (file) forms.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "backend/pricing.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/yaml.h"

namespace pictavo {

struct LLMProviderConfig {
  std::string APIKey;
  std::string Model;
  bool operator==(const LLMProviderConfig&) const = default;
};

struct PromptFactorySettings {
  std::string SelectedProvider;
  std::string ProxyURL;
  std::string BasePrompt;
  std::int64_t ConcurrentReqs = 0;
  std::map<std::string, LLMProviderConfig> Providers;
  bool operator==(const PromptFactorySettings&) const = default;
};

struct ImageGeneratorSettings {
  std::int64_t ResizeHeight = 0;
  std::string AspectRatio;
  std::int64_t BatchSize = 0;
  std::int64_t Concurrent = 0;
  bool ImgResizeEnabled = false;
  bool AspectRatioCorrectionEnabled = false;
  std::int64_t Seed = 0;
  bool SeedLocked = false;
  bool operator==(const ImageGeneratorSettings&) const = default;
};

struct ImageTransformSettings {
  std::int64_t ResizeHeight = 0;
  std::int64_t BatchSize = 0;
  std::int64_t Concurrent = 0;
  bool ImgResizeEnabled = false;
  bool AspectRatioCorrectionEnabled = false;
  std::int64_t Seed = 0;
  bool SeedLocked = false;
  bool operator==(const ImageTransformSettings&) const = default;
};

struct VideoGeneratorSettings {
  std::int64_t BatchSize = 0;
  std::int64_t Concurrent = 0;
  std::int64_t Seed = 0;
  bool SeedLocked = false;
  bool operator==(const VideoGeneratorSettings&) const = default;
};

struct UISettings {
  std::string Theme;
  std::string Language;
  bool operator==(const UISettings&) const = default;
};

struct WindowSettings {
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  bool Maximized = false;
  bool operator==(const WindowSettings&) const = default;
};

// Waiting and retrying generation requests the service refused for a while (rate limits, passing
// server errors). Off unless chosen; unlike the other records it starts at its defaults, so a file
// without it loads as if it held them.
struct RetrySettings {
  bool Enabled = false;
  std::int64_t MaxAttempts = 5;      // 1..20
  std::int64_t MaxWaitSeconds = 300; // 1..3600
  bool operator==(const RetrySettings&) const = default;
};

inline constexpr std::int64_t kMinRetryAttempts = 1;
inline constexpr std::int64_t kMaxRetryAttempts = 20;
inline constexpr std::int64_t kMinRetryWaitSeconds = 1;
inline constexpr std::int64_t kMaxRetryWaitSeconds = 3600;

// Caps on what runs may send, counted per request sent (retries and resumes too); none by default.
// Money in micros (see pricing.h), counted at the prices set.
struct BudgetSettings {
  std::optional<std::int64_t> PerJobGenerations, PerDayGenerations;  // at least 1
  std::optional<std::int64_t> PerJobMoney, PerDayMoney;              // at least 0
  bool operator==(const BudgetSettings&) const = default;
};

// Above these a run asks before it starts (the page, and the command line on a terminal).
struct ConfirmSettings {
  std::int64_t AboveGenerations = 200;      // 0: never by count
  std::optional<std::int64_t> AboveMoney;  // micros
  bool operator==(const ConfirmSettings&) const = default;
};
inline constexpr std::int64_t kDefaultConfirmAboveGenerations = 200;

// Every field starts at its zero value (the retry and confirmation records at their defaults);
// defaultConfig() gives the defaults.
struct Config {
  std::string APIKey;
  PromptFactorySettings PromptFactory;
  ImageGeneratorSettings ImageGenerator;
  ImageTransformSettings ImageTransform;
  VideoGeneratorSettings VideoGenerator;
  UISettings UI;
  WindowSettings Window;
  std::string OutputDirectory;
  // Whether results carry what made them (prompt, provider, seed, ...) inside the file.
  bool EmbedGenerationDetails = false;
  RetrySettings Retry;
  Prices Pricing;
  BudgetSettings Budget;
  ConfirmSettings Confirm;
  // Whether prompts are expanded ({a|b} groups, __name__ wildcards) before they are sent.
  bool PromptExpansion = false;
  bool operator==(const Config&) const = default;
};

inline constexpr std::int64_t kMaxSeed = 2147483647;

extern const std::string kDefaultBasePrompt;
// The provider catalogue: provider name to its default model, every key empty.
const std::map<std::string, LLMProviderConfig>& defaultProviderCatalogue();
// A fresh copy of the default record (empty output directory).
Config defaultConfig();

// File form.
YamlValue::Map toYaml(const Config& config);
Result<Config> configFromYaml(const YAML::Node& root);

// Page form (lower-camel keys).
void to_json(nlohmann::json& j, const LLMProviderConfig& v);
void from_json(const nlohmann::json& j, LLMProviderConfig& v);
void to_json(nlohmann::json& j, const PromptFactorySettings& v);
void from_json(const nlohmann::json& j, PromptFactorySettings& v);
void to_json(nlohmann::json& j, const ImageGeneratorSettings& v);
void from_json(const nlohmann::json& j, ImageGeneratorSettings& v);
void to_json(nlohmann::json& j, const ImageTransformSettings& v);
void from_json(const nlohmann::json& j, ImageTransformSettings& v);
void to_json(nlohmann::json& j, const VideoGeneratorSettings& v);
void from_json(const nlohmann::json& j, VideoGeneratorSettings& v);
void to_json(nlohmann::json& j, const UISettings& v);
void from_json(const nlohmann::json& j, UISettings& v);
void to_json(nlohmann::json& j, const WindowSettings& v);
void from_json(const nlohmann::json& j, WindowSettings& v);
// The retry record keeps the file's snake_case keys in the page form too.
void to_json(nlohmann::json& j, const RetrySettings& v);
void from_json(const nlohmann::json& j, RetrySettings& v);
// Prices, caps and the confirmation keep the file's snake_case keys in the page form; money is
// decimal text ("0.04"), absent values null.
void to_json(nlohmann::json& j, const Prices& v);
void from_json(const nlohmann::json& j, Prices& v);
void to_json(nlohmann::json& j, const BudgetSettings& v);
void from_json(const nlohmann::json& j, BudgetSettings& v);
void to_json(nlohmann::json& j, const ConfirmSettings& v);
void from_json(const nlohmann::json& j, ConfirmSettings& v);
void to_json(nlohmann::json& j, const Config& v);
void from_json(const nlohmann::json& j, Config& v);

// Log forms (%+v).
FormatRecord formatRecord(const WindowSettings& v);

}  // namespace pictavo
