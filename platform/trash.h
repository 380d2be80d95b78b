#pragma once
// The desktop's trash: files deleted by the user go there, so that a wrong keystroke can be undone.
// The Qt window and browser mode each give one; the back end reaches it only through this interface.
#include <string>

#include "platform/error.h"

namespace pictavo {

class Trash {
 public:
  virtual ~Trash() = default;
  // False where the desktop keeps no trash: deleting then removes files for good.
  virtual bool available() = 0;
  // Moves the file at `path` into the trash; the path it has there.
  virtual Result<std::string> moveToTrash(const std::string& path) = 0;
  // Puts a file that moveToTrash moved back to `originalPath`, never over a file that took that name
  // meanwhile ("restore target exists: <path>"), and forgets its entry in the trash.
  virtual Status restore(const std::string& trashedPath, const std::string& originalPath) = 0;
};

// A trash that does not exist: available() is false, and moving or restoring fails.
Trash& noTrash();

// Renames `trashedPath` back to `originalPath` without replacing anything there, then removes the
// entry's description when the trash keeps one (the freedesktop layout: "<trash>/files/NAME" is
// described by "<trash>/info/NAME.trashinfo"). Shared by the trashes that use that layout.
Status restoreTrashedFile(const std::string& trashedPath, const std::string& originalPath);

// rename() that never replaces `to`: 0, or the errno value (EEXIST when `to` is taken).
int renameWithoutReplacing(const std::string& from, const std::string& to);

}  // namespace pictavo
