/*
 * Starts child programs with posix_spawnp, each through a SpawnSetup that clears the signal mask,
 * resets dispositions and gives the child /dev/null as standard input. start spawns the child and
 * leaves a detached thread to reap it. run adds a close-on-exec pipe for standard output and
 * /dev/null for standard error. It reads until end of file, then waits and turns the exit status
 * into an error.
 */
#include "platform/process_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/files.h"

// The current environment, passed to each child unchanged.
extern char** environ;

namespace pictavo {
namespace {

// File actions and attributes shared by both ways of starting a child.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
    // The parent may block signals on its threads (the main thread waits for SIGINT/SIGTERM that
    // way); a child must not inherit that, nor ignored dispositions.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // These five signals return to their default actions in the child, whatever the parent set.
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP}) sigaddset(&defaults, s);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }

  Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> argvText;
    argvText.reserve(arguments.size() + 1);
    argvText.push_back(program);
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // posix_spawnp takes non-const char pointers, so the strings are copied into argvText and
    // pointed into. argv[0] is the program as given, and argv ends with the null pointer exec
    // needs.
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself rather than setting errno.
    int err = ::posix_spawnp(&pid, program.c_str(), &actions_, &attributes_, argv.data(), environ);
    if (err != 0) return fail("start " + program + ": " + errnoText(err));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Both ends close on exec, so children started by other threads meanwhile do not hold them open.
Status makePipe(int fds[2]) {
#ifdef __APPLE__
  // Without pipe2, the close-on-exec flag is set on each end after the pipe is made.
  if (::pipe(fds) != 0) return fail("pipe: " + errnoText(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
#endif
  return ok();
}

Result<int> waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // An interrupted wait is retried; any other failure is returned as an error.
    if (errno != EINTR) return fail("wait: " + errnoText(errno));
  }
  return status;
}

}  // namespace

const char* defaultOpenCommand() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

Status PosixProcessLauncher::start(const std::string& program, const std::vector<std::string>& arguments) {
  SpawnSetup setup;
  PICTAVO_TRY_ASSIGN(pid_t pid, setup.spawn(program, arguments));
  // Not waited for by the caller; a thread of its own collects the exit status.
  std::thread([pid] { (void)waitFor(pid); }).detach();
  return ok();
}

Result<std::string> PosixProcessLauncher::run(const std::string& program, const std::vector<std::string>& arguments) {
  int pipeFds[2];
  PICTAVO_TRY(makePipe(pipeFds));
  SpawnSetup setup;
  ::posix_spawn_file_actions_adddup2(setup.actions(), pipeFds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // After this spawn the parent closes its write end, so the read loop sees end of file once the
  // child's copies close; with it left open, the loop would never end.
  auto pid = setup.spawn(program, arguments);
  ::close(pipeFds[1]);
  if (!pid) {
    ::close(pipeFds[0]);
    return std::unexpected(pid.error());
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the loop; the exit status then decides the result.
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  PICTAVO_TRY_ASSIGN(int status, waitFor(*pid));
  // A child killed by a signal reports that signal's number, such as "signal: 9", and its output
  // is dropped.
  if (WIFSIGNALED(status)) return errorf("signal: %d", WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return errorf("exit status %d", WEXITSTATUS(status));
  return output;
}

ProcessLauncher& systemProcessLauncher() {
  // One launcher for the whole process, built on first use.
  static PosixProcessLauncher launcher;
  return launcher;
}

}  // namespace pictavo
