#include "cli/batch_tasks.h"

#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <cwctype>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "backend/media_utils.h"

namespace pictavo::cli {
namespace {

constexpr std::size_t kSlugLength = 30;
constexpr std::int64_t kSeedRange = 1'000'000;
// What saving adds to a base name in the longest name it creates in the folder: the longest
// extension a result gets (".webp", ".webm"), in the name of the temporary copy that is written
// first and renamed ("." + name + ".tmp-" + 16 hex digits, as the atomic writer and the details
// writer make it).
constexpr std::size_t kSavedNameOverhead = 5 + 1 + 5 + 16;

// Decodes one UTF-8 sequence at `i`; a malformed byte reads as U+FFFD (not a letter).
char32_t nextCodePoint(const std::string& s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
  if (extra < 0) {
    ++i;
    return U'\uFFFD';
  }
  char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return U'\uFFFD';
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += extra + 1;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Letters and digits of any script, read through a UTF-8 locale of its own so the process's
// locale stays as it is.
bool isLetterOrDigit(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return cp != U'\uFFFD';
  return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

char lowerAscii(char32_t cp) { return cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp - 'A' + 'a') : static_cast<char>(cp); }

ClientTaskSettings outputSettings(const BatchChoices& choices, std::string prefix, std::int64_t index) {
  ClientTaskSettings s;
  s.FilenamePrefix = std::move(prefix);
  s.TaskIndex = index;
  s.AspectRatioCorrectionEnabled = choices.crop;
  s.ImgResizeEnabled = choices.resizeHeight > 0;
  s.ResizeHeight = choices.resizeHeight;
  return s;
}

// The longest file name `folder` can hold; the folder may not exist yet, its nearest existing
// parent then tells.
std::size_t nameLimit(const std::string& folder) {
  std::error_code ec;
  auto path = std::filesystem::absolute(folder, ec);
  if (ec) return NAME_MAX;
  for (;;) {
    std::error_code missing;
    if (std::filesystem::is_directory(path, missing)) {
      long limit = ::pathconf(path.c_str(), _PC_NAME_MAX);
      return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
    }
    if (path.empty() || path == path.parent_path()) return NAME_MAX;
    path = path.parent_path();
  }
}

}  // namespace

std::string promptSlug(const std::string& prompt) {
  // Words: runs of letters and digits; everything between them is one separator.
  std::vector<std::vector<char32_t>> words;
  bool inWord = false;
  for (std::size_t i = 0; i < prompt.size();) {
    char32_t cp = nextCodePoint(prompt, i);
    if (!isLetterOrDigit(cp)) {
      inWord = false;
      continue;
    }
    if (!inWord) words.emplace_back();
    words.back().push_back(cp);
    inWord = true;
  }
  std::vector<char32_t> slug;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (w > 0) slug.push_back(U'_');
    slug.insert(slug.end(), words[w].begin(), words[w].end());
  }
  // As "Prompt: A cat" reads: the leading word "prompt" goes, in any case, even when it only
  // starts a longer word (the page drops it the same way).
  static constexpr std::string_view kPrompt = "prompt";
  bool leading = slug.size() >= kPrompt.size();
  for (std::size_t k = 0; leading && k < kPrompt.size(); ++k) leading = lowerAscii(slug[k]) == kPrompt[k];
  if (leading) slug.erase(slug.begin(), slug.begin() + kPrompt.size());
  if (slug.size() > kSlugLength) slug.resize(kSlugLength);
  std::string out;
  for (char32_t cp : slug) appendUtf8(out, cp);
  return out;
}

std::string batchStamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
  return text;
}

std::int64_t randomSeed() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(0, kSeedRange - 1)(generator);
}

std::vector<ImageGenerationTask> generationTasks(const std::vector<std::string>& prompts, const BatchChoices& choices) {
  std::vector<ImageGenerationTask> tasks;
  tasks.reserve(prompts.size() * static_cast<std::size_t>(std::max<std::int64_t>(choices.count, 0)));
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    const std::string name = choices.prefix.value_or(promptSlug(prompts[i]));
    for (std::int64_t b = 0; b < choices.count; ++b) {
      std::int64_t seed = choices.seed.next();
      ImageGenerationTask t;
      t.Provider = "google_fx";
      t.GoogleParams = GoogleGenerateParams{prompts[i], seed, choices.aspectRatio};
      t.ClientSettings = outputSettings(
          choices, fmt::format("{}_{}_{}_{}_{}", i + 1, b + 1, seed, name, choices.stamp),
          static_cast<std::int64_t>(i) * choices.count + b);
      tasks.push_back(std::move(t));
    }
  }
  return tasks;
}

std::vector<ImageProcessingTask> transformTasks(const std::vector<std::string>& images, const std::string& prompt,
                                                const BatchChoices& choices) {
  const std::string name = choices.prefix.value_or(promptSlug(prompt));
  std::vector<ImageProcessingTask> tasks;
  for (std::size_t i = 0; i < images.size(); ++i) {
    for (std::int64_t b = 0; b < choices.count; ++b) {
      ImageProcessingTask t;
      t.Provider = "google_fx";
      t.Operation = "transform";
      t.GoogleTransform = GoogleTransformParams{images[i], prompt};
      t.ClientSettings =
          outputSettings(choices, fmt::format("{}_{}_{}_{}", i + 1, b + 1, name, choices.stamp),
                                              static_cast<std::int64_t>(i) * choices.count + b);
      tasks.push_back(std::move(t));
    }
  }
  return tasks;
}

std::vector<VideoGenerationTask> videoTasks(const std::vector<std::string>& prompts, const BatchChoices& choices) {
  std::vector<VideoGenerationTask> tasks;
  tasks.reserve(prompts.size() * static_cast<std::size_t>(std::max<std::int64_t>(choices.count, 0)));
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    const std::string name = choices.prefix.value_or(promptSlug(prompts[i]));
    for (std::int64_t b = 0; b < choices.count; ++b) {
      std::int64_t seed = choices.seed.next();
      VideoGenerationTask t;
      t.Provider = "google_fx";
      t.OperationType = video_operation::FromPrompt;
      t.FromPrompt = GoogleVideoFromPromptParams{prompts[i], choices.aspectRatio, seed};
      // Video tasks carry only a name and an index, as the video form sends them.
      t.ClientSettings.FilenamePrefix = fmt::format("{}_{}_{}_{}_{}", i + 1, b + 1, seed, name, choices.stamp);
      t.ClientSettings.TaskIndex = static_cast<std::int64_t>(i) * choices.count + b;
      tasks.push_back(std::move(t));
    }
  }
  return tasks;
}

Status checkResultNames(const std::vector<std::string>& baseNames, const std::string& folder) {
  const std::size_t limit = nameLimit(folder);
  for (const auto& name : baseNames) {
    PICTAVO_TRY(CheckResultBaseName(name));
    const std::size_t longest = name.size() + kSavedNameOverhead;
    if (longest > limit)
      return fail(fmt::format("file name too long: {} (saving it needs a name of {} bytes, the folder allows {})", name,
                              longest, limit));
  }
  return ok();
}

}  // namespace pictavo::cli
