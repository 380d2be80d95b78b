/*
 * Supplies three things: a fallback trash that refuses every operation, a rename that will not
 * overwrite its target, and the restore shared by freedesktop-layout trashes. That restore renames
 * the file back, then deletes its .trashinfo description.
 */
#include "platform/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace pictavo {
namespace {

class AbsentTrash final : public Trash {
 public:
  bool available() override { return false; }
  Result<std::string> moveToTrash(const std::string&) override { return fail("there is no trash on this system"); }
  Status restore(const std::string&, const std::string&) override { return fail("there is no trash on this system"); }
};

std::string parentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A path with no slash lies in the current directory; one whose only slash comes first, such as
  // /a, has / as its parent.
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Trash& noTrash() {
  static AbsentTrash trash;
  return trash;
}

int renameWithoutReplacing(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  // With RENAME_NOREPLACE the kernel itself refuses an existing target.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // File systems that cannot promise it refuse the flag; looking first below is the next best.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Status restoreTrashedFile(const std::string& trashedPath, const std::string& originalPath) {
  // The rename comes first, so a failed one leaves the trash entry and its description as they
  // were.
  int renamed = renameWithoutReplacing(trashedPath, originalPath);
  if (renamed == EEXIST) return errorf("restore target exists: %s", originalPath);
  if (renamed != 0)
    return errorf("failed to restore file: %v", "rename " + trashedPath + " " + originalPath + ": " + errnoText(renamed));
  std::string files = parentOf(trashedPath);
  // Only a file inside a directory named files has a description to remove; elsewhere the rename
  // alone is the restore.
  if (baseName(files) != "files") return ok();
  // For /t/files/a.jpg the description is /t/info/a.jpg.trashinfo.
  std::string infoPath = parentOf(files) + "/info/" + baseName(trashedPath) + ".trashinfo";
  // The file is back either way; a description left over only shows an empty entry in the trash.
  if (::unlink(infoPath.c_str()) != 0 && errno != ENOENT)
    logPrintf("Could not remove %s after restoring %s: %s", infoPath, originalPath, errnoText(errno));
  return ok();
}

}  // namespace pictavo
