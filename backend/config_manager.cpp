/*
 * Finds, loads, repairs, holds and saves the program's settings record for a ConfigManager. New
 * picks the file (a pictavo.config in the working directory if one exists, else one under the user
 * config directory), and NewAt builds the manager and runs loadConfig. loadConfig parses the YAML,
 * converts it and repairs bad values; if the file is missing, empty or unreadable as settings, it
 * writes fresh defaults instead. Getters copy fields under mutex_, some putting defaults in place
 * of empty or zero values. Updaters normalise their input, then take the lock, set the field and
 * write the whole record; saveConfig and the *Locked helpers rely on the caller already holding
 * mutex_.
 */
#include "backend/config_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace pictavo {
namespace {

// The same name is looked for in the working directory and under the user config folder.
constexpr const char* kConfigFileName = "pictavo.config";
// The only provider names checkProvider accepts; providerList prints them in this order.
constexpr std::array<const char*, 4> kProviders = {"openai", "gemini", "anthropic", "openrouter"};

// Only '/' separates parts: "a/b/c" gives "a/b", "c" gives "." and "/c" gives "/".
std::string parentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Gives "[openai gemini anthropic openrouter]", with names separated by spaces, for the error
// text.
std::string providerList() {
  std::string list = "[";
  for (std::size_t i = 0; i < kProviders.size(); ++i) list += (i ? " " : "") + std::string(kProviders[i]);
  return list + "]";
}

// The match is exact and case-sensitive, so "OpenAI" is rejected.
Status checkProvider(const std::string& provider) {
  for (const char* p : kProviders)
    if (provider == p) return ok();
  return errorf("invalid provider: %s (must be one of %v)", provider, providerList());
}

// Keys travel as HTTP header values: a line break in one would end the header and start another
// (or make every request fail), so a key with any control character is never stored.
Status checkHeaderKey(const std::string& key, const std::string& whose) {
  // Tab is allowed; bytes below 0x20 and DEL are refused. Bytes from 0x80 up pass because c is
  // unsigned, and an empty key passes, so a key can be cleared.
  for (unsigned char c : key) {
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return errorf("invalid API key%s: it must not contain line breaks or other control characters", whose);
  }
  return ok();
}

// Seeds live in 0..2^31-1; each record logs with its own words.
void clampSeed(std::int64_t& seed, const char* record) {
  // For example, 3000000000 becomes 2147483647 and -5 becomes 0; values in range are left
  // unchanged and nothing is logged.
  if (seed > kMaxSeed) {
    logPrintf(std::string(record) + " Seed %d exceeds int32 max, clamping to %d", seed, kMaxSeed);
    seed = kMaxSeed;
  } else if (seed < 0) {
    logPrintf(std::string(record) + " Seed %d is negative, setting to 0", seed);
    seed = 0;
  }
}

// Out-of-range retry limits go back to their defaults, the same on loading and on an update.
// A currency is an ISO 4217 code: three letters, taken in capitals.
void repairPricing(Prices& p) {
  // Only ASCII a-z are raised, so "usd" becomes "USD". An empty currency stays empty without a log
  // line.
  std::string code;
  for (char c : p.Currency) code += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  bool valid = code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  // For example, "us dollar" or "EU" is logged and cleared. A valid code is still stored in
  // capitals.
  if (!p.Currency.empty() && !valid) {
    logPrintf("Pricing currency '%s' is not a three-letter code, prices are shown without one", p.Currency);
    code.clear();
  }
  p.Currency = code;
}

void repairBudget(BudgetSettings& b) {
  // Each pair holds a pointer to one count cap and its log word, so reset() clears the field in b
  // itself. The money caps are not examined here.
  for (auto [cap, name] : {std::pair{&b.PerJobGenerations, "per job"}, std::pair{&b.PerDayGenerations, "per day"}}) {
    // Unset caps stay unset; a cap of 0 or less is removed, meaning no limit, rather than blocking
    // every run.
    if (*cap && **cap < 1) {
      logPrintf("Budget of %d generations %s is below 1, no cap is set", **cap, name);
      cap->reset();
    }
  }
}

void repairConfirm(ConfirmSettings& c) {
  // Zero is kept (never ask by count); -1 becomes 200. AboveMoney is not checked.
  if (c.AboveGenerations < 0) {
    logPrintf("Confirmation above %d generations is below 0, using default", c.AboveGenerations);
    c.AboveGenerations = kDefaultConfirmAboveGenerations;
  }
}

void repairRetry(RetrySettings& r) {
  // A default-built record supplies the fallback values, 5 attempts and 300 seconds.
  const RetrySettings defaults;
  // For example, 0 or 21 attempts become 5, while 1 and 20 are kept.
  if (r.MaxAttempts < kMinRetryAttempts || r.MaxAttempts > kMaxRetryAttempts) {
    logPrintf("Retry max attempts %d out of range %d..%d, using default", r.MaxAttempts, kMinRetryAttempts, kMaxRetryAttempts);
    r.MaxAttempts = defaults.MaxAttempts;
  }
  if (r.MaxWaitSeconds < kMinRetryWaitSeconds || r.MaxWaitSeconds > kMaxRetryWaitSeconds) {
    logPrintf("Retry max wait %d seconds out of range %d..%d, using default", r.MaxWaitSeconds, kMinRetryWaitSeconds,
              kMaxRetryWaitSeconds);
    r.MaxWaitSeconds = defaults.MaxWaitSeconds;
  }
}

Result<std::string> expandHome(const std::string& path) {
  // rfind from position 0 is a prefix test. Only a leading "~/" is expanded; "~" alone or
  // "~user/x" comes back unchanged.
  if (path.rfind("~/", 0) != 0) return path;
  auto home = homeDirectory();
  if (!home) return errorf("failed to get user home directory: %v", home.error());
  // For example, "~/Pictures" becomes the home directory joined with "Pictures".
  return joinPath(*home, path.substr(2));
}

// Whatever a user can write must load: a tree the reader did not expect (a list used as a key, a
// tag on a mapping, an alias into itself) is a file that does not convert, never an abort.
Result<Config> convertTree(const YAML::Node& tree) {
  // Any exception during conversion becomes a failed Result, so loadConfig falls back to defaults
  // instead of ending the process.
  try {
    return configFromYaml(tree);
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

// ---- location and directories ---------------------------------------------------------------

Result<std::string> findConfigPath() {
  // A local file wins if it exists in any form, since everything but Missing counts. If the
  // working directory can't be resolved, the user folder is used.
  if (auto cwd = absolutePath("."); cwd) {
    std::string local = joinPath(*cwd, kConfigFileName);
    if (statFile(local).kind != FileKind::Missing) return local;
  }
  auto dir = userConfigDirectory();
  if (!dir) return errorf("failed to get user config directory: %v", dir.error());
  // The result is <user config dir>/Pictavo/pictavo.config; the folder is created later, by
  // loadConfig.
  return joinPath(joinPath(*dir, "Pictavo"), kConfigFileName);
}

// configPath matters only when the home directory is unknown; then the folder is "output" beside
// the settings file.
std::string defaultOutputDirectory(const std::string& configPath) {
  auto home = homeDirectory();
  if (!home) {
    logPrintf("Failed to get user home directory: %v", home.error());
    return joinPath(parentOf(configPath), "output");
  }
  return joinPath(*home, "Pictures/Pictavo");
}

// Only checks and never creates: an empty, unexpandable or unresolvable path gives false, and so
// does anything that is not a directory.
bool directoryExists(const std::string& path) {
  if (path.empty()) return false;
  auto expanded = expandHome(path);
  if (!expanded) return false;
  auto abs = absolutePath(*expanded);
  return abs && statFile(*abs).kind == FileKind::Directory;
}

// Returns the absolute path after making sure the folder exists (created with mode 0755 if
// missing) and takes a real write.
Result<std::string> validateAndEnsureDirectory(const std::string& path) {
  if (path.empty()) return fail("directory path cannot be empty");
  PICTAVO_TRY_ASSIGN(std::string expanded, expandHome(path));
  auto absolute = absolutePath(expanded);
  if (!absolute) return errorf("failed to get absolute path: %v", absolute.error());
  const std::string& dir = *absolute;

  FileStatus st = statFile(dir);
  // Inaccessible carries the stat error; any other kind, such as a regular file, is refused.
  switch (st.kind) {
    case FileKind::Missing:
      if (auto made = makeDirectories(dir, 0755); !made)
        return errorf("directory does not exist and failed to create: %v", made.error());
      logPrintf("Created output directory: %s", dir);
      break;
    case FileKind::Inaccessible:
      return errorf("failed to access directory: %v", "stat " + dir + ": " + errnoText(st.error));
    case FileKind::Directory:
      break;
    default:
      return errorf("path exists but is not a directory: %s", dir);
  }

  // O_NOFOLLOW refuses a symlink named .write_test, and O_TRUNC reuses a leftover probe. The probe
  // is always unlinked afterwards.
  std::string probe = joinPath(dir, ".write_test");
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errorf("directory exists but is not writable: %v", "open " + probe + ": " + errnoText(errno));
  // Only a full 4-byte write counts as writable.
  bool written = ::write(fd, "test", 4) == 4;
  // errno is saved before close and unlink can overwrite it.
  int writeErr = errno;
  ::close(fd);
  ::unlink(probe.c_str());
  if (!written) return errorf("directory exists but is not writable: %v", "write " + probe + ": " + errnoText(writeErr));
  return dir;
}

// ---- construction, loading, saving ----------------------------------------------------------

Result<std::unique_ptr<ConfigManager>> ConfigManager::New() {
  auto path = findConfigPath();
  if (!path) return errorf("failed to initialize config path: %v", path.error());
  return NewAt(*path);
}

Result<std::unique_ptr<ConfigManager>> ConfigManager::NewAt(const std::string& configPath) {
  std::unique_ptr<ConfigManager> manager(new ConfigManager(configPath));
  // The manager is returned only after a load succeeds, so callers never see an empty config_.
  if (auto loaded = manager->loadConfig(); !loaded) return errorf("failed to load config: %v", loaded.error());
  return manager;
}

Status ConfigManager::loadConfig() {
  // The lock stays held through useDefaults, whose saveConfig call depends on it.
  std::lock_guard lock(mutex_);
  // The folder is made first so that writing defaults has somewhere to go.
  if (auto made = makeDirectories(parentOf(configPath_), 0755); !made)
    return errorf("failed to create config directory: %v", made.error());

  // Replaces config_ entirely and writes it to disk, overwriting a file that failed to parse or
  // convert. The output directory is set but not validated here.
  auto useDefaults = [this]() -> Status {
    config_ = defaultConfig();
    config_.OutputDirectory = defaultOutputDirectory(configPath_);
    return saveConfig();
  };

  // A missing file or empty content means defaults, but a read failure is returned as an error.
  if (statFile(configPath_).kind == FileKind::Missing) return useDefaults();
  auto content = readFile(configPath_);
  if (!content) return errorf("failed to read config file: %v", content.error());
  if (content->empty()) return useDefaults();

  auto tree = parseYaml(*content);
  if (!tree) {
    logPrintf("error parsing config file, using defaults: %v", tree.error());
    return useDefaults();
  }
  // A file that parses but does not convert is also replaced by defaults.
  auto loaded = convertTree(*tree);
  if (!loaded) {
    logPrintf("error unmarshaling config, using defaults: %v", loaded.error());
    return useDefaults();
  }
  // Repairs change only the in-memory record; the file keeps its old values until the next update
  // saves.
  repair(*loaded);
  config_ = std::move(*loaded);
  return ok();
}

// Each bad or empty value is replaced by a default and usually logged; the output-directory step
// may create folders.
void ConfigManager::repair(Config& c) {
  // Output directory: a usable folder, else the default one.
  std::string fallback = defaultOutputDirectory(configPath_);
  std::string dir = c.OutputDirectory;
  if (dir.empty()) {
    dir = fallback;
    logPrintf("Setting output directory to default: %s", dir);
  } else if (!directoryExists(dir)) {
    logPrintf("Saved output directory '%s' does not exist, using default", dir);
    dir = fallback;
  }
  // First the chosen folder, then the fallback. If both fail, the fallback path is stored
  // unvalidated so the field is never empty.
  if (auto valid = validateAndEnsureDirectory(dir)) {
    c.OutputDirectory = *valid;
  } else {
    logPrintf("Output directory validation failed for '%s': %v", dir, valid.error());
    logPrintf("Falling back to default output directory");
    if (auto def = validateAndEnsureDirectory(fallback)) {
      c.OutputDirectory = *def;
    } else {
      logPrintf("Default output directory validation also failed: %v", def.error());
      c.OutputDirectory = fallback;
    }
  }

  auto& pf = c.PromptFactory;
  if (pf.SelectedProvider.empty()) pf.SelectedProvider = "openai";
  // Catalogue providers missing from the file are added with an empty key. An existing entry keeps
  // its key and gets the default model only when its own is empty. Unknown names are left as they
  // are.
  for (const auto& [name, entry] : defaultProviderCatalogue()) {
    auto it = pf.Providers.find(name);
    if (it == pf.Providers.end()) pf.Providers[name] = entry;
    else if (it->second.Model.empty()) it->second.Model = entry.Model;
  }
  if (pf.BasePrompt.empty()) pf.BasePrompt = kDefaultBasePrompt;
  // Zero or negative becomes 5, the same default that GetLLMConcurrentReqs uses.
  if (pf.ConcurrentReqs < 1) pf.ConcurrentReqs = 5;

  if (c.UI.Theme.empty()) c.UI.Theme = "auto";
  if (c.UI.Language.empty()) c.UI.Language = "auto";

  auto& w = c.Window;
  // Below 1 becomes 1200 silently; 1..99 is caught by the next check and logged. For example, a
  // width of 50 becomes 1200.
  if (w.Width < 1) w.Width = 1200;
  if (w.Height < 1) w.Height = 800;
  if (w.Width < 100) {
    logPrintf("Window width %d suspiciously small, using default", w.Width);
    w.Width = 1200;
  }
  if (w.Height < 100) {
    logPrintf("Window height %d suspiciously small, using default", w.Height);
    w.Height = 800;
  }
  // On load, an out-of-range position becomes -1 on either side. UpdateWindowSettings instead
  // turns a too-large value into 100.
  if (w.X < -2000 || w.X > 10000) {
    logPrintf("Window X position %d out of reasonable range, resetting", w.X);
    w.X = -1;
  }
  if (w.Y < -2000 || w.Y > 10000) {
    logPrintf("Window Y position %d out of reasonable range, resetting", w.Y);
    w.Y = -1;
  }

  auto& g = c.ImageGenerator;
  if (g.AspectRatio.empty()) g.AspectRatio = "IMAGE_ASPECT_RATIO_LANDSCAPE";
  if (g.ResizeHeight < 1) {
    logPrintf("ResizeHeight %d is below minimum %d, using default", g.ResizeHeight, 1);
    g.ResizeHeight = 1080;
  }
  clampSeed(g.Seed, "ImageGenerator");
  if (g.BatchSize < 1) {
    logPrintf("image batch size %d is below minimum %d, using default", g.BatchSize, 1);
    g.BatchSize = 1;
  }
  if (g.Concurrent < 1) {
    logPrintf("max concurrent %d is below minimum 1, using default", g.Concurrent);
    // On load the concurrency default is 25, while the updaters turn values of 0 or less into 1.
    g.Concurrent = 25;
  }

  auto& t = c.ImageTransform;
  if (t.ResizeHeight < 1) {
    logPrintf("ImageTransform ResizeHeight %d is below minimum, using default", t.ResizeHeight);
    t.ResizeHeight = 1080;
  }
  if (t.BatchSize < 1) {
    logPrintf("ImageTransform BatchSize %d is below minimum, using default", t.BatchSize);
    t.BatchSize = 1;
  }
  if (t.Concurrent < 1) {
    logPrintf("ImageTransform Concurrent %d is below minimum, using default", t.Concurrent);
    t.Concurrent = 25;
  }
  clampSeed(t.Seed, "ImageTransform");

  auto& v = c.VideoGenerator;
  if (v.BatchSize < 1) {
    logPrintf("Video BatchSize %d is below minimum, using default", v.BatchSize);
    v.BatchSize = 1;
  }
  if (v.Concurrent < 1) {
    logPrintf("Video Concurrent %d is below minimum, using default", v.Concurrent);
    v.Concurrent = 25;
  }
  clampSeed(v.Seed, "Video");

  // The same helpers run in the updaters, so file and page input follow the same rules.
  repairRetry(c.Retry);
  repairPricing(c.Pricing);
  repairBudget(c.Budget);
  repairConfirm(c.Confirm);
}

Status ConfigManager::saveConfig() {
  // The whole record is serialised and written on every save, whichever field changed.
  std::string text = writeYaml(toYaml(config_));
  if (auto made = makeDirectories(parentOf(configPath_), 0755); !made)
    return errorf("failed to create config directory: %v", made.error());
  // Written beside the old file and renamed over it: a crash or a full disk never leaves a
  // truncated settings file, and the keys it holds stay readable by the owner only.
  if (auto written = writeFileAtomically(configPath_, text, 0600); !written)
    return errorf("failed to write config file: %v", written.error());
  return ok();
}

// ---- getters --------------------------------------------------------------------------------

std::string ConfigManager::GetAPIKey() {
  std::lock_guard lock(mutex_);
  return config_.APIKey;
}

bool ConfigManager::HasAPIKey() {
  std::lock_guard lock(mutex_);
  return !config_.APIKey.empty();
}

std::string ConfigManager::GetDefaultLLMBasePrompt() { return kDefaultBasePrompt; }

std::string ConfigManager::GetLLMBasePrompt() {
  std::lock_guard lock(mutex_);
  // An empty prompt stored by UpdateLLMBasePrompt reads back as the default.
  return config_.PromptFactory.BasePrompt.empty() ? kDefaultBasePrompt : config_.PromptFactory.BasePrompt;
}

std::int64_t ConfigManager::GetLLMConcurrentReqs() {
  std::lock_guard lock(mutex_);
  // UpdateLLMConcurrentReqs never stores 0 or less; this covers a record that skipped repair.
  return config_.PromptFactory.ConcurrentReqs > 0 ? config_.PromptFactory.ConcurrentReqs : 5;
}

std::string ConfigManager::GetLLMProxyURL() {
  std::lock_guard lock(mutex_);
  return config_.PromptFactory.ProxyURL;
}

std::string ConfigManager::GetSelectedLLMProvider() {
  std::lock_guard lock(mutex_);
  // Mirrors the "openai" that repair fills in on load.
  return config_.PromptFactory.SelectedProvider.empty() ? "openai" : config_.PromptFactory.SelectedProvider;
}

// Combines stored and catalogue values. For example, "gemini" stored with key "k" and an empty
// model gives {"k", catalogue model}, and an unknown name gives an empty key and model.
LLMProviderConfig ConfigManager::GetLLMProviderConfig(const std::string& provider) {
  std::lock_guard lock(mutex_);
  const auto& catalogue = defaultProviderCatalogue();
  auto known = catalogue.find(provider);
  std::string defaultModel = known == catalogue.end() ? "" : known->second.Model;
  const auto& providers = config_.PromptFactory.Providers;
  if (auto it = providers.find(provider); it != providers.end()) {
    if (!it->second.Model.empty()) return it->second;
    return {it->second.APIKey, defaultModel};
  }
  return {"", defaultModel};
}

bool ConfigManager::HasLLMProviderKey(const std::string& provider) {
  std::lock_guard lock(mutex_);
  const auto& providers = config_.PromptFactory.Providers;
  auto it = providers.find(provider);
  // Unlike GetLLMProviderConfig, this never consults the catalogue.
  return it != providers.end() && !it->second.APIKey.empty();
}

PromptFactorySettings ConfigManager::GetPromptFactorySettings() {
  std::lock_guard lock(mutex_);
  return config_.PromptFactory;
}

ImageGeneratorSettings ConfigManager::GetImageGeneratorSettings() {
  std::lock_guard lock(mutex_);
  ImageGeneratorSettings s = config_.ImageGenerator;
  // These fallbacks match the load defaults and cover values of 0 or less from any source.
  if (s.ResizeHeight <= 0) s.ResizeHeight = 1080;
  if (s.BatchSize <= 0) s.BatchSize = 1;
  if (s.Concurrent <= 0) s.Concurrent = 25;
  return s;
}

ImageTransformSettings ConfigManager::GetImageTransformSettings() {
  std::lock_guard lock(mutex_);
  ImageTransformSettings s = config_.ImageTransform;
  if (s.ResizeHeight <= 0) s.ResizeHeight = 1080;
  if (s.BatchSize <= 0) s.BatchSize = 1;
  if (s.Concurrent <= 0) s.Concurrent = 25;
  return s;
}

VideoGeneratorSettings ConfigManager::GetVideoGeneratorSettings() {
  std::lock_guard lock(mutex_);
  VideoGeneratorSettings s = config_.VideoGenerator;
  if (s.BatchSize <= 0) s.BatchSize = 1;
  if (s.Concurrent <= 0) s.Concurrent = 25;
  return s;
}

std::string ConfigManager::GetTheme() {
  std::lock_guard lock(mutex_);
  return config_.UI.Theme.empty() ? "auto" : config_.UI.Theme;
}

std::string ConfigManager::GetLanguage() {
  std::lock_guard lock(mutex_);
  return config_.UI.Language.empty() ? "auto" : config_.UI.Language;
}

UISettings ConfigManager::GetUISettings() {
  std::lock_guard lock(mutex_);
  return config_.UI;
}

WindowSettings ConfigManager::GetWindowSettings() {
  std::lock_guard lock(mutex_);
  return config_.Window;
}

std::string ConfigManager::GetOutputDirectory() {
  std::lock_guard lock(mutex_);
  // A computed fallback is neither created nor checked for write access.
  return config_.OutputDirectory.empty() ? defaultOutputDirectory(configPath_) : config_.OutputDirectory;
}

bool ConfigManager::GetEmbedGenerationDetails() {
  std::lock_guard lock(mutex_);
  return config_.EmbedGenerationDetails;
}

RetrySettings ConfigManager::GetRetrySettings() {
  std::lock_guard lock(mutex_);
  return config_.Retry;
}

Prices ConfigManager::GetPricing() {
  std::lock_guard lock(mutex_);
  return config_.Pricing;
}

BudgetSettings ConfigManager::GetBudget() {
  std::lock_guard lock(mutex_);
  return config_.Budget;
}

ConfirmSettings ConfigManager::GetConfirmSettings() {
  std::lock_guard lock(mutex_);
  return config_.Confirm;
}

bool ConfigManager::GetPromptExpansion() {
  std::lock_guard lock(mutex_);
  return config_.PromptExpansion;
}

// ---- updaters -------------------------------------------------------------------------------

Status ConfigManager::UpdatePricing(Prices prices) {
  // The caller's copy is normalised before the lock, so validation never holds up readers.
  repairPricing(prices);
  std::lock_guard lock(mutex_);
  config_.Pricing = std::move(prices);
  return saveConfig();
}

Status ConfigManager::UpdateBudget(BudgetSettings budget) {
  repairBudget(budget);
  std::lock_guard lock(mutex_);
  config_.Budget = budget;
  return saveConfig();
}

Status ConfigManager::UpdateConfirmSettings(ConfirmSettings confirm) {
  repairConfirm(confirm);
  std::lock_guard lock(mutex_);
  config_.Confirm = confirm;
  return saveConfig();
}

Status ConfigManager::UpdatePromptExpansion(bool expand) {
  std::lock_guard lock(mutex_);
  config_.PromptExpansion = expand;
  return saveConfig();
}

Status ConfigManager::UpdateEmbedGenerationDetails(bool embed) {
  std::lock_guard lock(mutex_);
  config_.EmbedGenerationDetails = embed;
  return saveConfig();
}

Status ConfigManager::UpdateRetrySettings(RetrySettings s) {
  repairRetry(s);
  std::lock_guard lock(mutex_);
  config_.Retry = s;
  return saveConfig();
}

Status ConfigManager::UpdateAPIKey(const std::string& key) {
  // Checked before the lock; an invalid key leaves the stored one unchanged.
  PICTAVO_TRY(checkHeaderKey(key, ""));
  std::lock_guard lock(mutex_);
  config_.APIKey = key;
  return saveConfig();
}

Status ConfigManager::UpdateLLMBasePrompt(const std::string& prompt) {
  std::lock_guard lock(mutex_);
  // Not validated; an empty value is stored and GetLLMBasePrompt then returns the default.
  config_.PromptFactory.BasePrompt = prompt;
  return saveConfig();
}

Status ConfigManager::UpdateLLMConcurrentReqs(std::int64_t reqs) {
  std::lock_guard lock(mutex_);
  // For example, 0 becomes 1 here, while the load repair turns values below 1 into 5.
  config_.PromptFactory.ConcurrentReqs = reqs <= 0 ? 1 : reqs;
  return saveConfig();
}

Status ConfigManager::UpdateLLMProxyURL(const std::string& proxyURL) {
  std::lock_guard lock(mutex_);
  config_.PromptFactory.ProxyURL = proxyURL;
  return saveConfig();
}

Status ConfigManager::UpdateSelectedLLMProvider(const std::string& provider) {
  PICTAVO_TRY(checkProvider(provider));
  std::lock_guard lock(mutex_);
  config_.PromptFactory.SelectedProvider = provider;
  return saveConfig();
}

Status ConfigManager::UpdateLLMProviderConfig(const std::string& provider, const LLMProviderConfig& cfg) {
  PICTAVO_TRY(checkProvider(provider));
  PICTAVO_TRY(checkHeaderKey(cfg.APIKey, " for " + provider));
  std::lock_guard lock(mutex_);
  // Replaces the whole entry; an empty model is stored and filled in by GetLLMProviderConfig when
  // read.
  config_.PromptFactory.Providers[provider] = cfg;
  return saveConfig();
}

Status ConfigManager::UpdatePromptFactorySettings(const PromptFactorySettings& settings) {
  // Every key is checked before anything is stored, so one bad key leaves the whole record
  // unchanged.
  for (const auto& [name, provider] : settings.Providers) PICTAVO_TRY(checkHeaderKey(provider.APIKey, " for " + name));
  std::lock_guard lock(mutex_);
  config_.PromptFactory = settings;
  return saveConfig();
}

Status ConfigManager::UpdateImageGeneratorSettings(ImageGeneratorSettings s) {
  // ResizeHeight is stored as given; GetImageGeneratorSettings substitutes 1080 for values of 0 or
  // less.
  clampSeed(s.Seed, "ImageGenerator");
  if (s.BatchSize <= 0) s.BatchSize = 1;
  if (s.Concurrent <= 0) s.Concurrent = 1;
  std::lock_guard lock(mutex_);
  config_.ImageGenerator = s;
  return saveConfig();
}

Status ConfigManager::UpdateImageTransformSettings(ImageTransformSettings s) {
  clampSeed(s.Seed, "ImageTransform");
  if (s.BatchSize <= 0) s.BatchSize = 1;
  if (s.Concurrent <= 0) s.Concurrent = 1;
  std::lock_guard lock(mutex_);
  config_.ImageTransform = s;
  return saveConfig();
}

Status ConfigManager::UpdateVideoGeneratorSettings(VideoGeneratorSettings s) {
  clampSeed(s.Seed, "Video");
  if (s.BatchSize <= 0) s.BatchSize = 1;
  if (s.Concurrent <= 0) s.Concurrent = 1;
  std::lock_guard lock(mutex_);
  config_.VideoGenerator = s;
  return saveConfig();
}

// Caller must hold mutex_; only "light", "dark" and "auto" are accepted.
Status ConfigManager::updateThemeLocked(const std::string& theme) {
  if (theme != "light" && theme != "dark" && theme != "auto")
    return errorf("invalid theme: %s (must be light, dark, or auto)", theme);
  config_.UI.Theme = theme;
  return saveConfig();
}

// Caller must hold mutex_; only "en", "ru" and "auto" are accepted.
Status ConfigManager::updateLanguageLocked(const std::string& language) {
  if (language != "en" && language != "ru" && language != "auto")
    return errorf("invalid language: %s (must be en, ru, or auto)", language);
  config_.UI.Language = language;
  return saveConfig();
}

Status ConfigManager::UpdateTheme(const std::string& theme) {
  std::lock_guard lock(mutex_);
  return updateThemeLocked(theme);
}

Status ConfigManager::UpdateLanguage(const std::string& language) {
  std::lock_guard lock(mutex_);
  return updateLanguageLocked(language);
}

Status ConfigManager::UpdateUISettings(const UISettings& settings) {
  // One lock for all three steps, so no other change lands between them.
  std::lock_guard lock(mutex_);
  // Each helper also saves. If the language is rejected, the theme set by the first step stays in
  // config_ and on disk.
  PICTAVO_TRY(updateThemeLocked(settings.Theme));
  PICTAVO_TRY(updateLanguageLocked(settings.Language));
  // The whole record is then assigned and saved again, so a successful call writes the file three
  // times.
  config_.UI = settings;
  return saveConfig();
}

Status ConfigManager::UpdateWindowSettings(WindowSettings s) {
  // The %+v form comes from formatRecord in config.h.
  logPrintf("Updating window settings: %+v", s);
  // Defaults here differ from the load repair. For example, {X: 20000, Width: 50} becomes {X: 100,
  // Width: 680}, while a loaded file would give -1 and 1200.
  if (s.X < -2000) {
    logPrintf("X position %d too negative, resetting to -1", s.X);
    s.X = -1;
  }
  if (s.Y < -2000) {
    logPrintf("Y position %d too negative, resetting to -1", s.Y);
    s.Y = -1;
  }
  if (s.X > 10000) {
    logPrintf("X position %d too large, resetting to 100", s.X);
    s.X = 100;
  }
  if (s.Y > 10000) {
    logPrintf("Y position %d too large, resetting to 100", s.Y);
    s.Y = 100;
  }
  if (s.Width < 100) {
    logPrintf("Width %d too small, setting to 680", s.Width);
    s.Width = 680;
  }
  if (s.Height < 100) {
    logPrintf("Height %d too small, setting to 660", s.Height);
    s.Height = 660;
  }
  logPrintf("Final window settings after validation: %+v", s);
  // All checks run on the copy before the lock is taken.
  std::lock_guard lock(mutex_);
  config_.Window = s;
  return saveConfig();
}

Status ConfigManager::SetOutputDirectory(const std::string& path) {
  // The folder check does I/O; it runs before the lock so readers are not held up by it.
  PICTAVO_TRY_ASSIGN(std::string absolute, validateAndEnsureDirectory(path));
  std::lock_guard lock(mutex_);
  // Stores the expanded absolute path, so "~/out" is saved as <home>/out.
  config_.OutputDirectory = absolute;
  return saveConfig();
}

}  // namespace pictavo
