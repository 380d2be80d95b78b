/*
 * Reads the version string from build information JSON and formats it for the title bar.
 */
#include "backend/title_service.h"

#include <nlohmann/json.hpp>

#include "build_info.h"

namespace pictavo {

// Parses with exceptions off, so bad JSON or any missing, null or wrongly typed level gives "".
std::string TitleService::ParseVersion() const {
  auto info = nlohmann::json::parse(jsonContent_, nullptr, /*allow_exceptions=*/false);
  if (info.is_discarded() || !info.is_object()) return "";
  auto fixed = info.find("fixed");
  if (fixed == info.end() || fixed->is_null()) return "";
  if (!fixed->is_object()) return "";
  auto version = fixed->find("file_version");
  if (version == fixed->end() || version->is_null()) return "";
  return version->is_string() ? version->get<std::string>() : "";
}

std::string TitleService::GetVersion() const {
  std::string version = ParseVersion();
  // "3.0.1" becomes " v3.0.1"; an empty version adds nothing to the title.
  return version.empty() ? "" : " v" + version;
}

TitleService NewTitleService() { return TitleService(kBuildInfoJSON); }

}  // namespace pictavo
