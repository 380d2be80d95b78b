#pragma once
// Tells its owner which files of one folder (its top level only) were created, written, removed or
// moved in or out. Changes are coalesced: a burst of writes arrives as one call naming each file
// once. When the system cannot say which files changed (its queue overflowed, or the folder cannot
// be watched), the owner is asked to rescan the whole folder instead, and periodically after that.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace pictavo {

struct FolderChange {
  std::string folder;
  // Bare file names; empty when `rescan` is set.
  std::vector<std::string> names;
  // Which files changed is unknown: every file of the folder must be looked at.
  bool rescan = false;
};

class FolderWatcher {
 public:
  using Listener = std::function<void(FolderChange)>;
  struct Options {
    // Changes arriving within this span of the first one are delivered together.
    std::chrono::milliseconds coalesce{200};
    // How often a folder that cannot be watched (or, for the polling watcher, any folder) is rescanned.
    std::chrono::milliseconds rescanEvery{30000};
  };
  virtual ~FolderWatcher() = default;
  // Watches `folder` from now on, instead of any folder watched before. A folder that cannot be
  // watched is rescanned periodically; the error says why it could not be watched.
  virtual Status watch(const std::string& folder) = 0;
  // The files of `folder` whose changes were seen but not yet handed to the listener (or are being
  // handed over): with what the listener has queued, what its owner has not yet taken in. None
  // when the watcher cannot vouch for the folder: it is not the folder watched, the system does not
  // watch it (polling), a rescan is due, events wait to be read, or it is on a network file system,
  // where changes made by other machines are not reported.
  virtual std::optional<std::vector<std::string>> undelivered(const std::string& folder) = 0;
};

// The system's own notifications where there are some (inotify on Linux), else polling. The
// listener is called on the watcher's thread, one call at a time; it may not call watch().
std::unique_ptr<FolderWatcher> newFolderWatcher(FolderWatcher::Listener listener, FolderWatcher::Options options);
// Asks for a rescan every `rescanEvery`, whatever happens in the folder.
std::unique_ptr<FolderWatcher> newPollingFolderWatcher(FolderWatcher::Listener listener, FolderWatcher::Options options);

}  // namespace pictavo
