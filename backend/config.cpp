/*
 * Converts the application's settings between three forms: built-in defaults, the YAML settings
 * file and the JSON the page exchanges. toYaml writes every section in a fixed key order, and
 * configFromYaml reads it back through YamlFields, which checks each nested section is a map and
 * names failing keys by their dotted path. Money is held as an integer `micros`, written out as
 * decimal text by moneyDecimalText and read back by parseMoney. A file price that does not parse
 * is dropped with a log line, while a page price that does not parse throws and refuses the whole
 * value. The first other error in the file form aborts the load.
 */
#include "backend/config.h"

#include <yaml-cpp/yaml.h>

#include <stdexcept>
#include <type_traits>

#include "platform/json.h"
#include "platform/log.h"

namespace pictavo {

// The prompt asks for a two-line answer beginning "Prompt:" and "Context:", and ends with the
// literal {TEXT} marker after "Story paragraph:".
const std::string kDefaultBasePrompt =
    "I'll send you a paragraph from a story, and you'll generate a detailed image prompt for image generation.  \n"
    "Keep total response length under 1000 symbols.\n"
    "\n"
    "**Follow these steps:**  \n"
    "1. Prompt: Create a vivid 1-line prompt, specifying:  \n"
    "- Visual focus (characters, objects, scenery).  \n"
    "- Atmosphere (e.g., \"gloomy,\" \"whimsical\").  \n"
    "2. Context: Summarize the scene in 1 short sentence, including:  \n"
    "- Time period (e.g., \"medieval,\" \"futuristic,\" \"1920s\").  \n"
    "- Key elements (e.g., \"a tense standoff,\" \"a mystical ritual\").  \n"
    "\n"
    "**Response format (strictly):**  \n"
    "Prompt: [Detailed 1-line prompt]  \n"
    "Context: [Time period + scene summary]  \n"
    "\n"
    "Story paragraph: {TEXT}";

// A function-local static is built once, on first call; C++ makes that initialisation thread-safe,
// and every caller gets the same map by reference. API keys start empty; only the model names are
// filled in.
const std::map<std::string, LLMProviderConfig>& defaultProviderCatalogue() {
  static const std::map<std::string, LLMProviderConfig> catalogue = {
      {"openai", {"", "gpt-4.1-nano"}},
      {"gemini", {"", "gemini-2.0-flash-lite"}},
      {"openrouter", {"", "google/gemini-2.0-flash-exp:free"}},
  };
  return catalogue;
}

Config defaultConfig() {
  Config c;
  // Positional aggregate initialisation: the values follow the member declaration order of the
  // settings structs, so reordering those members silently shifts these values. Here the provider
  // map is a copy of the catalogue, with 5 concurrent prompt requests.
  c.PromptFactory = {"openai", "", kDefaultBasePrompt, 5, defaultProviderCatalogue()};
  // Read in toYaml's key order, these are: resize height 1080, landscape aspect ratio, batch size
  // 1, 25 concurrent, resizing on, aspect correction off, seed 0, seed not locked.
  c.ImageGenerator = {1080, "IMAGE_ASPECT_RATIO_LANDSCAPE", 1, 25, true, false, 0, false};
  c.ImageTransform = {1080, 1, 25, true, false, 0, false};
  c.VideoGenerator = {1, 25, 0, false};
  c.UI = {"auto", "auto"};
  // Retry, Pricing, Budget, Confirm and PromptExpansion are not set here and keep Config's own
  // member defaults.
  c.Window = {-1, -1, 1200, 800, false};
  c.EmbedGenerationDetails = true;
  return c;
}

// ---- file form ----------------------------------------------------------------------------

namespace {

// Money is written as decimal text, read back exactly; a value not set is left out.
void putMoney(YamlValue::Map& map, const char* key, const std::optional<std::int64_t>& micros) {
  // An unset amount writes no key at all, rather than an empty or zero value.
  if (micros) map.emplace_back(key, moneyDecimalText(*micros));
}

YamlValue::Map pricingYaml(const Prices& p) {
  YamlValue::Map map;
  // An empty currency is left out of the file in the same way as an unset price.
  if (!p.Currency.empty()) map.emplace_back("currency", p.Currency);
  putMoney(map, "text_to_image", p.TextToImage);
  putMoney(map, "transform", p.Transform);
  putMoney(map, "video", p.Video);
  return map;
}

YamlValue::Map budgetYaml(const BudgetSettings& b) {
  YamlValue::Map map;
  // Both generation limits are optional: an unset limit writes no key, and a set one is written as
  // a plain integer.
  if (b.PerJobGenerations) map.emplace_back("per_job_generations", *b.PerJobGenerations);
  if (b.PerDayGenerations) map.emplace_back("per_day_generations", *b.PerDayGenerations);
  putMoney(map, "per_job_money", b.PerJobMoney);
  putMoney(map, "per_day_money", b.PerDayMoney);
  return map;
}

YamlValue::Map confirmYaml(const ConfirmSettings& c) {
  // The generation threshold is always written; only the money threshold can be absent.
  YamlValue::Map map{{"generations", c.AboveGenerations}};
  putMoney(map, "money", c.AboveMoney);
  return map;
}

}  // namespace

YamlValue::Map toYaml(const Config& c) {
  YamlValue::Map providers;
  // The providers come from a std::map, so they are written in sorted name order, each as a
  // mapping holding its api_key and model.
  for (const auto& [name, p] : c.PromptFactory.Providers)
    providers.emplace_back(name, YamlValue::Map{{"api_key", p.APIKey}, {"model", p.Model}});
  const auto& g = c.ImageGenerator;
  const auto& t = c.ImageTransform;
  const auto& v = c.VideoGenerator;
  const auto& w = c.Window;
  // These keys must match the ones configFromYaml reads. A key renamed on only one side makes
  // existing files load that setting as missing.
  return {
      {"api_key", c.APIKey},
      {"prompt_factory_settings",
       YamlValue::Map{{"selected_provider", c.PromptFactory.SelectedProvider},
                      {"proxy_url", c.PromptFactory.ProxyURL},
                      {"base_prompt", c.PromptFactory.BasePrompt},
                      {"concurrent_reqs", c.PromptFactory.ConcurrentReqs},
                      {"providers", providers}}},
      {"image_generator_settings",
       YamlValue::Map{{"resize_height", g.ResizeHeight},
                      {"aspect_ratio", g.AspectRatio},
                      {"batch_size", g.BatchSize},
                      {"concurrent", g.Concurrent},
                      {"img_resize_enabled", g.ImgResizeEnabled},
                      {"aspect_ratio_correction_enabled", g.AspectRatioCorrectionEnabled},
                      {"seed", g.Seed},
                      {"seed_locked", g.SeedLocked}}},
      {"image_transform_settings",
       YamlValue::Map{{"resize_height", t.ResizeHeight},
                      {"batch_size", t.BatchSize},
                      {"concurrent", t.Concurrent},
                      {"img_resize_enabled", t.ImgResizeEnabled},
                      {"aspect_ratio_correction_enabled", t.AspectRatioCorrectionEnabled},
                      {"seed", t.Seed},
                      {"seed_locked", t.SeedLocked}}},
      {"video_generator_settings",
       YamlValue::Map{{"batch_size", v.BatchSize}, {"concurrent", v.Concurrent}, {"seed", v.Seed}, {"seed_locked", v.SeedLocked}}},
      {"ui_settings", YamlValue::Map{{"theme", c.UI.Theme}, {"language", c.UI.Language}}},
      {"window_settings",
       YamlValue::Map{{"x", w.X}, {"y", w.Y}, {"width", w.Width}, {"height", w.Height}, {"maximized", w.Maximized}}},
      {"output_directory", c.OutputDirectory},
      {"embed_generation_details", c.EmbedGenerationDetails},
      {"retry_settings",
       YamlValue::Map{{"enabled", c.Retry.Enabled},
                      {"max_attempts", c.Retry.MaxAttempts},
                      {"max_wait_seconds", c.Retry.MaxWaitSeconds}}},
      {"pricing", pricingYaml(c.Pricing)},
      {"budget", budgetYaml(c.Budget)},
      {"confirm_above", confirmYaml(c.Confirm)},
      {"prompt_expansion", c.PromptExpansion},
  };
}

namespace {

// Reads the fields of one nested mapping; a missing mapping leaves every field at zero.
class YamlFields {
 public:
  // yaml-cpp nodes are handles: assigning one writes into the node it refers to, so the child is
  // bound at construction and never assigned.
  YamlFields(const YAML::Node& parent, const std::string& key) : node_(childOf(parent, key)), path_(key) {}
  // The root reader has an empty path, so name() gives bare keys such as "api_key".
  explicit YamlFields(const YAML::Node& root) : node_(root) {}
  // Binds a node already in hand, such as a provider entry found while iterating. The private
  // int-tagged constructor keeps this apart from the (parent, key) constructor, which would look
  // the key up instead.
  static YamlFields at(const YAML::Node& node, std::string path) { return YamlFields(node, std::move(path), 0); }

  // An undefined or null section passes, and its fields are then read from undefined children. A
  // scalar or a list fails: for example `ui_settings: dark` gives "'ui_settings' expected a map,
  // got 'dark'".
  Status check() const {
    if (node_.IsDefined() && !node_.IsNull() && !node_.IsMap())
      return errorf("'%s' expected a map, got '%s'", path_, node_.IsScalar() ? node_.Scalar() : "a list");
    return ok();
  }
  // Each overload passes the dotted name for error text. assign writes `out` only on success, so a
  // failed read leaves the old value in place.
  Status get(const char* key, std::int64_t& out) const { return assign(out, readInt(child(key), name(key))); }
  Status get(const char* key, bool& out) const { return assign(out, readBool(child(key), name(key))); }
  Status get(const char* key, std::string& out) const { return assign(out, readString(child(key), name(key))); }
  // For a setting whose zero value is not its default: a missing or empty key keeps `fallback`.
  template <class T>
  Status get(const char* key, T& out, std::type_identity_t<T> fallback) const {
    // A null value (a key written with nothing after it) also takes the fallback. type_identity_t
    // stops the fallback's type from taking part in deduction, so T comes only from `out`.
    YAML::Node value = child(key);
    if (!value.IsDefined() || value.IsNull()) {
      out = fallback;
      return ok();
    }
    return get(key, out);
  }
  // A whole number, or nothing when the key is missing or empty.
  Status get(const char* key, std::optional<std::int64_t>& out) const {
    // Missing or null gives nullopt; anything else goes through the int64 reader, so a non-number
    // fails the whole load.
    YAML::Node value = child(key);
    if (!value.IsDefined() || value.IsNull()) {
      out.reset();
      return ok();
    }
    std::int64_t number = 0;
    PICTAVO_TRY(get(key, number));
    out = number;
    return ok();
  }
  // Money as decimal text (see parseMoney). A value that is no price is dropped with a log line, as
  // other settings out of range are repaired.
  Status money(const char* key, std::optional<std::int64_t>& out) const {
    std::string text;
    // A price of the wrong YAML type still fails the load; only text that parseMoney rejects is
    // forgiven.
    PICTAVO_TRY(get(key, text));
    // Reset before parsing, so an unparseable price ends up unset rather than keeping what `out`
    // held.
    out.reset();
    if (text.empty()) return ok();
    auto micros = parseMoney(text);
    if (micros) out = *micros;
    else logPrintf("Setting %s: %v, ignored", name(key), micros.error());
    return ok();
  }
  YAML::Node node() const { return node_; }
  // For example, path "pricing" and key "video" give "pricing.video".
  std::string name(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

 private:
  static YAML::Node childOf(const YAML::Node& parent, const std::string& key) {
    // A lookup under a missing, null or scalar parent yields an undefined node instead of indexing
    // into it. Every field of an absent section therefore reads like a missing key.
    if (!parent.IsDefined() || !parent.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    return parent[key];
  }
  YAML::Node child(const char* key) const { return childOf(node_, key); }
  template <class T>
  static Status assign(T& out, Result<T> value) {
    // Only the error is forwarded; the failed Result carries no value to assign.
    if (!value) return std::unexpected(value.error());
    out = *value;
    return ok();
  }

  YamlFields(const YAML::Node& node, std::string path, int) : node_(node), path_(std::move(path)) {}

  const YAML::Node node_;
  std::string path_;
};

// A missing or null providers table yields an empty map, which then replaces the whole provider
// list in the loaded Config. The default catalogue is not merged in.
Result<std::map<std::string, LLMProviderConfig>> providersFromYaml(const YamlFields& pf) {
  std::map<std::string, LLMProviderConfig> providers;
  YamlFields table(pf.node(), "providers");
  PICTAVO_TRY(table.check());
  if (!table.node().IsDefined() || !table.node().IsMap()) return providers;
  for (const auto& entry : table.node()) {
    // A key written as a list or a mapping names no provider: the file does not convert.
    PICTAVO_TRY_ASSIGN(std::string name, readString(entry.first, "providers key"));
    // The path names errors per provider: a bad model under "openai" is reported as
    // "providers.openai.model".
    YamlFields p = YamlFields::at(entry.second, "providers." + name);
    PICTAVO_TRY(p.check());
    LLMProviderConfig cfg;
    PICTAVO_TRY(p.get("api_key", cfg.APIKey));
    PICTAVO_TRY(p.get("model", cfg.Model));
    providers[name] = cfg;
  }
  return providers;
}

}  // namespace

// Starts from a default-constructed Config, not defaultConfig(). A key missing from the file
// therefore takes whatever its reader gives a missing key, except where an explicit fallback is
// passed. A null root, as from an empty file, is accepted.
Result<Config> configFromYaml(const YAML::Node& root) {
  if (root.IsDefined() && !root.IsNull() && !root.IsMap()) return fail("expected a map at the top level of the settings");
  Config c;
  YamlFields top(root);
  PICTAVO_TRY(top.get("api_key", c.APIKey));
  PICTAVO_TRY(top.get("output_directory", c.OutputDirectory));
  // Files written before the setting existed embed details, as new ones do by default.
  PICTAVO_TRY(top.get("embed_generation_details", c.EmbedGenerationDetails, true));

  // Each section follows the same order: bind it, check it is a map, then read its fields. A
  // failure at any step returns at once, discarding everything read so far.
  YamlFields pf(root, "prompt_factory_settings");
  PICTAVO_TRY(pf.check());
  PICTAVO_TRY(pf.get("selected_provider", c.PromptFactory.SelectedProvider));
  PICTAVO_TRY(pf.get("proxy_url", c.PromptFactory.ProxyURL));
  PICTAVO_TRY(pf.get("base_prompt", c.PromptFactory.BasePrompt));
  PICTAVO_TRY(pf.get("concurrent_reqs", c.PromptFactory.ConcurrentReqs));
  // The whole provider map is assigned only when every entry has converted.
  PICTAVO_TRY_ASSIGN(c.PromptFactory.Providers, providersFromYaml(pf));

  YamlFields g(root, "image_generator_settings");
  PICTAVO_TRY(g.check());
  PICTAVO_TRY(g.get("resize_height", c.ImageGenerator.ResizeHeight));
  // Only the generator section has an aspect ratio; the transform section reads the same fields
  // without it.
  PICTAVO_TRY(g.get("aspect_ratio", c.ImageGenerator.AspectRatio));
  PICTAVO_TRY(g.get("batch_size", c.ImageGenerator.BatchSize));
  PICTAVO_TRY(g.get("concurrent", c.ImageGenerator.Concurrent));
  PICTAVO_TRY(g.get("img_resize_enabled", c.ImageGenerator.ImgResizeEnabled));
  PICTAVO_TRY(g.get("aspect_ratio_correction_enabled", c.ImageGenerator.AspectRatioCorrectionEnabled));
  PICTAVO_TRY(g.get("seed", c.ImageGenerator.Seed));
  PICTAVO_TRY(g.get("seed_locked", c.ImageGenerator.SeedLocked));

  YamlFields t(root, "image_transform_settings");
  PICTAVO_TRY(t.check());
  PICTAVO_TRY(t.get("resize_height", c.ImageTransform.ResizeHeight));
  PICTAVO_TRY(t.get("batch_size", c.ImageTransform.BatchSize));
  PICTAVO_TRY(t.get("concurrent", c.ImageTransform.Concurrent));
  PICTAVO_TRY(t.get("img_resize_enabled", c.ImageTransform.ImgResizeEnabled));
  PICTAVO_TRY(t.get("aspect_ratio_correction_enabled", c.ImageTransform.AspectRatioCorrectionEnabled));
  PICTAVO_TRY(t.get("seed", c.ImageTransform.Seed));
  PICTAVO_TRY(t.get("seed_locked", c.ImageTransform.SeedLocked));

  YamlFields v(root, "video_generator_settings");
  PICTAVO_TRY(v.check());
  PICTAVO_TRY(v.get("batch_size", c.VideoGenerator.BatchSize));
  PICTAVO_TRY(v.get("concurrent", c.VideoGenerator.Concurrent));
  PICTAVO_TRY(v.get("seed", c.VideoGenerator.Seed));
  PICTAVO_TRY(v.get("seed_locked", c.VideoGenerator.SeedLocked));

  YamlFields ui(root, "ui_settings");
  PICTAVO_TRY(ui.check());
  PICTAVO_TRY(ui.get("theme", c.UI.Theme));
  PICTAVO_TRY(ui.get("language", c.UI.Language));

  YamlFields w(root, "window_settings");
  PICTAVO_TRY(w.check());
  PICTAVO_TRY(w.get("x", c.Window.X));
  PICTAVO_TRY(w.get("y", c.Window.Y));
  PICTAVO_TRY(w.get("width", c.Window.Width));
  PICTAVO_TRY(w.get("height", c.Window.Height));
  PICTAVO_TRY(w.get("maximized", c.Window.Maximized));

  // Files from before the retry setting, or missing some of its keys, load its defaults for what
  // they lack rather than zeros that repairs would then log.
  const RetrySettings retryDefaults;
  YamlFields r(root, "retry_settings");
  PICTAVO_TRY(r.check());
  // For example, a section holding only `enabled: false` gets max_attempts and max_wait_seconds
  // from retryDefaults.
  PICTAVO_TRY(r.get("enabled", c.Retry.Enabled, retryDefaults.Enabled));
  PICTAVO_TRY(r.get("max_attempts", c.Retry.MaxAttempts, retryDefaults.MaxAttempts));
  PICTAVO_TRY(r.get("max_wait_seconds", c.Retry.MaxWaitSeconds, retryDefaults.MaxWaitSeconds));

  YamlFields pr(root, "pricing");
  PICTAVO_TRY(pr.check());
  PICTAVO_TRY(pr.get("currency", c.Pricing.Currency));
  PICTAVO_TRY(pr.money("text_to_image", c.Pricing.TextToImage));
  PICTAVO_TRY(pr.money("transform", c.Pricing.Transform));
  PICTAVO_TRY(pr.money("video", c.Pricing.Video));

  YamlFields b(root, "budget");
  PICTAVO_TRY(b.check());
  // A missing limit stays unset, which is different from a limit of zero.
  PICTAVO_TRY(b.get("per_job_generations", c.Budget.PerJobGenerations));
  PICTAVO_TRY(b.get("per_day_generations", c.Budget.PerDayGenerations));
  PICTAVO_TRY(b.money("per_job_money", c.Budget.PerJobMoney));
  PICTAVO_TRY(b.money("per_day_money", c.Budget.PerDayMoney));

  YamlFields ca(root, "confirm_above");
  PICTAVO_TRY(ca.check());
  // A missing generation threshold takes kDefaultConfirmAboveGenerations, while a missing money
  // threshold stays unset.
  PICTAVO_TRY(ca.get("generations", c.Confirm.AboveGenerations, kDefaultConfirmAboveGenerations));
  PICTAVO_TRY(ca.money("money", c.Confirm.AboveMoney));

  // Read at the top level like api_key, through a fresh root reader; `top` would serve equally.
  PICTAVO_TRY(YamlFields(root).get("prompt_expansion", c.PromptExpansion));
  return c;
}

// ---- page form ----------------------------------------------------------------------------

void to_json(nlohmann::json& j, const LLMProviderConfig& v) { j = {{"apiKey", v.APIKey}, {"model", v.Model}}; }
// The page form uses camelCase keys where the file uses snake_case. The inner keys of the retry,
// pricing, budget and confirm sections keep snake_case in both forms.
void from_json(const nlohmann::json& j, LLMProviderConfig& v) {
  readMember(j, "apiKey", v.APIKey);
  readMember(j, "model", v.Model);
}

void to_json(nlohmann::json& j, const PromptFactorySettings& v) {
  // The provider map converts through the LLMProviderConfig to_json above, giving a JSON object
  // keyed by provider name.
  j = {{"selectedProvider", v.SelectedProvider}, {"proxyUrl", v.ProxyURL},   {"basePrompt", v.BasePrompt},
       {"concurrentReqs", v.ConcurrentReqs},     {"providers", v.Providers}};
}
void from_json(const nlohmann::json& j, PromptFactorySettings& v) {
  readMember(j, "selectedProvider", v.SelectedProvider);
  readMember(j, "proxyUrl", v.ProxyURL);
  readMember(j, "basePrompt", v.BasePrompt);
  readMember(j, "concurrentReqs", v.ConcurrentReqs);
  readMember(j, "providers", v.Providers);
}

void to_json(nlohmann::json& j, const ImageGeneratorSettings& v) {
  j = {{"resizeHeight", v.ResizeHeight},
       {"aspectRatio", v.AspectRatio},
       {"batchSize", v.BatchSize},
       {"concurrent", v.Concurrent},
       {"imgResizeEnabled", v.ImgResizeEnabled},
       {"aspectRatioCorrectionEnabled", v.AspectRatioCorrectionEnabled},
       {"seed", v.Seed},
       {"seedLocked", v.SeedLocked}};
}
void from_json(const nlohmann::json& j, ImageGeneratorSettings& v) {
  readMember(j, "resizeHeight", v.ResizeHeight);
  readMember(j, "aspectRatio", v.AspectRatio);
  readMember(j, "batchSize", v.BatchSize);
  readMember(j, "concurrent", v.Concurrent);
  readMember(j, "imgResizeEnabled", v.ImgResizeEnabled);
  readMember(j, "aspectRatioCorrectionEnabled", v.AspectRatioCorrectionEnabled);
  readMember(j, "seed", v.Seed);
  readMember(j, "seedLocked", v.SeedLocked);
}

void to_json(nlohmann::json& j, const ImageTransformSettings& v) {
  j = {{"resizeHeight", v.ResizeHeight},
       {"batchSize", v.BatchSize},
       {"concurrent", v.Concurrent},
       {"imgResizeEnabled", v.ImgResizeEnabled},
       {"aspectRatioCorrectionEnabled", v.AspectRatioCorrectionEnabled},
       {"seed", v.Seed},
       {"seedLocked", v.SeedLocked}};
}
void from_json(const nlohmann::json& j, ImageTransformSettings& v) {
  readMember(j, "resizeHeight", v.ResizeHeight);
  readMember(j, "batchSize", v.BatchSize);
  readMember(j, "concurrent", v.Concurrent);
  readMember(j, "imgResizeEnabled", v.ImgResizeEnabled);
  readMember(j, "aspectRatioCorrectionEnabled", v.AspectRatioCorrectionEnabled);
  readMember(j, "seed", v.Seed);
  readMember(j, "seedLocked", v.SeedLocked);
}

void to_json(nlohmann::json& j, const VideoGeneratorSettings& v) {
  j = {{"batchSize", v.BatchSize}, {"concurrent", v.Concurrent}, {"seed", v.Seed}, {"seedLocked", v.SeedLocked}};
}
void from_json(const nlohmann::json& j, VideoGeneratorSettings& v) {
  readMember(j, "batchSize", v.BatchSize);
  readMember(j, "concurrent", v.Concurrent);
  readMember(j, "seed", v.Seed);
  readMember(j, "seedLocked", v.SeedLocked);
}

void to_json(nlohmann::json& j, const UISettings& v) { j = {{"theme", v.Theme}, {"language", v.Language}}; }
void from_json(const nlohmann::json& j, UISettings& v) {
  readMember(j, "theme", v.Theme);
  readMember(j, "language", v.Language);
}

void to_json(nlohmann::json& j, const WindowSettings& v) {
  j = {{"x", v.X}, {"y", v.Y}, {"width", v.Width}, {"height", v.Height}, {"maximized", v.Maximized}};
}
void from_json(const nlohmann::json& j, WindowSettings& v) {
  readMember(j, "x", v.X);
  readMember(j, "y", v.Y);
  readMember(j, "width", v.Width);
  readMember(j, "height", v.Height);
  readMember(j, "maximized", v.Maximized);
}

// Snake_case keys, unlike the other page sections; from_json below must use the same spellings.
void to_json(nlohmann::json& j, const RetrySettings& v) {
  j = {{"enabled", v.Enabled}, {"max_attempts", v.MaxAttempts}, {"max_wait_seconds", v.MaxWaitSeconds}};
}
void from_json(const nlohmann::json& j, RetrySettings& v) {
  readMember(j, "enabled", v.Enabled);
  readMember(j, "max_attempts", v.MaxAttempts);
  readMember(j, "max_wait_seconds", v.MaxWaitSeconds);
}

namespace {

// An unset amount becomes JSON null, so the page always receives the key.
nlohmann::json moneyJSON(const std::optional<std::int64_t>& micros) {
  return micros ? nlohmann::json(moneyDecimalText(*micros)) : nlohmann::json(nullptr);
}

// A price the page sends that is no price is refused as a whole, like any value of the wrong type.
void readMoney(const nlohmann::json& j, const char* key, std::optional<std::int64_t>& out) {
  // An absent key leaves `out` as it was. Null or an empty string clears it.
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null() || (it->is_string() && it->get<std::string>().empty())) {
    out.reset();
    return;
  }
  // A JSON number is turned into its dumped text and parsed like a string, so 2 is parsed as "2".
  // A value that is neither a number nor a string makes the nlohmann get<std::string> call throw a
  // type error.
  std::string text = it->is_number() ? it->dump() : it->get<std::string>();
  auto micros = parseMoney(text);
  // Thrown as a value out of range is: the decoding call site turns it into its error text.
  if (!micros) throw std::out_of_range(micros.error().text());
  out = *micros;
}

void readCount(const nlohmann::json& j, const char* key, std::optional<std::int64_t>& out) {
  // An absent key leaves the limit as it was and null clears it. Otherwise nlohmann's
  // get<std::int64_t> converts the value and throws when it is not numeric.
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) out.reset();
  else out = it->get<std::int64_t>();
}

}  // namespace

void to_json(nlohmann::json& j, const Prices& v) {
  // Unset prices are sent as null through moneyJSON; the currency is sent even when empty.
  j = {{"currency", v.Currency}, {"text_to_image", moneyJSON(v.TextToImage)}, {"transform", moneyJSON(v.Transform)},
       {"video", moneyJSON(v.Video)}};
}
void from_json(const nlohmann::json& j, Prices& v) {
  readMember(j, "currency", v.Currency);
  readMoney(j, "text_to_image", v.TextToImage);
  readMoney(j, "transform", v.Transform);
  readMoney(j, "video", v.Video);
}

void to_json(nlohmann::json& j, const BudgetSettings& v) {
  // Unset limits become null, mirroring readCount, which turns null back into unset.
  j = {{"per_job_generations", v.PerJobGenerations ? nlohmann::json(*v.PerJobGenerations) : nlohmann::json(nullptr)},
       {"per_day_generations", v.PerDayGenerations ? nlohmann::json(*v.PerDayGenerations) : nlohmann::json(nullptr)},
       {"per_job_money", moneyJSON(v.PerJobMoney)},
       {"per_day_money", moneyJSON(v.PerDayMoney)}};
}
void from_json(const nlohmann::json& j, BudgetSettings& v) {
  readCount(j, "per_job_generations", v.PerJobGenerations);
  readCount(j, "per_day_generations", v.PerDayGenerations);
  readMoney(j, "per_job_money", v.PerJobMoney);
  readMoney(j, "per_day_money", v.PerDayMoney);
}

void to_json(nlohmann::json& j, const ConfirmSettings& v) {
  j = {{"generations", v.AboveGenerations}, {"money", moneyJSON(v.AboveMoney)}};
}
void from_json(const nlohmann::json& j, ConfirmSettings& v) {
  readMember(j, "generations", v.AboveGenerations);
  readMoney(j, "money", v.AboveMoney);
}

// Adding a setting means updating this list, from_json below, toYaml and configFromYaml; a field
// left out of any one of them is lost on that path.
void to_json(nlohmann::json& j, const Config& v) {
  j = {{"apiKey", v.APIKey},
       {"promptFactorySettings", v.PromptFactory},
       {"imageGeneratorSettings", v.ImageGenerator},
       {"imageTransformSettings", v.ImageTransform},
       {"videoGeneratorSettings", v.VideoGenerator},
       {"uiSettings", v.UI},
       {"windowSettings", v.Window},
       {"outputDirectory", v.OutputDirectory},
       {"embedGenerationDetails", v.EmbedGenerationDetails},
       {"retrySettings", v.Retry},
       {"pricing", v.Pricing},
       {"budget", v.Budget},
       {"confirmAbove", v.Confirm},
       {"promptExpansion", v.PromptExpansion}};
}
// Each section converts through the from_json overloads above, so a bad price anywhere throws out
// of this call.
void from_json(const nlohmann::json& j, Config& v) {
  readMember(j, "apiKey", v.APIKey);
  readMember(j, "promptFactorySettings", v.PromptFactory);
  readMember(j, "imageGeneratorSettings", v.ImageGenerator);
  readMember(j, "imageTransformSettings", v.ImageTransform);
  readMember(j, "videoGeneratorSettings", v.VideoGenerator);
  readMember(j, "uiSettings", v.UI);
  readMember(j, "windowSettings", v.Window);
  readMember(j, "outputDirectory", v.OutputDirectory);
  readMember(j, "embedGenerationDetails", v.EmbedGenerationDetails);
  readMember(j, "retrySettings", v.Retry);
  readMember(j, "pricing", v.Pricing);
  readMember(j, "budget", v.Budget);
  readMember(j, "confirmAbove", v.Confirm);
  readMember(j, "promptExpansion", v.PromptExpansion);
}

// One record holding the window geometry, with capitalised field names.
FormatRecord formatRecord(const WindowSettings& v) {
  return {{{"X", v.X}, {"Y", v.Y}, {"Width", v.Width}, {"Height", v.Height}, {"Maximized", v.Maximized}}};
}

}  // namespace pictavo
