#include "tools/standin/media_references.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>

#include "platform/base64.h"

namespace pictavo::standin {
namespace {

// Keys that carry media: the image parameters all end in "image" or "images". Other strings (the
// prompt above all) are never read as references, whatever they start with.
bool isMediaKey(std::string_view key) { return key.ends_with("image") || key.ends_with("images"); }

// Calls `visit(key, value)` for every string under a media key, list elements included.
void forEachReference(const nlohmann::json& parameters,
                      const std::function<bool(const std::string&, const std::string&)>& visit) {
  if (!parameters.is_object()) return;
  for (const auto& [key, value] : parameters.items()) {
    if (!isMediaKey(key)) continue;
    if (value.is_string()) {
      if (!visit(key, value.get<std::string>())) return;
    } else if (value.is_array()) {
      for (const auto& element : value) {
        if (element.is_string() && !visit(key, element.get<std::string>())) return;
      }
    }
  }
}

Result<std::string> decodeDataUri(const std::string& uri) {
  const auto comma = uri.find(',');
  if (comma == std::string::npos) return fail("missing comma separator");
  if (!std::string_view(uri).substr(0, comma).ends_with(";base64")) return fail("not base64-encoded");
  auto bytes = base64Decode(std::string_view(uri).substr(comma + 1));
  if (!bytes) return std::unexpected(bytes.error());
  return std::move(*bytes);
}

}  // namespace

Status checkMediaReferences(const nlohmann::json& parameters, const StorageStore& storage) {
  Status status = ok();
  forEachReference(parameters, [&](const std::string& key, const std::string& value) {
    if (value.starts_with("file:")) {
      const std::string digest = value.substr(5);
      if (!storage.has(digest)) status = fail("file not found: " + digest);
    } else if (value.starts_with("data:")) {
      if (auto bytes = decodeDataUri(value); !bytes) {
        status = fail("invalid data URI in " + key + ": " + bytes.error().text());
      }
    } else if (!value.empty()) {
      // A local path here means the client skipped its upload-or-inline step.
      status = fail("invalid media reference in " + key + ": expected a file: reference or a data URI");
    }
    return status.has_value();
  });
  return status;
}

std::optional<std::string> firstMediaBytes(const nlohmann::json& parameters, const StorageStore& storage) {
  std::optional<std::string> found;
  forEachReference(parameters, [&](const std::string&, const std::string& value) {
    if (value.starts_with("file:")) {
      if (auto file = storage.get(value.substr(5))) found = file->bytes;
    } else if (value.starts_with("data:")) {
      if (auto bytes = decodeDataUri(value)) found = std::move(*bytes);
    }
    return !found.has_value();
  });
  return found;
}

}  // namespace pictavo::standin
