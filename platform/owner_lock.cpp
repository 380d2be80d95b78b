#include "platform/owner_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/files.h"
#include "platform/random.h"

namespace pictavo {
namespace {

constexpr std::string_view kSuffix = ".lock";

std::string lockPath(const std::string& folder, const std::string& id) { return folder + "/" + id + std::string(kSuffix); }

// Ids are made here: hex only, so a stored id can never name a path outside the folder.
bool isOwnerID(const std::string& id) {
  return !id.empty() && id.size() <= 64 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

Result<OwnerLock> OwnerLock::acquire(const std::string& folder) {
  PICTAVO_TRY(makeDirectories(folder, 0700));
  std::string id = randomHex(16);
  std::string path = lockPath(folder, id);
  // Locked under a temporary name and then renamed: a file under an owner's name is never
  // unlocked while its owner lives, so no reader can take a starting owner for gone.
  std::string temporary = folder + "/." + id + ".tmp";
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errorf("create owner lock %s: %s", temporary, errnoText(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return errorf("lock owner file %s: %s", temporary, errnoText(err));
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return errorf("rename owner lock to %s: %s", path, errnoText(err));
  }
  return OwnerLock(std::move(path), std::move(id), fd);
}

OwnerLock::OwnerLock(OwnerLock&& other) noexcept
    : path_(std::move(other.path_)), id_(std::move(other.id_)), fd_(other.fd_) {
  other.fd_ = -1;
}

OwnerLock::~OwnerLock() {
  if (fd_ < 0) return;
  // Unlinked while still locked: no reader finds the file unlocked and still named.
  ::unlink(path_.c_str());
  ::close(fd_);
}

bool OwnerLock::isHeld(const std::string& folder, const std::string& id) {
  if (!isOwnerID(id)) return false;
  int fd = ::open(lockPath(folder, id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT && errno != ENOTDIR;
  // A shared lock: two readers testing at once do not take each other for owners. flock works on
  // the open file, so this process's own lock reads as held too.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

void OwnerLock::removeGone(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> gone;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (!name.ends_with(kSuffix)) continue;
    std::string id = name.substr(0, name.size() - kSuffix.size());
    if (isOwnerID(id) && !isHeld(folder, id)) gone.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : gone) ::unlink((folder + "/" + name).c_str());
}

}  // namespace pictavo
