#pragma once
// The task records of the batch commands, built as the page's forms build them (same file-name
// prefixes, seeds and task indexes), so the pipelines cannot tell the two callers apart.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/image_generation_service.h"
#include "backend/image_transform_service.h"
#include "backend/video_generation_service.h"

namespace pictavo::cli {

// A prompt's short name for file names, as the page makes it: runs of characters other than letters
// and digits (of any script) become "_", a leading "prompt" is dropped, at most 30 characters.
std::string promptSlug(const std::string& prompt);
// The time in UTC as YYYYMMDDHHMMSS; every task of one batch shares it.
std::string batchStamp(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// A seed drawn uniformly from [0, 1 000 000), as the page draws them.
std::int64_t randomSeed();

// Where each task's seed comes from: one fixed seed, or a new one per task.
struct SeedChoice {
  std::optional<std::int64_t> fixed;
  std::function<std::int64_t()> draw = randomSeed;
  std::int64_t next() const { return fixed ? *fixed : draw(); }
};

// What the output of a batch looks like; `prefix` replaces the prompt's slug in file names.
struct BatchChoices {
  std::int64_t count = 1;  // outputs per prompt (per image for transforms)
  std::string aspectRatio;
  SeedChoice seed;
  bool crop = false;
  std::int64_t resizeHeight = 0;  // 0: no resizing
  std::optional<std::string> prefix;
  std::string stamp;
};

std::vector<ImageGenerationTask> generationTasks(const std::vector<std::string>& prompts, const BatchChoices& choices);
// Each image transformed by the one prompt, image by image, copy by copy.
std::vector<ImageProcessingTask> transformTasks(const std::vector<std::string>& images, const std::string& prompt,
                                                const BatchChoices& choices);
std::vector<VideoGenerationTask> videoTasks(const std::vector<std::string>& prompts, const BatchChoices& choices);

// Whether the saver can write a result under each of `baseNames` into `folder`, checked before
// anything is sent: the saver's own rule for a base name, and room within the folder's limit on
// name length for the longest name saving one creates (its temporary copy, with the longest
// extension a result gets). The error names the first that cannot be saved, and why.
Status checkResultNames(const std::vector<std::string>& baseNames, const std::string& folder);

}  // namespace pictavo::cli
