// Crop + resize of a saved 2K result: ImageResizer against the `vips` command line doing the same
// work on the same file in the same run, and the same crop + resize followed by writing the
// generation details, as the pipelines do with every result.
#include <benchmark/benchmark.h>

#include "platform/process_launcher.h"
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/generation_details.h"
#include "backend/img_resizer.h"
#include "platform/files.h"
#include "platform/image.h"
#include "platform/paths.h"

extern char** environ;

namespace {

using namespace pictavo;

constexpr int kSide = 2048;

// A square result as a generation service would return it: smooth shading with some grain, which is
// what a JPEG codec spends its time on (flat colour would flatter both sides).
std::string sampleJPEG() {
  std::string pixels;
  pixels.reserve(std::size_t{kSide} * kSide * 3);
  std::uint32_t state = 1;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      state = state * 1664525 + 1013904223;
      int grain = static_cast<int>(state >> 28) - 8;
      double shade = 0.5 + 0.5 * std::sin(x / 97.0) * std::cos(y / 131.0);
      int r = static_cast<int>(40 + 180 * shade) + grain;
      int g = static_cast<int>(60 + 120 * (static_cast<double>(y) / kSide)) + grain;
      int b = static_cast<int>(200 - 150 * shade * (static_cast<double>(x) / kSide)) + grain;
      for (int v : {r, g, b}) pixels += static_cast<char>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
  auto image = Image::fromPixels(kSide, kSide, 3, pixels);
  auto jpeg = image ? image->encodeJPEG(90) : std::unexpected(image.error());
  return jpeg ? *jpeg : std::string();
}

class Workspace {
 public:
  Workspace() {
    std::string pattern = tempDirectory() + "/pictavo-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    pristine_ = sampleJPEG();
  }
  ~Workspace() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  bool ready() const { return !dir_.empty() && !pristine_.empty(); }
  Status restore(const std::string& path) const { return writeFileAtomically(path, pristine_, 0644); }

 private:
  std::string dir_;
  std::string pristine_;
};

const Workspace& workspace() {
  static const Workspace w;
  return w;
}

// The resizer logs each step; thousands of lines on the terminal would measure the terminal.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(STDERR_FILENO)) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

// The record a pipeline writes, with a prompt of a typical length.
GenerationDetails sampleDetails() {
  GenerationDetails d;
  d.prompt = "A lighthouse on a rocky coast at dusk, waves breaking below, warm light in the lantern room, "
             "storm clouds gathering over the sea, cinematic, highly detailed";
  d.negativePrompt = "blurry, text, watermark";
  d.provider = "google_fx";
  d.seed = 123456;
  d.aspectRatio = "IMAGE_ASPECT_RATIO_LANDSCAPE";
  d.taskIndex = 41;
  d.jobId = "3f1c2a9e-5b7d-4e21-9c0a-8d6f4b2e1a70";
  d.program = "Pictavo";
  d.programVersion = "3.0.1";
  d.createdAt = "2026-12-17T03:00:00Z";
  return d;
}

void cropAndResize(benchmark::State& state, bool withDetails) {
  const Workspace& w = workspace();
  if (!w.ready()) return state.SkipWithError("cannot prepare the sample image");
  std::string path = w.file(withDetails ? "ours-details.jpg" : "ours.jpg");
  GenerationDetails details = sampleDetails();
  ImageResizer resizer = NewImageResizer();
  QuietStderr quiet;
  for (auto _ : state) {
    state.PauseTiming();
    Status restored = w.restore(path);
    state.ResumeTiming();
    if (!restored) return state.SkipWithError(restored.error().text().c_str());
    auto cropped = resizer.CropTo169(path);
    if (!cropped) return state.SkipWithError(cropped.error().text().c_str());
    auto resized = resizer.ResizeImageToTarget(path, 1080);
    if (!resized) return state.SkipWithError(resized.error().text().c_str());
    if (withDetails) {
      if (auto written = writeGenerationDetails(path, details); !written)
        return state.SkipWithError(written.error().text().c_str());
    }
  }
  auto dims = resizer.GetImageDimensions(path);
  if (!dims || *dims != ImageDimensions{1920, 1080}) state.SkipWithError("unexpected result size");
  if (withDetails) {
    auto read = readGenerationDetails(path);
    if (!read || *read != details) state.SkipWithError("the details did not read back");
  }
}

void BM_ImageResizerCropAndResize(benchmark::State& state) { cropAndResize(state, false); }
BENCHMARK(BM_ImageResizerCropAndResize)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same, then the generation details written into the final file (one metadata rewrite, no decode).
void BM_ImageResizerCropAndResizeWithDetails(benchmark::State& state) { cropAndResize(state, true); }
BENCHMARK(BM_ImageResizerCropAndResizeWithDetails)->Unit(benchmark::kMillisecond)->UseRealTime();

// The write alone, on the final 1920×1080 file: what the difference of the two above should be,
// measured without their noise.
void BM_WriteGenerationDetailsJPEG(benchmark::State& state) {
  const Workspace& w = workspace();
  if (!w.ready()) return state.SkipWithError("cannot prepare the sample image");
  std::string path = w.file("final.jpg");
  ImageResizer resizer = NewImageResizer();
  QuietStderr quiet;
  Status restored = w.restore(path);
  if (!restored) return state.SkipWithError(restored.error().text().c_str());
  if (!resizer.CropTo169(path) || !resizer.ResizeImageToTarget(path, 1080)) return state.SkipWithError("cannot make the final file");
  GenerationDetails details = sampleDetails();
  for (auto _ : state) {
    if (auto written = writeGenerationDetails(path, details); !written)
      return state.SkipWithError(written.error().text().c_str());
  }
}
BENCHMARK(BM_WriteGenerationDetailsJPEG)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs a peer command to its end; true when it exited with status 0.
bool run(std::vector<std::string> args) {
  std::string program = args.front();
  args.erase(args.begin());
  return systemProcessLauncher().run(program, args).has_value();
}

// Peer: the same crop (2048×1152 from row 448) and scale (0.9375, cubic, JPEG quality 90) with two
// `vips` commands. Its intermediate is libvips' own uncompressed format, so it saves one JPEG encode
// and decode that the resizer, which rewrites the file after each step, has to pay.
void BM_VipsCommandLineCropAndResize(benchmark::State& state) {
  const Workspace& w = workspace();
  if (!w.ready()) return state.SkipWithError("cannot prepare the sample image");
  std::string path = w.file("peer.jpg"), intermediate = w.file("peer-crop.v");
  for (auto _ : state) {
    state.PauseTiming();
    Status restored = w.restore(path);
    state.ResumeTiming();
    if (!restored) return state.SkipWithError(restored.error().text().c_str());
    if (!run({"vips", "crop", path, intermediate, "0", "448", "2048", "1152"}) ||
        !run({"vips", "resize", intermediate, path + "[Q=90]", "0.9375", "--kernel", "cubic"}))
      return state.SkipWithError("the vips command failed (is libvips-tools installed?)");
  }
}
BENCHMARK(BM_VipsCommandLineCropAndResize)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the peer pays before any image work: two starts of the `vips` program.
void BM_VipsCommandLineStartup(benchmark::State& state) {
  for (auto _ : state) {
    if (!run({"vips", "--version"}) || !run({"vips", "--version"}))
      return state.SkipWithError("the vips command failed (is libvips-tools installed?)");
  }
}
BENCHMARK(BM_VipsCommandLineStartup)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
