#include "platform/freedesktop_trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace pictavo {
namespace {

// The trash gives up looking for a free name after this many: something else is wrong by then.
constexpr int kMaxNameAttempts = 1000;

std::string pathError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + errnoText(err);
}

std::string parentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Everything but the unreserved characters and "/" escaped, as the trash's "Path=" wants it.
std::string percentEncodePath(const std::string& path) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "a.png", then "a.2.png", "a.3.png" ...
std::string candidateName(const std::string& name, int attempt) {
  if (attempt == 1) return name;
  std::string ext = extensionOf(name);
  // A dot-file such as ".hidden" is all extension: number it at the end instead.
  if (ext.size() == name.size()) ext.clear();
  return name.substr(0, name.size() - ext.size()) + "." + std::to_string(attempt) + ext;
}

Status makeTrashFolders(const std::string& trash) {
  PICTAVO_TRY(makeDirectories(trash + "/files", 0700));
  PICTAVO_TRY(makeDirectories(trash + "/info", 0700));
  return ok();
}

struct Moved {
  std::string path;  // where the file is now; empty when the move failed
  int err = 0;       // the rename's errno when it failed there (EXDEV: another file system)
  std::string error;
};

// Describes the file in `trash`/info under a name no one else holds, then moves it to `trash`/files
// under that name; the description goes again when the move fails.
Moved moveInto(const std::string& trash, const std::string& file, const std::string& info) {
  std::string name = baseName(file);
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    std::string candidate = candidateName(name, attempt);
    std::string infoPath = trash + "/info/" + candidate + ".trashinfo";
    int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {"", 0, pathError("create", infoPath, errno)};
    }
    bool written = writeAll(fd, info);
    int err = errno;
    if (::close(fd) != 0 && written) {
      written = false;
      err = errno;
    }
    if (!written) {
      ::unlink(infoPath.c_str());
      return {"", 0, pathError("write", infoPath, err)};
    }
    std::string target = trash + "/files/" + candidate;
    int renamed = renameWithoutReplacing(file, target);
    if (renamed == 0) return {target, 0, ""};
    ::unlink(infoPath.c_str());
    // A file left in files/ without its description still holds the name.
    if (renamed == EEXIST) continue;
    return {"", renamed, "rename " + file + " " + target + ": " + errnoText(renamed)};
  }
  return {"", 0, "no free name for " + name + " in " + trash};
}

// The folder at the top of the file system that holds `dir`.
Result<std::string> mountTop(std::string dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(pathError("stat", dir, errno));
  while (dir != "/") {
    std::string parent = parentOf(dir);
    struct stat up {};
    if (::stat(parent.c_str(), &up) != 0) return fail(pathError("stat", parent, errno));
    if (up.st_dev != st.st_dev) break;
    dir = parent;
  }
  return dir;
}

// "<top>/.Trash-<uid>", made when missing; an existing one counts only when it is a real folder of
// this user (not a link another user planted).
Result<std::string> topTrash(const std::string& file) {
  PICTAVO_TRY_ASSIGN(std::string top, mountTop(parentOf(file)));
  std::string trash = (top == "/" ? "" : top) + "/.Trash-" + std::to_string(::getuid());
  if (::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) return fail(pathError("mkdir", trash, errno));
  struct stat st {};
  if (::lstat(trash.c_str(), &st) != 0) return fail(pathError("lstat", trash, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return fail(trash + " is not a trash folder of this user");
  PICTAVO_TRY(makeTrashFolders(trash));
  return trash;
}

}  // namespace

std::string FreedesktopTrash::userDataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative $XDG_DATA_HOME is invalid and to be ignored.
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return joinPath(home, ".local/share");
}

std::string FreedesktopTrash::trashInfo(const std::string& absolutePath, std::time_t deletedAt) {
  std::tm local{};
  localtime_r(&deletedAt, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return "[Trash Info]\nPath=" + percentEncodePath(absolutePath) + "\nDeletionDate=" + date + "\n";
}

Result<std::string> FreedesktopTrash::moveToTrash(const std::string& path) {
  if (dataHome_.empty()) return fail("no trash folder: neither $XDG_DATA_HOME nor $HOME is set");
  PICTAVO_TRY_ASSIGN(std::string file, absolutePath(path));
  // Looked at first, so that a missing file leaves no description behind even for a moment.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return fail(pathError("lstat", file, errno));
  std::string info = trashInfo(file, std::chrono::system_clock::to_time_t(clock_.now()));

  std::string home = cleanPath(dataHome_) + "/Trash";
  PICTAVO_TRY(makeTrashFolders(home));
  Moved moved = moveInto(home, file, info);
  if (!moved.path.empty()) return moved.path;
  if (moved.err != EXDEV) return fail(moved.error);

  // A rename cannot cross file systems, and copying could leave two half-files behind: the file
  // goes to the trash at the top of its own file system instead, as the desktops do.
  auto top = topTrash(file);
  if (!top) return errorf("%s is on another file system than the trash in %s, and %v", file, home, top.error());
  moved = moveInto(*top, file, info);
  if (!moved.path.empty()) return moved.path;
  return fail(moved.error);
}

}  // namespace pictavo
