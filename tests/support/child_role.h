#pragma once
// Runs part of a test in a fresh copy of the test program, for work that must be measured or
// bounded apart from the test process: the child's peak memory is its own, and a child that
// blocks or spins for good is killed when the wait runs out, so the test fails instead of hanging.
//
// A role is a function registered with PICTAVO_CHILD_ROLE at namespace scope; the child runs it
// while the program's statics are set up, before the test runner starts, and exits with its code.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pictavo::testing {

inline constexpr const char* kChildRoleVariable = "PICTAVO_TEST_CHILD_ROLE";
inline constexpr const char* kChildArgumentVariable = "PICTAVO_TEST_CHILD_ARGUMENT";

// What AddressSanitizer's shadow memory and quarantine add to any process's peak, for bounds on it.
inline constexpr long kSanitizerOverheadKiB =
#if defined(__SANITIZE_ADDRESS__)
    512 * 1024;
#else
    0;
#endif

struct ChildRun {
  bool finished = false;  // false: still running when the wait ran out, and killed
  int exitCode = -1;      // the role's result when it finished; -1 when it died of a signal
  long peakKiB = 0;       // the child's peak resident memory
};

// Runs `role` in a child with `argument`, waiting at most `wait`.
inline ChildRun runChildRole(const std::string& role, const std::string& argument, std::chrono::seconds wait) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildRoleVariable) + "=" + role);
  env.push_back(std::string(kChildArgumentVariable) + "=" + argument);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  ChildRun run;
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return run;
  int status = 0;
  rusage usage{};
  auto deadline = std::chrono::steady_clock::now() + wait;
  pid_t done = 0;
  while ((done = ::wait4(pid, &status, WNOHANG, &usage)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::wait4(pid, &status, 0, &usage);
    run.peakKiB = usage.ru_maxrss;
    return run;
  }
  run.finished = true;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peakKiB = usage.ru_maxrss;
  return run;
}

// Runs `body` and exits with its result when this process is the child started for `role`.
inline bool runIfChildRole(const char* role, int (*body)(const std::string& argument)) {
  const char* wanted = std::getenv(kChildRoleVariable);
  if (wanted == nullptr || std::string(wanted) != role) return false;
  const char* argument = std::getenv(kChildArgumentVariable);
  std::_Exit(body(argument ? argument : ""));
}

}  // namespace pictavo::testing

#define PICTAVO_CHILD_ROLE_CONCAT_INNER(a, b) a##b
#define PICTAVO_CHILD_ROLE_CONCAT(a, b) PICTAVO_CHILD_ROLE_CONCAT_INNER(a, b)
// Registers `body` (int(const std::string& argument)) as the child role `name`.
#define PICTAVO_CHILD_ROLE(name, body) \
  [[maybe_unused]] static const bool PICTAVO_CHILD_ROLE_CONCAT(childRole_, __LINE__) = ::pictavo::testing::runIfChildRole(name, body)
