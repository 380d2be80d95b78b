#include "shell/qt_trash.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <cctype>

#include "platform/files.h"
#include "platform/freedesktop_trash.h"

namespace pictavo {
namespace {

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

bool QtTrash::available() {
#if defined(__APPLE__) || defined(_WIN32)
  return true;
#else
  // Qt keeps the trash in the user's data folder; without a home there is none to keep.
  return !FreedesktopTrash::userDataHome().empty();
#endif
}

// QFile's moveToTrash touches only the file system, so it may run on any thread.
Result<std::string> QtTrash::moveToTrash(const std::string& path) {
#if !defined(__APPLE__) && !defined(_WIN32)
  // Qt makes the "Trash" folder but not the data folder that holds it, and where it cannot make the
  // trash it moves the file into "files" under the working folder instead of failing.
  std::string data = FreedesktopTrash::userDataHome();
  if (data.empty()) return fail("move " + path + " to the trash: neither $XDG_DATA_HOME nor $HOME is set");
  if (auto made = makeDirectories(data, 0700); !made)
    return fail("move " + path + " to the trash: " + made.error().text());
#endif
  QFile file(QString::fromStdString(path));
  if (!file.moveToTrash()) return fail("move " + path + " to the trash: " + lowerFirst(file.errorString().toStdString()));
  // Once moved, the file object names the file where it lies in the trash.
  std::string moved = file.fileName().toStdString();
  if (QDir::isRelativePath(file.fileName())) {
    // Not a trash but some folder below the working folder: the file goes back where it was.
    if (auto back = restoreTrashedFile(moved, path); !back)
      return fail("move " + path + " to the trash: no trash folder, and the file stayed in " + moved + ": " +
                  back.error().text());
    return fail("move " + path + " to the trash: no trash folder could be made");
  }
  return moved;
}

}  // namespace pictavo
