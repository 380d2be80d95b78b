// The settings file as the user (or a damaged disk) may leave it: any text is loaded and repaired,
// and what is then saved loads again to the same settings and saves to the same bytes. Texts that
// are not UTF-8 cannot be written to YAML as they are; they are compared once saved.
#include <cstdlib>
#include <string>

#include "backend/config_manager.h"
#include "fuzz/fuzz_support.h"
#include "platform/files.h"
#include "platform/paths.h"

using namespace pictavo;

namespace {

void requireSameSettings(ConfigManager& a, ConfigManager& b) {
  fuzz::require(a.GetImageGeneratorSettings() == b.GetImageGeneratorSettings(), "image settings changed on reload");
  fuzz::require(a.GetImageTransformSettings() == b.GetImageTransformSettings(), "transform settings changed on reload");
  fuzz::require(a.GetVideoGeneratorSettings() == b.GetVideoGeneratorSettings(), "video settings changed on reload");
  fuzz::require(a.GetPromptFactorySettings() == b.GetPromptFactorySettings(), "prompt settings changed on reload");
  fuzz::require(a.GetUISettings() == b.GetUISettings(), "interface settings changed on reload");
  fuzz::require(a.GetWindowSettings() == b.GetWindowSettings(), "window settings changed on reload");
  fuzz::require(a.GetOutputDirectory() == b.GetOutputDirectory(), "output folder changed on reload");
  fuzz::require(a.GetAPIKey() == b.GetAPIKey(), "service key changed on reload");
}

bool isUtf8(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = fuzz::workDirectory();
  // The default output folder lies under the home folder: keep it inside the work folder.
  ::setenv("HOME", dir.c_str(), 1);
  const std::string path = joinPath(dir, "pictavo.config");
  fuzz::require(writeFileAtomically(path, fuzz::asText(data, size), 0600, Durability::Replaced).has_value(),
                "cannot write the settings file");

  auto first = ConfigManager::NewAt(path);
  if (!first) return 0;
  // Saving goes through the same writer as every change; the proxy address is stored as given (a key
  // read from the file may hold characters that the key updaters refuse).
  fuzz::require((*first)->UpdateLLMProxyURL((*first)->GetLLMProxyURL()).has_value(), "saving the loaded settings failed");
  auto saved = readFile(path);
  fuzz::require(saved.has_value(), "the saved settings cannot be read");

  auto second = ConfigManager::NewAt(path);
  fuzz::require(second.has_value(), "saved settings do not load");
  if (isUtf8(fuzz::asText(data, size))) requireSameSettings(**first, **second);
  fuzz::require((*second)->UpdateLLMProxyURL((*second)->GetLLMProxyURL()).has_value(), "saving the reloaded settings failed");
  auto third = ConfigManager::NewAt(path);
  fuzz::require(third.has_value(), "settings saved twice do not load");
  requireSameSettings(**second, **third);
  fuzz::require(readFile(path) == saved, "settings saved twice differ");
  return 0;
}
