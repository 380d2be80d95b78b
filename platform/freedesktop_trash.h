#pragma once
// The trash of the freedesktop desktops (GNOME, KDE, Xfce and the rest), kept by hand for browser
// mode where no toolkit does it: "<data home>/Trash/files/NAME" holds a deleted file and
// "<data home>/Trash/info/NAME.trashinfo" says where it came from and when it went.
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "platform/trash.h"

namespace pictavo {

class FreedesktopTrash final : public Trash {
 public:
  // `dataHome` is the user's data folder (the trash is its "Trash"); empty means there is none.
  explicit FreedesktopTrash(std::string dataHome, Clock& clock = systemClock())
      : dataHome_(std::move(dataHome)), clock_(clock) {}

  // The current user's data folder: $XDG_DATA_HOME when it is absolute, else ~/.local/share;
  // "" without either.
  static std::string userDataHome();

  bool available() override { return !dataHome_.empty(); }
  // The description is created first, exclusively, so that two deleters never take one name; a file
  // on another file system than the data folder goes to "<top of its file system>/.Trash-<uid>".
  Result<std::string> moveToTrash(const std::string& path) override;
  Status restore(const std::string& trashedPath, const std::string& originalPath) override {
    return restoreTrashedFile(trashedPath, originalPath);
  }

  // The ".trashinfo" text for a file at `absolutePath` deleted at `deletedAt` (local time).
  static std::string trashInfo(const std::string& absolutePath, std::time_t deletedAt);

 private:
  std::string dataHome_;
  Clock& clock_;
};

}  // namespace pictavo
