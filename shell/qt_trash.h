#pragma once
// The desktop's own trash through Qt (the freedesktop trash on Linux, the Finder's on macOS, the
// Recycle Bin on Windows).
#include "platform/trash.h"

namespace pictavo {

class QtTrash final : public Trash {
 public:
  bool available() override;
  Result<std::string> moveToTrash(const std::string& path) override;
  // Qt keeps the freedesktop layout on Linux, so the description goes with the restore too.
  Status restore(const std::string& trashedPath, const std::string& originalPath) override {
    return restoreTrashedFile(trashedPath, originalPath);
  }
};

}  // namespace pictavo
