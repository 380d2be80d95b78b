#pragma once
// Media references in request parameters ("input_image", "start_image", "end_image",
// "reference_images", ...): "file:" followed by the digest of an uploaded file, or a data URI.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"
#include "tools/standin/storage_store.h"

namespace pictavo::standin {

// Fails with the text the client shows: "file not found: <digest>" for a digest that was never
// uploaded, "invalid data URI in <key>: ..." for inline media that does not decode, and
// "invalid media reference in <key>: ..." for anything else that is not empty (a local path).
Status checkMediaReferences(const nlohmann::json& parameters, const StorageStore& storage);

// The bytes behind the first media reference (uploaded file or data URI), for sizing a transform
// like its input.
std::optional<std::string> firstMediaBytes(const nlohmann::json& parameters, const StorageStore& storage);

}  // namespace pictavo::standin
