// The image server behind "/images/" on any request target and request headers: the first line of
// the input is the target, each further line a "Name: value" header. Whatever is asked, no file
// outside the output folder is sent, whole or shrunk, and every answer is one the server documents.
// The pictures inside are blue and the one outside red, so a shrunk copy shows where it came from.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "backend/config_manager.h"
#include "backend/dynamic_file_loader.h"
#include "fuzz/fuzz_support.h"
#include "platform/files.h"
#include "platform/image.h"
#include "platform/paths.h"

using namespace pictavo;

namespace {

std::string picture(bool jpeg, bool red = false) {
  std::string pixels;
  for (int i = 0; i < 24 * 16; ++i) pixels += {red ? '\xff' : '\0', '\0', red ? '\0' : '\xff'};
  auto image = Image::fromPixels(24, 16, 3, pixels);
  fuzz::require(image.has_value(), "cannot make the fixture picture");
  auto bytes = jpeg ? image->encodeJPEG(80) : image->encodePNG();
  fuzz::require(bytes.has_value(), "cannot encode the fixture picture");
  return *bytes;
}

struct Fixture {
  std::unique_ptr<ConfigManager> config;
  std::unique_ptr<DynamicFileLoader> loader;
  RequestHandler handler;
  std::set<ino_t> outside;  // the files next to the output folder

  Fixture() {
    const std::string& root = fuzz::workDirectory();
    const std::string output = joinPath(root, "output");
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("TMPDIR", joinPath(root, "tmp").c_str(), 1);
    std::filesystem::create_directories(joinPath(output, "sub"));
    std::filesystem::create_directories(joinPath(root, "tmp"));
    auto write = [](const std::string& path, std::string_view bytes) {
      fuzz::require(writeFileAtomically(path, bytes, 0644, Durability::Replaced).has_value(), "cannot write a fixture");
    };
    write(joinPath(output, "picture.png"), picture(false));
    write(joinPath(output, "photo.jpg"), picture(true));
    write(joinPath(output, "sub/inner.png"), picture(false));
    write(joinPath(output, "a b%.png"), picture(false));
    write(joinPath(output, "notes.txt"), "notes in the output folder\n");
    for (const char* name : {"secret.txt", "secret.png"}) {
      write(joinPath(root, name), picture(false, true));
      struct stat st {};
      fuzz::require(::stat(joinPath(root, name).c_str(), &st) == 0, "cannot stat a fixture");
      outside.insert(st.st_ino);
    }
    write(joinPath(root, "pictavo.config"), "output_directory: " + nlohmann::json(output).dump() + "\n");

    auto made = ConfigManager::NewAt(joinPath(root, "pictavo.config"));
    fuzz::require(made.has_value(), "cannot load the fixture settings");
    config = std::move(*made);
    fuzz::require(config->GetOutputDirectory() == output, "the fixture output folder was not taken");
    loader = NewDynamicFileLoader(*config);
    handler = NewCombinedHandler([](const ServerRequest&) { return ServerResponse::text(200, "page asset"); }, *loader);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  std::string_view input = fuzz::asText(data, size);
  std::size_t lineEnd = input.find('\n');
  auto request = ServerRequest::fromTarget("GET", input.substr(0, lineEnd));
  if (!request) return 0;
  while (lineEnd != std::string_view::npos) {
    input.remove_prefix(lineEnd + 1);
    lineEnd = input.find('\n');
    std::string_view line = input.substr(0, lineEnd);
    if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0)
      request->headers.add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }

  ServerResponse answer = fixture.handler(*request);
  static const std::set<int> documented{200, 206, 304, 400, 403, 404, 405, 412, 416, 500};
  fuzz::require(documented.contains(answer.status), "an answer with an undocumented status");
  // The fixture's files are all readable pictures and texts: the only server error left is a
  // look-up that fails for another reason than a missing name (a name under a file).
  if (answer.status == 500) fuzz::require(answer.body.starts_with("File access error: "), "a server error on a sound file");
  auto body = answer.readBody();
  fuzz::require(body.has_value(), "an answer whose body cannot be read");
  if (answer.file) {
    struct stat st {};
    fuzz::require(::fstat(answer.file->file->descriptor(), &st) == 0, "cannot stat an answer's file");
    fuzz::require(!fixture.outside.contains(st.st_ino), "a file outside the output folder was sent");
  }
  if (answer.status == 200 && answer.headers.get("Content-Type").starts_with("image/")) {
    auto shrunk = Image::decode(*body, ImageDecoder::JPEG);
    if (!shrunk) shrunk = Image::decode(*body, ImageDecoder::PNG);
    fuzz::require(shrunk.has_value(), "a shrunk picture does not decode");
    auto pixels = shrunk->pixels();
    fuzz::require(pixels && pixels->size() >= 3, "a shrunk picture has no pixels");
    auto red = static_cast<unsigned char>((*pixels)[0]), blue = static_cast<unsigned char>((*pixels)[2]);
    fuzz::require(!(red > 128 && blue < 128), "a picture outside the output folder was sent shrunk");
  }
  return 0;
}
