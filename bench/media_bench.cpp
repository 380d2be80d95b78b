// The media library and the image server against their peers, measured in the same run:
// - listing 10,000 pictures and videos against a bare loop that only stats each file and reads its
//   first 4 KiB;
// - a cold 800×600 thumbnail of a 4000×3000 JPEG through the handler against `vipsthumbnail`
//   making the same size, and a cache hit.
#include <benchmark/benchmark.h>

#include "platform/process_launcher.h"
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/dynamic_file_loader.h"
#include "backend/file_service.h"
#include "backend/media_test_support.h"
#include "platform/files.h"
#include "platform/image.h"
#include "platform/paths.h"

extern char** environ;

namespace {

using namespace pictavo;

// Both the folder builder and BM_ListMedia's final check use this count, so a listing that returns
// fewer or more entries is reported as an error.
constexpr int kListedFiles = 10'000;

// A photograph-like picture: smooth shading with grain, what codecs spend their time on.
std::string photo(int width, int height, int quality) {
  // The byte count is computed in std::size_t, three bytes (RGB) per pixel; for 4000x3000 that is
  // 36,000,000 bytes.
  std::string pixels(static_cast<std::size_t>(width) * height * 3, '\0');
  // A fixed starting state makes every call with the same size produce the same pixels, so runs
  // compare like with like.
  std::uint32_t state = 1;
  char* p = pixels.data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // A 32-bit linear congruential step that wraps modulo 2^32 by unsigned overflow.
      state = state * 1664525 + 1013904223;
      // The top four bits give 0..15; subtracting 8 gives grain from -8 to 7.
      int grain = static_cast<int>(state >> 28) - 8;
      // sin times cos lies in [-1, 1], so shade stays in [0, 1].
      double shade = 0.5 + 0.5 * std::sin(x / 97.0) * std::cos(y / 131.0);
      // Red follows the shading, green ramps from 60 at the top to nearly 180 at the bottom, and
      // blue falls with shade across the width: with shade 1 at the right edge, blue is about 50
      // before grain.
      int values[3] = {static_cast<int>(40 + 180 * shade) + grain, static_cast<int>(60 + 120.0 * y / height) + grain,
                       static_cast<int>(200 - 150 * shade * x / width) + grain};
      for (int v : values) *p++ = static_cast<char>(std::clamp(v, 0, 255));
    }
  }
  auto image = Image::fromPixels(width, height, 3, pixels);
  // A failed pixel import carries its error forward, so only one check is needed below.
  auto jpeg = image ? image->encodeJPEG(quality) : std::unexpected(image.error());
  // Any failure yields an empty string, which PhotoFolder treats as not ready.
  return jpeg ? *jpeg : std::string();
}

std::string makeTempFolder() {
  // mkdtemp fills in the trailing XXXXXX in place, so on success pattern holds the created
  // folder's path; on failure the empty result leaves the folder not ready.
  std::string pattern = tempDirectory() + "/pictavo-bench-XXXXXX";
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// One folder of 10,000 media files: JPEG, PNG, WebP and GIF pictures of several sizes (a few
// encoded pictures written under many names) and one MP4 in twenty.
class LibraryFolder {
 public:
  // With no folder, ready_ stays false and the destructor removes nothing.
  LibraryFolder() : root_(makeTempFolder()) {
    if (root_.empty()) return;
    std::vector<std::pair<std::string, std::string>> kinds;  // extension, bytes
    // Three sizes times three encodings, plus the GIF below, give ten kinds that the files cycle
    // through.
    for (auto [w, h] : {std::pair{640, 360}, std::pair{1024, 1024}, std::pair{1408, 768}}) {
      // PNG and WebP get a flat grey picture, while the JPEG is a shaded photo at a quarter of
      // each side, e.g. 160x90 for 640x360.
      auto pixels = std::string(static_cast<std::size_t>(w) * h * 3, '\x70');
      auto image = Image::fromPixels(w, h, 3, pixels);
      if (!image) return;
      kinds.emplace_back(".jpg", photo(w / 4, h / 4, 85));
      // An encoding failure here leaves an empty file of that kind instead of stopping the build.
      kinds.emplace_back(".png", image->encodePNG().value_or(""));
      kinds.emplace_back(".webp", image->encodeWebPLossless().value_or(""));
    }
    // Only a 10-byte GIF header followed by 400 zero bytes, not a complete picture.
    kinds.emplace_back(".gif", std::string("GIF89a\x80\x02\x68\x01", 10) + std::string(400, '\0'));
    // tkhd takes width and height as 16.16 fixed point, hence the shift, giving a 1920x1080 track.
    std::string video = testing::mp4(testing::box("mvhd", std::string(100, '\0')) +
                                     testing::trak(testing::tkhd(0, 1920u << 16, 1080u << 16)));
    for (int i = 0; i < kListedFiles; ++i) {
      // Every twentieth file, starting at 0, is an MP4: 500 of the 10,000.
      bool mp4 = i % 20 == 0;
      // The other files cycle through the kinds by index; e.g. file 1 gets kinds[1], a PNG, and
      // file 21 also gets kinds[1].
      const auto& [ext, bytes] = mp4 ? std::pair<std::string, std::string>{".mp4", video} : kinds[static_cast<std::size_t>(i) % kinds.size()];
      std::string path = root_ + "/result_" + std::to_string(i) + ext;
      if (!writeFileAtomically(path, bytes, 0644, Durability::Replaced)) return;
      // Each file gets a modification time one second after the previous one, so no two files
      // share a time.
      testing::setModifiedTime(path, 1'700'000'000 + i);
    }
    // The folder counts as ready only once every file has been written.
    ready_ = true;
  }
  ~LibraryFolder() {
    std::error_code ec;
    // The error_code overload keeps a removal failure from throwing out of the destructor.
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  bool ready() const { return ready_; }
  const std::string& path() const { return root_; }

 private:
  std::string root_;
  bool ready_ = false;
};

const LibraryFolder& library() {
  // Built once, on first use, and shared by both listing benchmarks; removed at program exit.
  static const LibraryFolder folder;
  return folder;
}

void BM_ListMedia(benchmark::State& state) {
  const LibraryFolder& folder = library();
  if (!folder.ready()) return state.SkipWithError("cannot prepare the folder");
  testing::FolderConfig config(folder.path());
  FileService files(config, systemProcessLauncher(), systemPickers());
  std::size_t listed = 0;
  for (auto _ : state) {
    auto media = files.GetMedia();
    if (!media) return state.SkipWithError(media.error().text().c_str());
    // Only the last iteration's count is kept and checked after the loop.
    listed = media->size();
  }
  state.counters["files"] = static_cast<double>(listed);
  if (listed != kListedFiles) state.SkipWithError("not every file was listed");
}
BENCHMARK(BM_ListMedia)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peer: the bare cost of the same folder: read its entries, stat each file, read its first 4 KiB.
void BM_BareStatAndRead4KiB(benchmark::State& state) {
  const LibraryFolder& folder = library();
  if (!folder.ready()) return state.SkipWithError("cannot prepare the folder");
  std::vector<char> buffer(4096);
  std::size_t seen = 0;
  for (auto _ : state) {
    seen = 0;
    DIR* dir = ::opendir(folder.path().c_str());
    if (dir == nullptr) return state.SkipWithError("cannot open the folder");
    while (dirent* entry = ::readdir(dir)) {
      // Skips "." and ".." and any other name starting with a dot.
      if (entry->d_name[0] == '.') continue;
      std::string path = folder.path() + "/" + entry->d_name;
      struct stat st {};
      // Files that cannot be stat'ed or opened are left out of the count rather than failing the
      // run.
      if (::stat(path.c_str(), &st) != 0) continue;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // A single read of at most 4 KiB per file.
      benchmark::DoNotOptimize(::read(fd, buffer.data(), buffer.size()));
      ::close(fd);
      ++seen;
    }
    ::closedir(dir);
  }
  state.counters["files"] = static_cast<double>(seen);
}
BENCHMARK(BM_BareStatAndRead4KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- thumbnails ---------------------------------------------------------------------------------

class PhotoFolder {
 public:
  PhotoFolder() : root_(makeTempFolder()) {
    if (root_.empty()) return;
    // out holds the source photo; tmp holds the loader's cache and the peer's output.
    std::filesystem::create_directories(root_ + "/out");
    std::filesystem::create_directories(root_ + "/tmp");
    std::string jpeg = photo(4000, 3000, 90);
    ready_ = !jpeg.empty() && writeFileAtomically(root_ + "/out/photo.jpg", jpeg, 0644, Durability::Replaced);
  }
  ~PhotoFolder() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  bool ready() const { return ready_; }
  std::string file(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
  bool ready_ = false;
};

const PhotoFolder& photos() {
  static const PhotoFolder folder;
  return folder;
}

// The loader keeps its cache under $TMPDIR; the benchmark's own folder stands in for it.
struct Server {
  explicit Server(const PhotoFolder& folder) : config(folder.file("out")) {
    ::setenv("TMPDIR", folder.file("tmp").c_str(), 1);
    loader = NewDynamicFileLoader(config);
    ::unsetenv("TMPDIR");
    // One request for the photo, built once and reused by every call.
    request = ServerRequest::fromTarget("GET", "/images/photo.jpg").value();
  }
  void clearCache() const {
    std::error_code ec;
    // Errors are collected in ec and ignored, so a missing cache folder just leaves nothing to
    // remove.
    for (const auto& entry : std::filesystem::directory_iterator(loader->cacheDirectory(), ec)) std::filesystem::remove(entry.path(), ec);
  }
  testing::FolderConfig config;
  std::unique_ptr<DynamicFileLoader> loader;
  ServerRequest request;
};

void BM_ThumbnailCold(benchmark::State& state) {
  const PhotoFolder& folder = photos();
  if (!folder.ready()) return state.SkipWithError("cannot prepare the photo");
  Server server(folder);
  for (auto _ : state) {
    // Emptying the cache is kept out of the timing, so each timed call makes a thumbnail from the
    // source.
    state.PauseTiming();
    server.clearCache();
    state.ResumeTiming();
    ServerResponse r = server.loader->ServeHTTP(server.request);
    // An X-Cache header means the answer came from the cache, which would not be a cold thumbnail.
    if (r.status != 200 || r.headers.has("X-Cache")) return state.SkipWithError("not a fresh thumbnail");
    benchmark::DoNotOptimize(r.body.data());
  }
  // This extra request, untimed, checks that the thumbnail is 800x600, the 4:3 source scaled to
  // fit.
  auto size = Image::readSize(server.loader->ServeHTTP(server.request).readBody().value_or(""), ImageDecoder::JPEG);
  if (!size || *size != ImageSize{800, 600}) state.SkipWithError("unexpected thumbnail size");
}
BENCHMARK(BM_ThumbnailCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThumbnailCacheHit(benchmark::State& state) {
  const PhotoFolder& folder = photos();
  if (!folder.ready()) return state.SkipWithError("cannot prepare the photo");
  Server server(folder);
  // One untimed request after an empty cache fills it, so every timed request should hit.
  server.clearCache();
  if (server.loader->ServeHTTP(server.request).status != 200) return state.SkipWithError("no thumbnail");
  for (auto _ : state) {
    // The handler's answer and the bytes a server then sends.
    ServerResponse r = server.loader->ServeHTTP(server.request);
    auto body = r.readBody();
    // The bytes must also be readable, as a server would send them.
    if (r.headers.get("X-Cache") != "HIT" || !body) return state.SkipWithError("not a cache hit");
    benchmark::DoNotOptimize(body->data());
  }
}
// Cache hits are timed in microseconds; the cold cases take milliseconds.
BENCHMARK(BM_ThumbnailCacheHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Runs a peer command to its end; true when it exited with status 0.
bool run(std::vector<std::string> args) {
  // The first argument names the program and the rest become its arguments.
  std::string program = args.front();
  args.erase(args.begin());
  return systemProcessLauncher().run(program, args).has_value();
}

// Peer: the libvips command-line thumbnailer making the same 800×600 JPEG at the same quality.
void BM_VipsThumbnail(benchmark::State& state) {
  const PhotoFolder& folder = photos();
  if (!folder.ready()) return state.SkipWithError("cannot prepare the photo");
  // Every iteration writes the same output file over again.
  std::string output = folder.file("tmp/peer.jpg");
  for (auto _ : state) {
    // The [Q=85] suffix is libvips' save option for JPEG quality.
    if (!run({"vipsthumbnail", folder.file("out/photo.jpg"), "--size", "800x600", "-o", output + "[Q=85]"}))
      return state.SkipWithError("vipsthumbnail failed (is libvips-tools installed?)");
  }
  auto bytes = readFile(output);
  auto size = bytes ? Image::readSize(*bytes, ImageDecoder::JPEG) : std::unexpected(bytes.error());
  if (!size || *size != ImageSize{800, 600}) state.SkipWithError("unexpected peer thumbnail size");
}
BENCHMARK(BM_VipsThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the peer pays before any image work: starting the program.
void BM_VipsThumbnailStartup(benchmark::State& state) {
  for (auto _ : state) {
    // --vips-version prints the version and exits, so this measures only startup and teardown.
    if (!run({"vipsthumbnail", "--vips-version"})) return state.SkipWithError("vipsthumbnail failed");
  }
}
BENCHMARK(BM_VipsThumbnailStartup)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
