#pragma once
// A process's mark on the work it runs, which other processes can test: an exclusive advisory lock
// (flock) on a small file of its own, held for as long as the process lives. The system drops the
// lock when the process ends however it ends (a crash or a kill included), so a lock that can be
// taken means its owner is gone.
#include <string>

#include "platform/error.h"

namespace pictavo {

class OwnerLock {
 public:
  // Makes `folder` when missing and holds the lock of a new random id there ("<id>.lock").
  static Result<OwnerLock> acquire(const std::string& folder);

  OwnerLock(OwnerLock&& other) noexcept;
  OwnerLock& operator=(OwnerLock&&) = delete;
  OwnerLock(const OwnerLock&) = delete;
  // Removes the file and lets the lock go.
  ~OwnerLock();

  const std::string& id() const { return id_; }

  // Whether a live process holds the lock of `id` in `folder`: false for an empty or unknown id,
  // a missing file, or a lock that nobody holds. A file that cannot be opened to test (say, of
  // another user) reads as held: an owner is never taken for gone on a guess.
  static bool isHeld(const std::string& folder, const std::string& id);
  // Removes the files of owners that are gone (left by processes that were killed).
  static void removeGone(const std::string& folder);

 private:
  OwnerLock(std::string path, std::string id, int fd) : path_(std::move(path)), id_(std::move(id)), fd_(fd) {}
  std::string path_;
  std::string id_;
  int fd_ = -1;
};

}  // namespace pictavo
