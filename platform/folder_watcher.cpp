/*
 * Two watchers sit behind the FolderWatcher interface, each with its own thread that calls the
 * listener. The polling one wakes every rescanEvery and asks for a rescan of the current folder.
 * The inotify one polls the inotify descriptor and an eventfd used to wake it, gathers changed
 * names into a set, and delivers them once `coalesce` has passed since the batch's first change.
 * watch() runs on the caller's thread, shares the folder and flags with the loop under one mutex,
 * then wakes the loop so it recomputes its timeout. newFolderWatcher falls back to polling when
 * either descriptor cannot be made.
 */
#include "platform/folder_watcher.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#ifdef __linux__
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

#include "platform/files.h"

namespace pictavo {
namespace {

using Steady = std::chrono::steady_clock;

class PollingFolderWatcher final : public FolderWatcher {
 public:
  PollingFolderWatcher(Listener listener, Options options) : listener_(std::move(listener)), options_(options) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  // Wakes the waiting loop; the jthread's destructor then joins it before the members go away.
  ~PollingFolderWatcher() override {
    thread_.request_stop();
    changed_.notify_all();
  }

  Status watch(const std::string& folder) override {
    {
      std::lock_guard lock(mutex_);
      folder_ = folder;
    }
    changed_.notify_all();
    return ok();
  }

  // Polling says nothing until its next rescan.
  std::optional<std::vector<std::string>> undelivered(const std::string&) override { return std::nullopt; }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      std::string seen = folder_;
      // A new folder restarts the wait, so its first rescan comes a full period after watch().
      changed_.wait_for(lock, stop, options_.rescanEvery, [&] { return folder_ != seen; });
      if (stop.stop_requested()) break;
      // An empty folder means nothing is watched. A changed folder only restarts the wait, without
      // a delivery.
      if (folder_ != seen || folder_.empty()) continue;
      FolderChange change{folder_, {}, true};
      // The lock is released while the listener runs, so a watch() from another thread is not held
      // up by a slow listener.
      lock.unlock();
      listener_(std::move(change));
      lock.lock();
    }
  }

  Listener listener_;
  Options options_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::string folder_;
  std::jthread thread_;  // last: started once the members it uses exist
};

#ifdef __linux__

// File systems whose files other machines change without the system hearing of it.
bool onNetworkFileSystem(const std::string& folder) {
  struct statfs fs {};
  // A folder that cannot be examined is treated as remote, so undelivered declines to vouch for
  // it.
  if (::statfs(folder.c_str(), &fs) != 0) return true;
  constexpr std::uint32_t kNetwork[] = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x65735546,  // FUSE (sshfs and the like)
      0x01021997,  // 9P
      0x00C36400,  // Ceph
      0x5346414F,  // AFS
      0x73757245,  // Coda
  };
  // Compared at 32 bits, the width of the constants, whatever the signedness and width of f_type.
  auto type = static_cast<std::uint32_t>(fs.f_type);
  return std::find(std::begin(kNetwork), std::end(kNetwork), type) != std::end(kNetwork);
}

class InotifyFolderWatcher final : public FolderWatcher {
 public:
  InotifyFolderWatcher(Listener listener, Options options, int inotifyFd, int wakeFd)
      : listener_(std::move(listener)), options_(options), inotify_(inotifyFd), wake_(wakeFd) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~InotifyFolderWatcher() override {
    thread_.request_stop();
    // The poke wakes poll so the loop sees the stop. The join comes before closing the descriptors
    // so the thread never uses closed ones.
    poke();
    thread_.join();
    ::close(inotify_);
    ::close(wake_);
  }

  Status watch(const std::string& folder) override {
    std::lock_guard lock(mutex_);
    if (wd_ >= 0) ::inotify_rm_watch(inotify_, wd_);
    folder_ = folder;
    // Close-after-write rather than every write: a result is looked at once it is whole. A change
    // of times (a copy that keeps them, `touch`) shows as an attribute change.
    constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    wd_ = ::inotify_add_watch(inotify_, folder.c_str(), kMask);
    // errno is saved now, before onNetworkFileSystem can change it.
    int err = errno;
    // An unwatched folder makes the loop ask for rescans, the first one rescanEvery from now.
    unwatched_ = wd_ < 0;
    remote_ = wd_ >= 0 && onNetworkFileSystem(folder);
    // Names gathered so far belong to the previous folder.
    names_.clear();
    rescan_ = false;
    nextRescan_ = Steady::now() + options_.rescanEvery;
    // Wakes the loop so its poll timeout takes the new nextRescan_ into account.
    poke();
    if (wd_ < 0) return errorf("failed to watch folder %s: %s", folder, errnoText(err));
    return ok();
  }

  std::optional<std::vector<std::string>> undelivered(const std::string& folder) override {
    std::lock_guard lock(mutex_);
    if (folder != folder_ || unwatched_ || remote_ || rescan_ || deliveringRescan_) return std::nullopt;
    int unread = 0;
    // FIONREAD gives the bytes waiting in the inotify queue. Any unread event means the list below
    // could be incomplete.
    if (::ioctl(inotify_, FIONREAD, &unread) != 0 || unread > 0) return std::nullopt;
    std::vector<std::string> names(names_.begin(), names_.end());
    // Names the listener is handling right now are still not taken in by the owner.
    names.insert(names.end(), delivering_.begin(), delivering_.end());
    return names;
  }

 private:
  void poke() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void run(std::stop_token stop) {
    // When the current batch's first change was seen; empty while nothing is pending.
    std::optional<Steady::time_point> firstChange;
    // Aligned so inotify_event records can be read in place from the buffer.
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stop.stop_requested()) {
      auto now = Steady::now();
      std::optional<Steady::time_point> due;
      {
        std::lock_guard lock(mutex_);
        if (unwatched_ && !folder_.empty()) due = nextRescan_;
      }
      // The timeout is the earlier of the rescan time and the batch's end. With coalesce 200 ms
      // and a rescan due 30 s away, poll wakes 200 ms after the first change.
      if (firstChange && (!due || *firstChange + options_.coalesce < *due)) due = *firstChange + options_.coalesce;
      int timeout = -1;
      // Rounding up keeps poll from waking just before the due time and spinning. An overdue time
      // becomes 0, and no due time waits indefinitely.
      if (due) timeout = static_cast<int>(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*due - now).count()));
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout);
      if (stop.stop_requested()) break;
      // Any poll error other than EINTR ends the thread.
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0 && (fds[1].revents & POLLIN)) {
        // Reading the eventfd resets its counter; otherwise poll would keep reporting it ready.
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
      std::optional<FolderChange> change;
      {
        std::lock_guard lock(mutex_);
        if (ready > 0 && (fds[0].revents & POLLIN)) {
          ssize_t got = ::read(inotify_, buffer, sizeof buffer);
          for (ssize_t at = 0; got > 0 && at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Each record is a header followed by `len` bytes of padded name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
              rescan_ = true;
            } else if (event->wd == wd_ && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
              // The folder itself went away: nothing tells us when it comes back.
              ::inotify_rm_watch(inotify_, wd_);
              wd_ = -1;
              unwatched_ = true;
              nextRescan_ = Steady::now() + options_.rescanEvery;
              rescan_ = true;
            } else if (event->wd == wd_ && event->len > 0 && !(event->mask & IN_ISDIR)) {
              names_.insert(event->name);
            }
            // The batch timer starts with the first event that needs delivering.
            if ((rescan_ || !names_.empty()) && !firstChange) firstChange = Steady::now();
          }
        }
        if (unwatched_ && !folder_.empty() && Steady::now() >= nextRescan_) {
          rescan_ = true;
          nextRescan_ = Steady::now() + options_.rescanEvery;
          // Dating firstChange a full coalesce span back makes the periodic rescan go out in this
          // same pass.
          firstChange = Steady::now() - options_.coalesce;
        }
        if (firstChange && Steady::now() >= *firstChange + options_.coalesce) {
          // Counted as undelivered until the listener has them.
          change = FolderChange{folder_, {}, rescan_};
          // A rescan carries no names, since every file is looked at anyway.
          if (!rescan_) change->names.assign(names_.begin(), names_.end());
          // The names move to delivering_ so undelivered keeps reporting them until the listener
          // returns.
          delivering_ = std::move(names_);
          deliveringRescan_ = rescan_;
          names_.clear();
          rescan_ = false;
          firstChange.reset();
        }
      }
      if (change) {
        // With an empty folder nothing is delivered, but the delivery state is still cleared.
        if (!change->folder.empty()) listener_(std::move(*change));
        std::lock_guard lock(mutex_);
        delivering_.clear();
        deliveringRescan_ = false;
      }
    }
  }

  Listener listener_;
  Options options_;
  int inotify_;
  int wake_;
  std::mutex mutex_;  // guards the members below
  std::string folder_;
  int wd_ = -1;
  bool unwatched_ = false;
  bool remote_ = false;
  std::set<std::string> names_;  // changed since the last delivery
  bool rescan_ = false;
  std::set<std::string> delivering_;  // handed to the listener now
  bool deliveringRescan_ = false;
  Steady::time_point nextRescan_{};
  std::jthread thread_;  // last: started once the members it uses exist
};

#endif

}  // namespace

std::unique_ptr<FolderWatcher> newPollingFolderWatcher(FolderWatcher::Listener listener, FolderWatcher::Options options) {
  return std::make_unique<PollingFolderWatcher>(std::move(listener), options);
}

std::unique_ptr<FolderWatcher> newFolderWatcher(FolderWatcher::Listener listener, FolderWatcher::Options options) {
#ifdef __linux__
  int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  int wakeFd = inotifyFd >= 0 ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
  // Both descriptors are handed to the watcher, which closes them when destroyed.
  if (inotifyFd >= 0 && wakeFd >= 0) return std::make_unique<InotifyFolderWatcher>(std::move(listener), options, inotifyFd, wakeFd);
  // Out of inotify instances (a per-user limit): polling still finds changes, later.
  if (inotifyFd >= 0) ::close(inotifyFd);
#endif
  return newPollingFolderWatcher(std::move(listener), options);
}

}  // namespace pictavo
