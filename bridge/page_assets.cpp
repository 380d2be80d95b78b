/*
 * Serves the page's files that are built into the program, from a path-keyed map built once per
 * handler. An extensionless path with no file of its own gets index.html, so page routes load the
 * page, while an unknown file name gets 404. Content type comes from the extension, and cache
 * headers depend on whether the file is under /assets/.
 */
#include "bridge/page_assets.h"

#include <map>
#include <string>

namespace pictavo {
namespace {

// Only the text after the last dot counts, and only if that dot follows the last slash: "/a.b/c"
// and "/x.tar.gz" both give application/octet-stream. The match is case-sensitive, so ".PNG" is
// not found.
std::string_view contentTypeOf(std::string_view path) {
  static const std::map<std::string_view, std::string_view> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".webp", "image/webp"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".ttf", "font/ttf"}, {".txt", "text/plain; charset=utf-8"},
  };
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  auto it = types.find(path.substr(dot));
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

// Looks for any dot after the last slash: "/jobs/42" gives false and falls back to index.html,
// while "/missing.js" gives true and gets 404.
bool hasExtension(std::string_view path) {
  auto slash = path.rfind('/');
  return path.find('.', slash == std::string_view::npos ? 0 : slash) != std::string_view::npos;
}

}  // namespace

// Keys are copied into std::string, but the bytes stay string_views into `files`, so those bytes
// must outlive the handler. On duplicate paths, emplace keeps the first.
RequestHandler NewPageAssetHandler(std::span<const EmbeddedFile> files) {
  std::map<std::string, std::string_view, std::less<>> byPath;
  for (const auto& f : files) byPath.emplace(std::string(f.path), f.bytes);
  return [byPath = std::move(byPath)](const ServerRequest& request) {
    // HEAD gets the same status and headers as GET, only without a body.
    if (request.method != "GET" && request.method != "HEAD") return ServerResponse::text(405, "Method not allowed");
    std::string path = request.path == "/" ? "/index.html" : request.path;
    auto it = byPath.find(path);
    if (it == byPath.end() && !hasExtension(path)) it = byPath.find(std::string_view("/index.html"));
    if (it == byPath.end()) {
      // An empty map means no page files were embedded, which gets its own message.
      if (byPath.empty()) return ServerResponse::text(404, "the page was not built into this program");
      return ServerResponse::text(404, "404 page not found");
    }
    ServerResponse answer;
    answer.headers.set("Content-Type", std::string(contentTypeOf(it->first)));
    answer.headers.set("X-Content-Type-Options", "nosniff");
    answer.headers.set("Cache-Control",
                       it->first.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache");
    if (request.method == "GET") answer.body = std::string(it->second);
    return answer;
  };
}

}  // namespace pictavo
