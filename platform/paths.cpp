/*
 * Finds the user's home, configuration and temporary folders from environment variables, and does
 * lexical path work. cleanPath is the core that absolutePath and joinPath both end in, so their
 * results have no ".", no "..", and no doubled or trailing separators. Only absolutePath (through
 * getcwd) and executablePath ask the system anything.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/files.h"

namespace pictavo {

Result<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
  return std::string(home);
}

Result<std::string> userConfigDirectory() {
#ifdef __APPLE__
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
  return joinPath(home, "Library/Application Support");
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    // A relative XDG_CONFIG_HOME is refused rather than resolved against the working directory.
    if (xdg[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return joinPath(home, ".config");
#endif
}

std::string tempDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? std::string(tmp) : std::string("/tmp");
}

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The test uses <= so the piece after the last slash is still visited. For example, "a//b/"
  // yields "a", "", "b" and a final "", after which start passes the end.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // ".." drops the last kept name. With nothing to drop, it stays in a relative path ("../a"
      // stays "../a") and vanishes at the root ("/.." becomes "/").
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  std::vector<char> buf(4096);
  // getcwd fails with ERANGE when the buffer is too small, so the buffer doubles from 4096 bytes
  // until the path fits.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return fail("getwd: " + errnoText(errno));
    buf.resize(buf.size() * 2);
  }
  return cleanPath(joinPath(buf.data(), path));
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(a + "/" + b);
}

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string extensionOf(const std::string& path) {
  // Only the last element counts: "a.b/c" has no extension.
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    // The extension keeps its dot: "photo.JPG" gives ".JPG", and "archive.tar.gz" gives ".gz".
    if (c == '.') return path.substr(i - 1);
  }
  return "";
}

std::string toLower(std::string text) {
  // Passing each byte as unsigned char keeps bytes above 127 in the range tolower accepts.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string executablePath() {
#if defined(__APPLE__)
  char buffer[4096];
  uint32_t size = sizeof buffer;
  // A path longer than the buffer makes the call fail, and "" is returned.
  if (_NSGetExecutablePath(buffer, &size) == 0) return buffer;
  return "";
#else
  char buffer[4096];
  // readlink writes no terminating zero, so the returned length sizes the string.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  return std::string(buffer, static_cast<std::size_t>(n));
#endif
}

}  // namespace pictavo
