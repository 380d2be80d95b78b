/*
 * POSIX file helpers whose failures are built by pathError as "<op> <path>: <reason>". readFile
 * reads to end of file in 64 KiB chunks. makeDirectories recurses so the outermost missing parent
 * is created first. writeFileAtomically writes a hidden, randomly named sibling and renames it
 * over the target; isAtomicTemporaryName recognises those names so leftovers can be found.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_descriptor.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace pictavo {
namespace {

std::string pathError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + errnoText(err);
}

}  // namespace

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing would loop for ever; treat it as the failure it is.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // strerror texts start upper-case; lowering the first letter makes them fit into the lower-case
  // error texts.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> readFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Status makeDirectories(const std::string& path, mode_t mode) {
  std::string clean = cleanPath(path);
  FileStatus st = statFile(clean);
  if (st.kind == FileKind::Directory) return ok();
  // An existing non-folder fails with ENOTDIR, or with the stat error when the look-up itself
  // failed.
  if (st.kind != FileKind::Missing) return fail(pathError("mkdir", clean, st.error ? st.error : ENOTDIR));
  std::size_t slash = clean.rfind('/');
  // slash > 0 stops at the root ("/a" has no parent to make). For "a/b/c", a is made first, then
  // a/b, then a/b/c.
  if (slash != std::string::npos && slash > 0) PICTAVO_TRY(makeDirectories(clean.substr(0, slash), mode));
  // EEXIST is accepted in case another process made the folder meanwhile; the re-stat below then
  // checks it really is a folder.
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) return fail(pathError("mkdir", clean, errno));
  if (statFile(clean).kind != FileKind::Directory) return fail(pathError("mkdir", clean, ENOTDIR));
  return ok();
}

namespace {

constexpr std::string_view kTemporaryMarker = ".tmp-";
constexpr std::size_t kTemporaryRandomBytes = 8;  // shown as twice as many hex digits

}  // namespace

bool isAtomicTemporaryName(std::string_view file, std::string_view target) {
  constexpr std::size_t digits = 2 * kTemporaryRandomBytes;
  // The shortest match is 23 characters: the leading dot, one name character, ".tmp-" and 16 hex
  // digits. For example, ".notes.json.tmp-0123456789abcdef" names the target "notes.json".
  if (file.size() < 1 + 1 + kTemporaryMarker.size() + digits || file.front() != '.') return false;
  std::string_view random = file.substr(file.size() - digits);
  if (random.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  std::string_view rest = file.substr(1, file.size() - 1 - digits);
  if (!rest.ends_with(kTemporaryMarker)) return false;
  std::string_view name = rest.substr(0, rest.size() - kTemporaryMarker.size());
  return !name.empty() && (target.empty() || name == target);
}

Status writeFileAtomically(const std::string& path, std::string_view data, mode_t mode, Durability durability) {
  // "/x" gives an empty dir, hence "/"; a path without a slash uses the current folder.
  std::string dir = path.rfind('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  std::string temp = joinPath(dir, "." + baseName(path) + std::string(kTemporaryMarker) + randomHex(kTemporaryRandomBytes));
  // O_EXCL refuses an existing name and O_NOFOLLOW refuses a link. The file stays 0600 while
  // written; fchmod later sets `mode`, and fchmod ignores the umask, so the result gets exactly
  // that mode.
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  // Closes and removes the temporary file. The errno argument is read before close or unlink can
  // change it.
  auto abandon = [&](const char* op, int err) {
    ::close(fd.release());
    ::unlink(temp.c_str());
    return fail(pathError(op, path, err));
  };
  if (!writeAll(fd.get(), data)) return abandon("write", errno);
  if (::fchmod(fd.get(), mode) != 0) return abandon("chmod", errno);
  if (durability == Durability::Flushed && ::fsync(fd.get()) != 0) return abandon("sync", errno);
  // A failed close can report a write error held back until then, so the temporary file is
  // discarded instead of renamed.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(pathError("close", path, err));
  }
  // Both names are in the same folder, so the rename replaces the target in one step.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(pathError("rename", path, err));
  }
  // Make the rename itself durable; a failure here does not undo a completed replacement.
  FileDescriptor dirFd(durability == Durability::Flushed ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  if (durability == Durability::Flushed && dirFd.get() >= 0) ::fsync(dirFd.get());
  return ok();
}

FileStatus statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means some component of the path is a file, so the path cannot exist and counts as
    // missing.
    if (errno == ENOENT || errno == ENOTDIR) return {FileKind::Missing, 0};
    return {FileKind::Inaccessible, errno};
  }
  if (S_ISDIR(st.st_mode)) return {FileKind::Directory, 0};
  if (S_ISREG(st.st_mode)) return {FileKind::Regular, 0};
  return {FileKind::Other, 0};
}

}  // namespace pictavo
