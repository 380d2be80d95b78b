/*
 * Exercises ConfigManager against real files in a private temporary root, where $HOME is set to
 * the root's home folder, $XDG_CONFIG_HOME is unset and the working directory is an empty folder.
 * With that setup, ConfigManager::New resolves to home/.config/Pictavo/pictavo.config unless the
 * working directory holds its own pictavo.config. Most tests write YAML to that file, load a
 * manager and then check the getters, the captured log lines and the file text left behind. Update
 * tests check validation, clamping and persistence, usually by opening a second manager with NewAt
 * on the same path. The last tests cover the bound bridge calls, the camelCase JSON form read by
 * the page, and a YAML reader outside the program.
 */
#include "backend/config_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "bridge/bound_services.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

using testing::LogCapture;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// A home folder, a configuration folder and an empty working directory of the test's own.
class ConfigTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so root_ exists before its paths are used, and
  // cwd_ gets a folder that makeDir has already created. Destruction runs in reverse: the working
  // directory and both variables are restored before the temporary root goes away.
  ConfigTest()
      : home_("HOME", root_.file("home")), xdg_("XDG_CONFIG_HOME", std::nullopt), cwd_(makeDir(root_.file("work"))) {
    // The home folder is created here rather than in an initialiser. Setting HOME does not need
    // the folder, but the tests that write under it or expand "~" do.
    makeDir(root_.file("home"));
  }

  // Returns its argument so it can feed an initialiser. create_directories makes every missing
  // parent, does nothing for a folder that already exists, and throws a filesystem_error when
  // creation fails.
  static std::string makeDir(const std::string& path) {
    std::filesystem::create_directories(path);
    return path;
  }
  // Because XDG_CONFIG_HOME is unset, this path under HOME is where the manager looks when the
  // working directory has no file.
  std::string configFile() const { return root_.file("home/.config/Pictavo/pictavo.config"); }
  std::string defaultOutput() const { return root_.file("home/Pictures/Pictavo"); }
  // A fresh home has no .config/Pictavo folder, so the folder is made before the file is written.
  void writeConfig(const std::string& content) const {
    makeDir(root_.file("home/.config/Pictavo"));
    root_.write("home/.config/Pictavo/pictavo.config", content);
  }
  // Uses EXPECT rather than ASSERT because an ASSERT cannot return from a function that yields a
  // value. Each caller asserts on the returned pointer, which is null when New failed. The error
  // text is streamed only on failure, since error() exists only then.
  std::unique_ptr<ConfigManager> load() {
    auto manager = ConfigManager::New();
    EXPECT_TRUE(manager) << (manager ? "" : manager.error().text());
    return manager ? std::move(*manager) : nullptr;
  }
  std::string fileText() const { return root_.read("home/.config/Pictavo/pictavo.config"); }

  // Declared first so it is built before, and destroyed after, the members that point into it.
  TempDir root_;
  ScopedEnv home_;
  ScopedEnv xdg_;
  ScopedCwd cwd_;
};

// Each case starts with no file, and then writes nothing, an empty file, unparsable YAML or YAML
// of the wrong type. Every case must end with the same defaults written back to disk.
TEST_F(ConfigTest, MissingEmptyAndBrokenFilesBecomeDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    const char* logged;
  } cases[] = {
      {"missing", std::nullopt, nullptr},
      {"empty", "", nullptr},
      {"syntax error", "window_settings: [unclosed\n", "error parsing config file, using defaults: "},
      {"wrong type", "window_settings:\n  width: wide\n", "error unmarshaling config, using defaults: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file. Removing a file that is not there only returns false.
    std::filesystem::remove(configFile());
    // A nullopt content skips the write, which gives the missing-file case. An empty string still
    // creates an empty file.
    if (c.content) writeConfig(*c.content);
    // A fresh capture per case, so a line logged by an earlier case cannot satisfy this one.
    LogCapture log;
    auto config = load();
    ASSERT_TRUE(config);
    // The expected record is the defaults with the output folder placed under this test's home,
    // which is the folder a load settles on.
    Config want = defaultConfig();
    want.OutputDirectory = defaultOutput();
    EXPECT_EQ(config->GetPromptFactorySettings(), want.PromptFactory);
    EXPECT_EQ(config->GetWindowSettings(), want.Window);
    EXPECT_EQ(config->GetImageGeneratorSettings(), want.ImageGenerator);
    EXPECT_EQ(config->GetOutputDirectory(), defaultOutput());
    EXPECT_TRUE(config->GetEmbedGenerationDetails());
    // The retry defaults are: retries off, 5 attempts and a 300-second wait.
    EXPECT_EQ(config->GetRetrySettings(), (RetrySettings{false, 5, 300}));
    // The defaults were written over whatever was there.
    EXPECT_NE(fileText().find("selected_provider: \"openai\""), std::string::npos);
    // Masking with 0777 drops the file-type bits, so the check sees only the permission bits: read
    // and write for the owner alone.
    struct stat st {};
    ASSERT_EQ(::stat(configFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A null logged text means this case checks no log line. It does not mean that nothing was
    // logged.
    if (c.logged) {
      bool found = false;
      // rfind(prefix, 0) == 0 tests for a prefix. Only the prefix is fixed because the reader's
      // own message follows it.
      for (const auto& line : log.lines()) found = found || line.rfind(c.logged, 0) == 0;
      EXPECT_TRUE(found) << c.logged;
    }
  }
}

// Whatever a user can write into the file loads: as written when it converts, else as the defaults
// with the documented log line; nothing ends the process.
TEST_F(ConfigTest, AnySettingsFileLoads) {
  // The first prefix marks text that is not valid YAML at all. The second marks YAML that parses
  // but does not convert to the settings record.
  const std::string parsing = "error parsing config file, using defaults: ";
  const std::string unmarshaling = "error unmarshaling config, using defaults: ";
  // 5000 unclosed brackets nest deeper than the reader accepts, so that case fails at parsing. The
  // 300 balanced pairs in the next string are valid YAML, but they sit where a provider record
  // belongs, so that case fails at conversion instead.
  std::string deep(5000, '[');
  std::string deepUnderAKey = "prompt_factory_settings: {providers: {openai: " + std::string(300, '[') +
                              std::string(300, ']') + "}}\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::string logged;  // empty: the file loads as written
    std::string apiKey;  // what loads when it does
  } cases[] = {
      {"a list as a provider name", "api_key: k\nprompt_factory_settings: {providers: {[x]: {}}}\n", unmarshaling, ""},
      {"a mapping as a provider name", "prompt_factory_settings:\n  providers:\n    ? {a: 1}\n    : {api_key: p}\n",
       unmarshaling, ""},
      {"an empty provider name", "api_key: k\nprompt_factory_settings: {providers: {~: {}}}\n", "", "k"},
      {"a list as a key of the top level", "api_key: k\n[a, b]: 1\n", "", "k"},
      {"a mapping as a key of a record", "api_key: k\nwindow_settings: {{w: 1}: 2, width: 900}\n", "", "k"},
      {"a list as a key of the top level only", "[api_key]: k\n", "", ""},
      {"anchors and aliases", "api_key: &k shared\nimage_generator_settings: &g {concurrent: 7}\nimage_transform_settings: *g\n"
       "prompt_factory_settings: {providers: {openai: {api_key: *k}}}\n", "", "shared"},
      {"an alias into itself", "api_key: k\nprompt_factory_settings: &p {providers: {openai: *p}}\n", "", "k"},
      {"a record that aliases itself", "window_settings: &w {width: *w}\n", unmarshaling, ""},
      {"an undefined alias", "api_key: *nowhere\n", parsing, ""},
      {"a tag on a scalar", "api_key: !!binary aGVsbG8=\n", "", "aGVsbG8="},
      {"a tag on a mapping", "api_key: k\nui_settings: !custom {theme: dark}\n", "", "k"},
      {"a mapping where text belongs", "api_key: !custom {a: 1}\n", unmarshaling, ""},
      {"a list at the top", "- api_key\n- k\n", unmarshaling, ""},
      {"deep nesting", "api_key: " + deep + "\n", parsing, ""},
      {"deep nesting where a record belongs", deepUnderAKey, unmarshaling, ""},
      {"two documents", "api_key: first\n---\napi_key: second\n", "", "first"},
  };
  // The same file is written over case by case. Cases that fail to convert expect an empty API key
  // because the defaults hold none; for example, the two-document case keeps only the first
  // document's "first".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.yaml);
    LogCapture log;
    auto config = load();
    ASSERT_TRUE(config);
    // The tagged-scalar case expects the text after the tag exactly as written, so the tag alone
    // changes nothing.
    EXPECT_EQ(config->GetAPIKey(), c.apiKey);
    bool logged = false;
    // The empty-check guard matters here because every line starts with the empty string, and
    // without it a case that expects no log line would always count as logged.
    for (const auto& line : log.lines()) logged = logged || (!c.logged.empty() && line.starts_with(c.logged));
    EXPECT_EQ(logged, !c.logged.empty()) << c.logged;
    // A file that did not convert is replaced by the defaults at once; one that did stays as written.
    EXPECT_EQ(fileText() == c.yaml, c.logged.empty());
  }
}

// A width of 50 is the only value in the file, so this shows both the window repair and how every
// absent field is filled.
TEST_F(ConfigTest, FileHoldingOnlyASmallWindowWidthIsRepaired) {
  writeConfig("window_settings:\n  width: 50\n");
  LogCapture log;
  auto config = load();
  ASSERT_TRUE(config);
  // The fields are X, Y, Width, Height and Maximized. The width falls back to 1200 and the absent
  // height takes the default 800, while the absent X and Y stay 0.
  EXPECT_EQ(config->GetWindowSettings(), (WindowSettings{0, 0, 1200, 800, false}));
  EXPECT_TRUE(log.contains("Window width 50 suspiciously small, using default"));
  auto g = config->GetImageGeneratorSettings();
  EXPECT_EQ(g.ResizeHeight, 1080);
  EXPECT_EQ(g.BatchSize, 1);
  EXPECT_EQ(g.Concurrent, 25);
  EXPECT_FALSE(g.ImgResizeEnabled) << "missing booleans stay false";
  EXPECT_EQ(g.AspectRatio, "IMAGE_ASPECT_RATIO_LANDSCAPE");
  // The transform record's missing booleans are also false here, even though a fresh default file
  // has image resizing turned on (see the written-file test below).
  EXPECT_EQ(config->GetImageTransformSettings(), (ImageTransformSettings{1080, 1, 25, false, false, 0, false}));
  EXPECT_EQ(config->GetVideoGeneratorSettings(), (VideoGeneratorSettings{1, 25, 0, false}));
  EXPECT_EQ(config->GetUISettings(), (UISettings{"auto", "auto"}));
  auto pf = config->GetPromptFactorySettings();
  EXPECT_EQ(pf.BasePrompt, kDefaultBasePrompt);
  // Pins the default prompt's length as well as its text, at 658 characters.
  EXPECT_EQ(pf.BasePrompt.size(), 658u);
  EXPECT_EQ(pf.SelectedProvider, "openai");
  EXPECT_EQ(pf.ConcurrentReqs, 5);
  EXPECT_EQ(pf.Providers, defaultProviderCatalogue());
  EXPECT_EQ(config->GetOutputDirectory(), defaultOutput());
  EXPECT_TRUE(log.contains("Setting output directory to default: " + defaultOutput()));
  EXPECT_EQ(fileText(), "window_settings:\n  width: 50\n") << "repairs are written only at the next change";
}

// Window positions from -2000 to 10000 load as written, and one step past either bound becomes -1.
// A seed of 2147483648, one above the int32 maximum, clamps to 2147483647, and a negative seed
// becomes 0. For a concurrency of 0 or a batch size of 0 the defaults come back, 25 and 1.
TEST_F(ConfigTest, LoadTimeRangeRepairs) {
  struct Case {
    std::string yaml;
    std::function<bool(ConfigManager&)> check;
    const char* logged;
  } cases[] = {
      {"window_settings: {x: -2000, y: 10000}", [](ConfigManager& c) { auto w = c.GetWindowSettings(); return w.X == -2000 && w.Y == 10000; }, nullptr},
      {"window_settings: {x: -2001}", [](ConfigManager& c) { return c.GetWindowSettings().X == -1; }, "Window X position -2001 out of reasonable range, resetting"},
      {"window_settings: {y: 10001}", [](ConfigManager& c) { return c.GetWindowSettings().Y == -1; }, "Window Y position 10001 out of reasonable range, resetting"},
      {"image_generator_settings: {seed: 2147483648}", [](ConfigManager& c) { return c.GetImageGeneratorSettings().Seed == 2147483647; }, "ImageGenerator Seed 2147483648 exceeds int32 max, clamping to 2147483647"},
      {"image_generator_settings: {seed: -5}", [](ConfigManager& c) { return c.GetImageGeneratorSettings().Seed == 0; }, "ImageGenerator Seed -5 is negative, setting to 0"},
      {"image_transform_settings: {seed: 2147483648}", [](ConfigManager& c) { return c.GetImageTransformSettings().Seed == 2147483647; }, "ImageTransform Seed 2147483648 exceeds int32 max, clamping to 2147483647"},
      {"video_generator_settings: {seed: -5}", [](ConfigManager& c) { return c.GetVideoGeneratorSettings().Seed == 0; }, "Video Seed -5 is negative, setting to 0"},
      {"image_generator_settings: {resize_height: -3}", [](ConfigManager& c) { return c.GetImageGeneratorSettings().ResizeHeight == 1080; }, "ResizeHeight -3 is below minimum 1, using default"},
      {"image_generator_settings: {batch_size: 0}", [](ConfigManager& c) { return c.GetImageGeneratorSettings().BatchSize == 1; }, "image batch size 0 is below minimum 1, using default"},
      {"image_generator_settings: {concurrent: 0}", [](ConfigManager& c) { return c.GetImageGeneratorSettings().Concurrent == 25; }, "max concurrent 0 is below minimum 1, using default"},
      {"video_generator_settings: {concurrent: 0}", [](ConfigManager& c) { return c.GetVideoGeneratorSettings().Concurrent == 25; }, "Video Concurrent 0 is below minimum, using default"},
      {"window_settings: {height: 99}", [](ConfigManager& c) { return c.GetWindowSettings().Height == 800; }, "Window height 99 suspiciously small, using default"},
      // Lenient scalars: quoted numbers and numeric booleans read as their values.
      {"image_generator_settings: {concurrent: '7', img_resize_enabled: 1}", [](ConfigManager& c) { auto g = c.GetImageGeneratorSettings(); return g.Concurrent == 7 && g.ImgResizeEnabled; }, nullptr},
      // A file from before the details setting embeds them and keeps everything else it holds.
      {"window_settings: {width: 900}\nimage_generator_settings: {img_resize_enabled: false}", [](ConfigManager& c) { return c.GetEmbedGenerationDetails() && c.GetWindowSettings().Width == 900 && !c.GetImageGeneratorSettings().ImgResizeEnabled; }, nullptr},
      {"embed_generation_details: ~", [](ConfigManager& c) { return c.GetEmbedGenerationDetails(); }, nullptr},
      {"embed_generation_details: false", [](ConfigManager& c) { return !c.GetEmbedGenerationDetails(); }, nullptr},
      {"embed_generation_details: 0\nwindow_settings: {width: 900}", [](ConfigManager& c) { return !c.GetEmbedGenerationDetails() && c.GetWindowSettings().Width == 900; }, nullptr},
  };
  // Case texts carry no final line break, so one is added before writing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    writeConfig(c.yaml + "\n");
    LogCapture log;
    auto config = load();
    ASSERT_TRUE(config);
    EXPECT_TRUE(c.check(*config));
    // Cases with a null log text check only the loaded value.
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged));
    }
  }
}

// The retry record starts at its own defaults where the file says nothing of it, and puts back the
// default of a limit out of its range with one log line each.
TEST_F(ConfigTest, RetrySettingsLoadWithDefaultsAndRepairs) {
  // Both prefixes start with "Retry max", so the filter below picks out exactly the two repair
  // messages.
  const std::string attempts = "Retry max attempts ";
  const std::string wait = "Retry max wait ";
  struct Case {
    std::string yaml;
    RetrySettings want;
    std::vector<std::string> logged;  // every "Retry ..." line, and no other
  } cases[] = {
      {"api_key: k", {false, 5, 300}, {}},
      {"retry_settings: ~", {false, 5, 300}, {}},
      {"retry_settings: {}", {false, 5, 300}, {}},
      {"retry_settings: {enabled: true}", {true, 5, 300}, {}},
      {"retry_settings: {max_attempts: 3}", {false, 3, 300}, {}},
      {"retry_settings: {max_wait_seconds: 60, max_attempts: ~}", {false, 5, 60}, {}},
      {"retry_settings: {enabled: true, max_attempts: 1, max_wait_seconds: 3600}", {true, 1, 3600}, {}},
      {"retry_settings: {enabled: 1, max_attempts: '20', max_wait_seconds: 1}", {true, 20, 1}, {}},
      {"retry_settings: {enabled: true, max_attempts: 0, max_wait_seconds: 3601}", {true, 5, 300},
       {"Retry max attempts 0 out of range 1..20, using default", "Retry max wait 3601 seconds out of range 1..3600, using default"}},
      {"retry_settings: {max_attempts: 21, max_wait_seconds: 90}", {false, 5, 90},
       {"Retry max attempts 21 out of range 1..20, using default"}},
      {"retry_settings: {max_attempts: 4, max_wait_seconds: -5}", {false, 4, 300},
       {"Retry max wait -5 seconds out of range 1..3600, using default"}},
  };
  // Each field falls back on its own: in the case with max_attempts set to ~, the attempts return
  // to 5 while the wait of 60 is kept. Limits outside 1..20 attempts or 1..3600 seconds are reset
  // to 5 and 300.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    writeConfig(c.yaml + "\n");
    LogCapture log;
    auto config = load();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->GetRetrySettings(), c.want);
    std::vector<std::string> logged;
    for (const auto& line : log.lines())
      if (line.starts_with(attempts) || line.starts_with(wait)) logged.push_back(line);
    // Comparing whole vectors also fixes the order: the attempts line comes before the wait line
    // when both are logged.
    EXPECT_EQ(logged, c.logged);
  }
}

// Prices and caps: none unless set, money read as exact decimal text, values out of range repaired
// with a log line as other settings are, and what is stored is what the next start reads.
TEST_F(ConfigTest, PricesCapsAndConfirmationLoadRepairAndSurviveAReload) {
  // Money is held as millionths of the currency unit. For example, 0.04 becomes 40000, 12.5
  // becomes 12500000 and 5 becomes 5000000, and the text "0.035" becomes 35000 just as a bare
  // number would. Budget fields run per-job generations, per-day generations, per-job money and
  // per-day money, and the confirmation record is generations then money, with a default of 200
  // and no money limit.
  struct Case {
    std::string yaml;
    Prices prices;
    BudgetSettings budget;
    ConfirmSettings confirm;
    std::vector<std::string> logged;  // lines naming pricing, budget or confirmation
  } cases[] = {
      {"api_key: k", {}, {}, {200, std::nullopt}, {}},
      {"pricing: {currency: usd, text_to_image: 0.04, transform: '0.035'}\nbudget: {per_job_generations: 100, "
       "per_day_money: '12.5'}\nconfirm_above: {generations: 0, money: 5}",
       {"USD", 40000, 35000, std::nullopt}, {100, std::nullopt, std::nullopt, 12500000}, {0, 5000000}, {}},
      {"pricing: {currency: dollars, video: -1, transform: 1.2.3}\nbudget: {per_day_generations: 0}\n"
       "confirm_above: {generations: -3}",
       {"", std::nullopt, std::nullopt, std::nullopt},
       {},
       {200, std::nullopt},
       {"Setting pricing.transform: invalid price \"1.2.3\": not a number, ignored",
        "Setting pricing.video: invalid price \"-1\": negative, ignored",
        "Pricing currency 'dollars' is not a three-letter code, prices are shown without one",
        "Budget of 0 generations per day is below 1, no cap is set",
        "Confirmation above -3 generations is below 0, using default"}},
  };
  // In the third case, each bad value drops to none or to its default with one log line. The
  // currency "usd" is upper-cased, while "dollars" is cleared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    writeConfig(c.yaml + "\n");
    LogCapture log;
    auto config = load();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->GetPricing(), c.prices);
    EXPECT_EQ(config->GetBudget(), c.budget);
    EXPECT_EQ(config->GetConfirmSettings(), c.confirm);
    std::vector<std::string> logged;
    // A substring match catches the "Setting pricing.…" lines, and prefixes catch the currency,
    // budget and confirmation lines.
    for (const auto& line : log.lines())
      if (line.find("pricing") != std::string::npos || line.starts_with("Pricing") || line.starts_with("Budget") ||
          line.starts_with("Confirmation"))
        logged.push_back(line);
    EXPECT_EQ(logged, c.logged);

    // Stored and read back as they are.
    ASSERT_TRUE(config->UpdatePricing(c.prices));
    ASSERT_TRUE(config->UpdateBudget(c.budget));
    ASSERT_TRUE(config->UpdateConfirmSettings(c.confirm));
    ASSERT_TRUE(config->UpdatePromptExpansion(true));
    auto reloaded = ConfigManager::NewAt(configFile());
    ASSERT_TRUE(reloaded);
    EXPECT_EQ((*reloaded)->GetPricing(), c.prices);
    EXPECT_EQ((*reloaded)->GetBudget(), c.budget);
    EXPECT_EQ((*reloaded)->GetConfirmSettings(), c.confirm);
    EXPECT_TRUE((*reloaded)->GetPromptExpansion());
  }
  // The page's form: decimal text, null when not set; a price that is none is refused.
  nlohmann::json page = Prices{"USD", 40000, std::nullopt, 1500000};
  EXPECT_EQ(page, (nlohmann::json{{"currency", "USD"}, {"text_to_image", "0.04"}, {"transform", nullptr}, {"video", "1.5"}}));
  // Reading JSON gives the missing currency "" and a null price none, and "0.05" becomes 50000.
  EXPECT_EQ(nlohmann::json({{"text_to_image", "0.05"}, {"video", nullptr}}).get<Prices>(), (Prices{"", 50000, std::nullopt, std::nullopt}));
  // Text that is not a number is refused with std::out_of_range, not read as none.
  EXPECT_THROW((void)nlohmann::json({{"transform", "cheap"}}).get<Prices>(), std::out_of_range);
}

// A retry record that is a bare number, a list, or holds a word where a count belongs makes the
// whole file fail to convert. The api_key on the next line is lost with it.
TEST_F(ConfigTest, UnreadableRetrySettingsMakeTheFileDefaults) {
  for (const char* yaml : {"retry_settings: 5\napi_key: k\n", "retry_settings: [1]\napi_key: k\n",
                           "retry_settings: {max_attempts: many}\napi_key: k\n"}) {
    SCOPED_TRACE(yaml);
    writeConfig(yaml);
    LogCapture log;
    auto config = load();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->GetAPIKey(), "") << "the whole file was replaced";
    EXPECT_EQ(config->GetRetrySettings(), (RetrySettings{false, 5, 300}));
    bool logged = false;
    for (const auto& line : log.lines()) logged = logged || line.starts_with("error unmarshaling config, using defaults: ");
    EXPECT_TRUE(logged);
  }
}

// An update repairs as loading does, and what it stores is what the next start reads.
TEST_F(ConfigTest, RetrySettingsUpdateRepairsAndSurvivesAReload) {
  // One manager serves every case, so each update writes over the last. The final case leaves
  // retries on, with 3 attempts and 300 seconds.
  auto config = load();
  ASSERT_TRUE(config);
  struct Case {
    RetrySettings given;
    RetrySettings stored;
    std::vector<std::string> logged;
  } cases[] = {
      {{true, 7, 90}, {true, 7, 90}, {}},
      {{true, 20, 3600}, {true, 20, 3600}, {}},
      {{false, 1, 1}, {false, 1, 1}, {}},
      {{true, 0, 120}, {true, 5, 120}, {"Retry max attempts 0 out of range 1..20, using default"}},
      {{false, 21, 0}, {false, 5, 300},
       {"Retry max attempts 21 out of range 1..20, using default", "Retry max wait 0 seconds out of range 1..3600, using default"}},
      {{true, 3, 3601}, {true, 3, 300}, {"Retry max wait 3601 seconds out of range 1..3600, using default"}},
  };
  // The same 1..20 and 1..3600 ranges apply as on load. For example, {false, 21, 0} is stored as
  // {false, 5, 300} with two log lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.given.MaxAttempts) + " attempts, " + std::to_string(c.given.MaxWaitSeconds) + " s");
    LogCapture log;
    ASSERT_TRUE(config->UpdateRetrySettings(c.given));
    EXPECT_EQ(config->GetRetrySettings(), c.stored);
    for (const auto& line : c.logged) EXPECT_TRUE(log.contains(line)) << line;
    std::size_t retryLines = 0;
    // A bool adds as 0 or 1, so this counts every line starting "Retry ". Matching that count to
    // the expected lines shows no other repair was logged.
    for (const auto& line : log.lines()) retryLines += line.starts_with("Retry ");
    EXPECT_EQ(retryLines, c.logged.size());

    // A second manager on the same path must read exactly what the update stored.
    auto reloaded = ConfigManager::NewAt(configFile());
    ASSERT_TRUE(reloaded);
    EXPECT_EQ((*reloaded)->GetRetrySettings(), c.stored);
  }
  // The last case's stored record must appear in the file under snake_case keys, indented by two
  // spaces.
  EXPECT_NE(fileText().find("retry_settings:\n  enabled: true\n  max_attempts: 3\n  max_wait_seconds: 300\n"), std::string::npos)
      << fileText();
}

// The page reads and stores the record with the file's snake_case keys.
TEST_F(ConfigTest, RetrySettingsThroughTheBoundCalls) {
  auto config = load();
  ASSERT_TRUE(config);
  // After binding, the manager's methods are reached by class and method name with JSON arguments,
  // which is how the page calls them.
  BridgeRegistry registry;
  bindConfigManager(registry, *config);
  // Returns the call's JSON text, or the error text behind an "error: " prefix so both can be
  // compared as one string.
  auto read = [&] {
    auto got = registry.call("ConfigManager", "GetRetrySettings", nlohmann::json::array());
    return got ? *got : "error: " + got.error().text();
  };
  // The getter answers with the file's snake_case keys, not the camelCase used by other records'
  // page form.
  EXPECT_EQ(read(), R"({"enabled":false,"max_attempts":5,"max_wait_seconds":300})");

  struct Case {
    const char* name;
    nlohmann::json record;
    std::string result;  // "null", or the start of the error text
    std::string after;
  } cases[] = {
      {"a whole record", {{"enabled", true}, {"max_attempts", 3}, {"max_wait_seconds", 45}}, "null",
       R"({"enabled":true,"max_attempts":3,"max_wait_seconds":45})"},
      {"a partial record takes the defaults", {{"enabled", true}}, "null", R"({"enabled":true,"max_attempts":5,"max_wait_seconds":300})"},
      {"an out-of-range number is repaired", {{"enabled", false}, {"max_attempts", 99}, {"max_wait_seconds", 10}}, "null",
       R"({"enabled":false,"max_attempts":5,"max_wait_seconds":10})"},
      {"a text where a number belongs", {{"enabled", true}, {"max_attempts", "three"}},
       "error: invalid arguments for ConfigManager.UpdateRetrySettings: ",
       R"({"enabled":false,"max_attempts":5,"max_wait_seconds":10})"},
      {"a number beyond a whole number", {{"max_wait_seconds", 1e300}},
       "error: invalid arguments for ConfigManager.UpdateRetrySettings: ",
       R"({"enabled":false,"max_attempts":5,"max_wait_seconds":10})"},
      {"camelCase keys are not read", {{"enabled", true}, {"maxAttempts", 9}, {"maxWaitSeconds", 9}}, "null",
       R"({"enabled":true,"max_attempts":5,"max_wait_seconds":300})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Arguments always go as a JSON array, here holding the record as its single element.
    auto got = registry.call("ConfigManager", "UpdateRetrySettings", nlohmann::json::array({c.record}));
    std::string text = got ? *got : "error: " + got.error().text();
    EXPECT_TRUE(text.starts_with(c.result)) << text;
    EXPECT_EQ(read(), c.after);
  }
}

// Providers in the file are merged with the built-in catalogue. OpenAI keeps the catalogue model
// because the file gives only a key, Anthropic keeps the file's model, and providers the file
// never names come from the catalogue unchanged.
TEST_F(ConfigTest, ProvidersMergeWithTheCatalogue) {
  writeConfig(
      "prompt_factory_settings:\n"
      "  providers:\n"
      "    openai: {api_key: sk-1}\n"
      "    anthropic: {api_key: ak, model: claude}\n");
  auto config = load();
  ASSERT_TRUE(config);
  auto providers = config->GetPromptFactorySettings().Providers;
  EXPECT_EQ(providers["openai"], (LLMProviderConfig{"sk-1", "gpt-4.1-nano"}));
  EXPECT_EQ(providers["anthropic"], (LLMProviderConfig{"ak", "claude"}));
  EXPECT_EQ(providers["gemini"], (LLMProviderConfig{"", "gemini-2.0-flash-lite"}));
  EXPECT_EQ(providers["openrouter"], (LLMProviderConfig{"", "google/gemini-2.0-flash-exp:free"}));
}

// A pictavo.config in the working directory is read in place of the one in the settings folder,
// and configPath reports the file actually used.
TEST_F(ConfigTest, WorkingDirectoryFileTakesPrecedence) {
  writeConfig("api_key: from-config-folder\n");
  root_.write("work/pictavo.config", "api_key: from-working-dir\n");
  auto config = load();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->GetAPIKey(), "from-working-dir");
  EXPECT_EQ(config->configPath(), root_.file("work/pictavo.config"));
}

// The saved output path names a regular file, so loading logs the message, falls back to the
// default folder and creates that folder.
TEST_F(ConfigTest, UnusableSavedOutputDirectoryFallsBackToDefault) {
  root_.write("a-file", "x");
  writeConfig("output_directory: " + root_.file("a-file") + "\n");
  LogCapture log;
  auto config = load();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->GetOutputDirectory(), defaultOutput());
  EXPECT_TRUE(log.contains("Saved output directory '" + root_.file("a-file") + "' does not exist, using default"));
  EXPECT_TRUE(std::filesystem::is_directory(defaultOutput()));
}

// Errors are wrapped with a prefix at each level, so the text starts with the load step's prefix
// and then the read step's prefix.
TEST_F(ConfigTest, UnreadableFileFailsStartUp) {
  // A directory where the file should be cannot be read as a file.
  makeDir(configFile());
  auto manager = ConfigManager::New();
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().text().rfind("failed to load config: failed to read config file: ", 0), 0u)
      << manager.error().text();
}

TEST_F(ConfigTest, MissingHomeAndConfigFolderFails) {
  // The fixture has already unset XDG_CONFIG_HOME, so with HOME also gone no settings folder can
  // be found. The variable is restored when noHome leaves scope.
  ScopedEnv noHome("HOME", std::nullopt);
  auto manager = ConfigManager::New();
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().text(),
            "failed to initialize config path: failed to get user config directory: neither $XDG_CONFIG_HOME nor "
            "$HOME are defined");
}

// Covers the refusals first: a path that is a regular file, and an empty path.
TEST_F(ConfigTest, ValidateAndEnsureDirectory) {
  root_.write("regular", "x");
  auto notDir = validateAndEnsureDirectory(root_.file("regular"));
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().text(), "path exists but is not a directory: " + root_.file("regular"));

  auto empty = validateAndEnsureDirectory("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "directory path cannot be empty");

  LogCapture log;
  // A leading "~/" is expanded to HOME, and every missing folder down to "inner" is created. No
  // ".write_test" file may be left behind in the new folder.
  auto made = validateAndEnsureDirectory("~/new-folder/inner");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, root_.file("home/new-folder/inner"));
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  EXPECT_FALSE(std::filesystem::exists(*made + "/.write_test"));
  EXPECT_TRUE(log.contains("Created output directory: " + *made));

  // A relative path is resolved against the working directory and normalised: "rel/../out" becomes
  // work/out.
  auto relative = validateAndEnsureDirectory("rel/../out");
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, root_.file("work/out"));

  // directoryExists also expands "~". It is false for an empty path and for a regular file.
  EXPECT_TRUE(directoryExists("~/new-folder"));
  EXPECT_FALSE(directoryExists(""));
  EXPECT_FALSE(directoryExists(root_.file("regular")));
}

// A refused folder must leave the stored output directory unchanged, while a new folder that can
// be created is accepted at once.
TEST_F(ConfigTest, UnwritableOutputDirectoryIsRefusedAndNothingStored) {
  auto config = load();
  ASSERT_TRUE(config);
  // Root writes through permission bits, so take a folder no one can create files in.
  std::string locked = ::geteuid() == 0 ? "/proc/self" : makeDir(root_.file("locked"));
  // Replaces all permission bits with read and search for the owner only, so no file can be
  // created inside it.
  if (::geteuid() != 0) std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  std::string before = config->GetOutputDirectory();
  auto result = config->SetOutputDirectory(locked);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text().rfind("directory exists but is not writable: ", 0), 0u) << result.error().text();
  EXPECT_EQ(config->GetOutputDirectory(), before);

  ASSERT_TRUE(config->SetOutputDirectory(root_.file("work/chosen")));
  EXPECT_EQ(config->GetOutputDirectory(), root_.file("work/chosen"));
}

// Runs every update on one manager and then checks the combined state. A refused update must leave
// its setting as it was.
TEST_F(ConfigTest, UpdatesCheckClampAndPersist) {
  auto config = load();
  ASSERT_TRUE(config);
  struct Case {
    const char* name;
    std::function<Status(ConfigManager&)> update;
    const char* error;  // nullptr when the update succeeds
  } cases[] = {
      {"theme Dark", [](ConfigManager& c) { return c.UpdateTheme("Dark"); }, "invalid theme: Dark (must be light, dark, or auto)"},
      {"theme dark", [](ConfigManager& c) { return c.UpdateTheme("dark"); }, nullptr},
      {"language de", [](ConfigManager& c) { return c.UpdateLanguage("de"); }, "invalid language: de (must be en, ru, or auto)"},
      {"provider OpenAI", [](ConfigManager& c) { return c.UpdateSelectedLLMProvider("OpenAI"); },
       "invalid provider: OpenAI (must be one of [openai gemini anthropic openrouter])"},
      {"provider config for unknown", [](ConfigManager& c) { return c.UpdateLLMProviderConfig("mistral", {"k", "m"}); },
       "invalid provider: mistral (must be one of [openai gemini anthropic openrouter])"},
      {"provider config anthropic", [](ConfigManager& c) { return c.UpdateLLMProviderConfig("anthropic", {"ak", ""}); }, nullptr},
      {"concurrent reqs 0", [](ConfigManager& c) { return c.UpdateLLMConcurrentReqs(0); }, nullptr},
      // Keys are sent as header values: a line break would smuggle in a header of its own.
      {"service key", [](ConfigManager& c) { return c.UpdateAPIKey("sk-good"); }, nullptr},
      {"service key with LF", [](ConfigManager& c) { return c.UpdateAPIKey("sk-1\nX-Evil: 1"); },
       "invalid API key: it must not contain line breaks or other control characters"},
      {"service key with CR", [](ConfigManager& c) { return c.UpdateAPIKey("sk-1\r"); },
       "invalid API key: it must not contain line breaks or other control characters"},
      {"provider key with CRLF", [](ConfigManager& c) { return c.UpdateLLMProviderConfig("gemini", {"g\r\nk", "m"}); },
       "invalid API key for gemini: it must not contain line breaks or other control characters"},
      {"provider table with a LF key",
       [](ConfigManager& c) {
         // The proxy URL travels in the same update as the bad key. The check further down that it
         // stays empty shows that the whole update is refused, not just the key.
         PromptFactorySettings pf = c.GetPromptFactorySettings();
         pf.Providers["openai"].APIKey = "sk\n";
         pf.ProxyURL = "http://proxy.example:3128";
         return c.UpdatePromptFactorySettings(pf);
       },
       "invalid API key for openai: it must not contain line breaks or other control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Case 'concurrent reqs 0' is accepted but stored as 1, as the getter check below shows.
    auto result = c.update(*config);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
    } else {
      EXPECT_TRUE(result) << result.error().text();
    }
  }
  // Only the lowercase theme was accepted, and the refused language leaves "auto" in place.
  EXPECT_EQ(config->GetTheme(), "dark");
  EXPECT_EQ(config->GetLanguage(), "auto");
  EXPECT_EQ(config->GetSelectedLLMProvider(), "openai");
  EXPECT_EQ(config->GetLLMConcurrentReqs(), 1);
  // An empty model is kept as given, and Anthropic's catalogue model is empty as well.
  EXPECT_EQ(config->GetLLMProviderConfig("anthropic"), (LLMProviderConfig{"ak", ""}));
  EXPECT_NE(fileText().find("theme: \"dark\""), std::string::npos);
  // Refused keys leave nothing behind, in memory or in the file.
  EXPECT_EQ(config->GetAPIKey(), "sk-good");
  EXPECT_EQ(config->GetLLMProviderConfig("gemini").APIKey, "");
  EXPECT_EQ(config->GetLLMProviderConfig("openai").APIKey, "");
  EXPECT_EQ(config->GetLLMProxyURL(), "");
  EXPECT_EQ(fileText().find("X-Evil"), std::string::npos);

  // Theme first, then language: a bad language leaves the new theme stored.
  auto ui = config->UpdateUISettings({"light", "de"});
  ASSERT_FALSE(ui);
  EXPECT_EQ(ui.error().text(), "invalid language: de (must be en, ru, or auto)");
  EXPECT_EQ(config->GetTheme(), "light");
}

// Clamping on update differs from repair on load. Here a concurrency of -3 becomes 1, where a
// loaded 0 becomes the default 25.
TEST_F(ConfigTest, GeneratorSettingsAreClampedOnUpdateAndFilledOnRead) {
  auto config = load();
  ASSERT_TRUE(config);
  LogCapture log;
  // The fields are resize height, aspect ratio, batch size, concurrency, two booleans, seed and
  // seed lock. Batch 0 becomes 1, concurrency -3 becomes 1 and seed -1 becomes 0.
  ASSERT_TRUE(config->UpdateImageGeneratorSettings({0, "IMAGE_ASPECT_RATIO_PORTRAIT", 0, -3, true, false, -1, true}));
  auto g = config->GetImageGeneratorSettings();
  EXPECT_EQ(g.BatchSize, 1);
  EXPECT_EQ(g.Concurrent, 1);
  EXPECT_EQ(g.Seed, 0);
  EXPECT_EQ(g.ResizeHeight, 1080) << "a stored 0 is reported as 1080";
  EXPECT_TRUE(log.contains("ImageGenerator Seed -1 is negative, setting to 0"));
  EXPECT_NE(fileText().find("resize_height: 0"), std::string::npos) << "the 0 itself is stored";

  // A height of 500 is kept, batch -1 and concurrency 0 become 1, and kMaxSeed + 1 clamps to
  // kMaxSeed, which is 2147483647 as the log line shows.
  ASSERT_TRUE(config->UpdateImageTransformSettings({500, -1, 0, false, true, kMaxSeed + 1, false}));
  EXPECT_EQ(config->GetImageTransformSettings(), (ImageTransformSettings{500, 1, 1, false, true, kMaxSeed, false}));
  EXPECT_TRUE(log.contains("ImageTransform Seed 2147483648 exceeds int32 max, clamping to 2147483647"));

  // Video fields are batch size, concurrency, seed and seed lock. The two zeros become 1 and the
  // seed -9 becomes 0.
  ASSERT_TRUE(config->UpdateVideoGeneratorSettings({0, 0, -9, true}));
  EXPECT_EQ(config->GetVideoGeneratorSettings(), (VideoGeneratorSettings{1, 1, 0, true}));
  EXPECT_TRUE(log.contains("Video Seed -9 is negative, setting to 0"));
}

// The limits here are not the ones used on load. On update, an X below the range becomes -1, a
// large Y becomes 100, and small sizes become 680 by 660 rather than the 1200 by 800 defaults. The
// record is logged before and after these limits apply.
TEST_F(ConfigTest, WindowSettingsUpdateLimits) {
  auto config = load();
  ASSERT_TRUE(config);
  LogCapture log;
  ASSERT_TRUE(config->UpdateWindowSettings({-3000, 10001, 50, 50, false}));
  EXPECT_EQ(config->GetWindowSettings(), (WindowSettings{-1, 100, 680, 660, false}));
  EXPECT_TRUE(log.contains("Updating window settings: {X:-3000 Y:10001 Width:50 Height:50 Maximized:false}"));
  EXPECT_TRUE(log.contains("X position -3000 too negative, resetting to -1"));
  EXPECT_TRUE(log.contains("Y position 10001 too large, resetting to 100"));
  EXPECT_TRUE(log.contains("Width 50 too small, setting to 680"));
  EXPECT_TRUE(log.contains("Height 50 too small, setting to 660"));
  EXPECT_TRUE(log.contains("Final window settings after validation: {X:-1 Y:100 Width:680 Height:660 Maximized:false}"));
}

// An empty model given for Gemini is read back as its catalogue model, and an empty base prompt is
// read back as the default prompt.
TEST_F(ConfigTest, ProviderGettersAndDefaults) {
  auto config = load();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->GetLLMProviderConfig("anthropic"), (LLMProviderConfig{"", ""}));
  EXPECT_EQ(config->GetLLMProviderConfig("gemini"), (LLMProviderConfig{"", "gemini-2.0-flash-lite"}));
  EXPECT_FALSE(config->HasLLMProviderKey("gemini"));
  ASSERT_TRUE(config->UpdateLLMProviderConfig("gemini", {"gk", ""}));
  EXPECT_TRUE(config->HasLLMProviderKey("gemini"));
  EXPECT_EQ(config->GetLLMProviderConfig("gemini"), (LLMProviderConfig{"gk", "gemini-2.0-flash-lite"}));
  ASSERT_TRUE(config->UpdateLLMBasePrompt(""));
  EXPECT_EQ(config->GetLLMBasePrompt(), kDefaultBasePrompt);
  EXPECT_FALSE(config->HasAPIKey());
  ASSERT_TRUE(config->UpdateAPIKey("svc"));
  EXPECT_TRUE(config->HasAPIKey());
}

// Moves the settings folder aside and puts a regular file at its path, so creating the folder
// before the write fails.
TEST_F(ConfigTest, FailedWriteKeepsTheValueInMemoryAndTheOldFile) {
  auto config = load();
  ASSERT_TRUE(config);
  std::string before = fileText();
  // The settings folder becomes a place where no file can be created.
  std::string folder = root_.file("home/.config/Pictavo");
  std::filesystem::rename(folder, folder + ".moved");
  root_.write("home/.config/Pictavo", "not a folder");
  auto result = config->UpdateTheme("dark");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text().rfind("failed to create config directory: ", 0), 0u) << result.error().text();
  // The new theme stays in memory even though the write failed, while the moved file keeps its
  // earlier content.
  EXPECT_EQ(config->GetTheme(), "dark");
  EXPECT_EQ(root_.read("home/.config/Pictavo.moved/pictavo.config"), before);
}

// Both arguments are wrapped in single quotes for the shell, so neither may contain one. An empty
// result means the command printed nothing.
std::string runPython(const std::string& script, const std::string& file) {
  return testing::commandOutput("python3 -c '" + script + "' '" + file + "'");
}

// Writes values that are awkward in YAML, such as a key holding a colon, a hash and quotes, and a
// prompt with trailing spaces, quotes and blank lines. Python's YAML loader must then read the
// file back to the same record, as JSON.
TEST_F(ConfigTest, WrittenFileReadsBackEqualInAnIndependentReader) {
  auto config = load();
  ASSERT_TRUE(config);
  std::string prompt = "Line one  \n  indented \"quoted\"\n\nStory: {TEXT}\n";
  ASSERT_TRUE(config->UpdateAPIKey("key: with # and 'quotes'"));
  ASSERT_TRUE(config->UpdateLLMBasePrompt(prompt));
  ASSERT_TRUE(config->UpdateLLMProviderConfig("anthropic", {"ak", "claude-x"}));
  ASSERT_TRUE(config->UpdateLLMProxyURL("http://user:pw@proxy:8080"));
  ASSERT_TRUE(config->UpdateWindowSettings({10, 20, 1000, 700, true}));
  ASSERT_TRUE(config->UpdateImageGeneratorSettings({720, "IMAGE_ASPECT_RATIO_SQUARE", 3, 9, true, true, 123, true}));
  ASSERT_TRUE(config->GetEmbedGenerationDetails());
  ASSERT_TRUE(config->UpdateEmbedGenerationDetails(false));
  ASSERT_TRUE(config->UpdateRetrySettings({true, 7, 90}));
  ASSERT_TRUE(config->UpdatePricing({"EUR", 40000, std::nullopt, 1500000}));
  ASSERT_TRUE(config->UpdateBudget({std::nullopt, 500, 2500000, std::nullopt}));

  std::string got = runPython("import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1])), sort_keys=True))",
                              configFile());
  // Unset prices, budget fields and the confirmation money limit are absent from the expected JSON
  // because the writer leaves them out. JSON object comparison here ignores key order.
  nlohmann::json want = {
      {"api_key", "key: with # and 'quotes'"},
      // Money as decimal text, exact; what is not set is left out.
      {"budget", {{"per_day_generations", 500}, {"per_job_money", "2.5"}}},
      {"confirm_above", {{"generations", 200}}},
      {"embed_generation_details", false},
      {"image_generator_settings",
       {{"aspect_ratio", "IMAGE_ASPECT_RATIO_SQUARE"}, {"aspect_ratio_correction_enabled", true}, {"batch_size", 3},
        {"concurrent", 9}, {"img_resize_enabled", true}, {"resize_height", 720}, {"seed", 123}, {"seed_locked", true}}},
      {"image_transform_settings",
       {{"aspect_ratio_correction_enabled", false}, {"batch_size", 1}, {"concurrent", 25}, {"img_resize_enabled", true},
        {"resize_height", 1080}, {"seed", 0}, {"seed_locked", false}}},
      {"output_directory", defaultOutput()},
      {"pricing", {{"currency", "EUR"}, {"text_to_image", "0.04"}, {"video", "1.5"}}},
      {"prompt_expansion", false},
      {"prompt_factory_settings",
       {{"base_prompt", prompt},
        {"concurrent_reqs", 5},
        {"providers",
         {{"anthropic", {{"api_key", "ak"}, {"model", "claude-x"}}},
          {"gemini", {{"api_key", ""}, {"model", "gemini-2.0-flash-lite"}}},
          {"openai", {{"api_key", ""}, {"model", "gpt-4.1-nano"}}},
          {"openrouter", {{"api_key", ""}, {"model", "google/gemini-2.0-flash-exp:free"}}}}},
        {"proxy_url", "http://user:pw@proxy:8080"},
        {"selected_provider", "openai"}}},
      {"retry_settings", {{"enabled", true}, {"max_attempts", 7}, {"max_wait_seconds", 90}}},
      {"ui_settings", {{"language", "auto"}, {"theme", "auto"}}},
      {"video_generator_settings", {{"batch_size", 1}, {"concurrent", 25}, {"seed", 0}, {"seed_locked", false}}},
      {"window_settings", {{"height", 700}, {"maximized", true}, {"width", 1000}, {"x", 10}, {"y", 20}}},
  };
  ASSERT_FALSE(got.empty()) << "python3 with PyYAML is needed (scripts/bootstrap installs it)";
  EXPECT_EQ(nlohmann::json::parse(got), want);

  // Keys in alphabetical order at the top and in a nested mapping, prompt as a literal block.
  std::string text = fileText();
  // Top-level keys must appear in alphabetical order. Each key is searched for after a line break,
  // except the first line's key, which has none before it and falls back to a plain search.
  std::vector<std::size_t> top;
  for (const char* key : {"api_key:", "embed_generation_details:", "image_generator_settings:", "image_transform_settings:", "output_directory:",
                          "prompt_factory_settings:", "retry_settings:", "ui_settings:", "video_generator_settings:", "window_settings:"})
    top.push_back(text.find(std::string("\n") + key) == std::string::npos ? text.find(key) : text.find(std::string("\n") + key));
  EXPECT_TRUE(std::is_sorted(top.begin(), top.end()));
  // Inside window_settings, "height" must be written before "maximized".
  EXPECT_LT(text.find("  height:"), text.find("  maximized:"));
  // The multi-line prompt must be written as a literal block, which keeps its line breaks and
  // spacing exactly.
  EXPECT_NE(text.find("base_prompt: |"), std::string::npos) << text;

  // And the program reads its own file back to the same record.
  ScopedCwd again(root_.path());
  // The program's own reader must also give back every record the updates set.
  auto reloaded = ConfigManager::NewAt(configFile());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->GetPromptFactorySettings(), config->GetPromptFactorySettings());
  EXPECT_EQ((*reloaded)->GetWindowSettings(), config->GetWindowSettings());
  EXPECT_EQ((*reloaded)->GetAPIKey(), config->GetAPIKey());
  EXPECT_FALSE((*reloaded)->GetEmbedGenerationDetails());
  EXPECT_EQ((*reloaded)->GetRetrySettings(), (RetrySettings{true, 7, 90}));
}

// Four threads each make 25 window updates with reads in between, 100 writes in all. The file left
// at the end must load and match the in-memory record.
TEST_F(ConfigTest, ConcurrentUpdatesLeaveAReadableFile) {
  auto config = load();
  ASSERT_TRUE(config);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        (void)config->UpdateWindowSettings({t, i, 800 + i, 700, false});
        (void)config->GetWindowSettings();
      }
    });
  for (auto& th : threads) th.join();
  auto reloaded = ConfigManager::NewAt(configFile());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->GetWindowSettings(), config->GetWindowSettings());
  // std::distance over a directory_iterator counts the folder's entries. Exactly one entry, the
  // config file, must remain.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_.file("home/.config/Pictavo")),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary files left behind";
}

// The page form uses camelCase keys. A partial record reads its missing fields as zero or false,
// not as defaults: only the seed 5 is set here.
TEST(ConfigJson, PageFormUsesCamelCaseKeysAndReadsPartialRecords) {
  nlohmann::json j = ImageGeneratorSettings{1080, "IMAGE_ASPECT_RATIO_LANDSCAPE", 1, 25, true, false, 7, true};
  EXPECT_EQ(j, (nlohmann::json{{"resizeHeight", 1080}, {"aspectRatio", "IMAGE_ASPECT_RATIO_LANDSCAPE"}, {"batchSize", 1},
                               {"concurrent", 25}, {"imgResizeEnabled", true}, {"aspectRatioCorrectionEnabled", false},
                               {"seed", 7}, {"seedLocked", true}}));
  auto partial = nlohmann::json{{"seed", 5}}.get<VideoGeneratorSettings>();
  EXPECT_EQ(partial, (VideoGeneratorSettings{0, 0, 5, false}));
  nlohmann::json pf = defaultConfig().PromptFactory;
  EXPECT_EQ(pf["providers"]["openai"], (nlohmann::json{{"apiKey", ""}, {"model", "gpt-4.1-nano"}}));
  EXPECT_EQ(pf.get<PromptFactorySettings>(), defaultConfig().PromptFactory);
  nlohmann::json whole = defaultConfig();
  EXPECT_TRUE(whole.contains("windowSettings") && whole.contains("uiSettings") && whole.contains("outputDirectory"));
  EXPECT_EQ(whole["embedGenerationDetails"], true);
  // The whole config uses camelCase at the top, but the retry record inside it keeps its
  // snake_case keys.
  EXPECT_EQ(whole["retrySettings"], (nlohmann::json{{"enabled", false}, {"max_attempts", 5}, {"max_wait_seconds", 300}}));
  EXPECT_EQ(whole.get<Config>().Retry, (RetrySettings{false, 5, 300}));
  // A text where the seed's number belongs throws nlohmann's type_error rather than reading as
  // zero.
  EXPECT_THROW((void)nlohmann::json({{"seed", "five"}}).get<VideoGeneratorSettings>(), nlohmann::json::type_error);
}

}  // namespace
}  // namespace pictavo
