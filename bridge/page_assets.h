#pragma once
// The page's files compiled into the program, and the handler that serves them.
#include <span>
#include <string_view>

#include "backend/dynamic_file_loader.h"

namespace pictavo {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-3f2a.js"
  std::string_view bytes;
};

// The built page (generated at build time; empty when the page was not built).
std::span<const EmbeddedFile> embeddedPageFiles();

// GET and HEAD of the page's files: "/" is "/index.html"; a path without an extension that names no
// file is the page too (its own routes); anything else unknown is 404. Hashed build assets may be
// cached for good, the page itself is revalidated every time.
RequestHandler NewPageAssetHandler(std::span<const EmbeddedFile> files);

}  // namespace pictavo
