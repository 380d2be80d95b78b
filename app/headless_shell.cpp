/*
 * Runs the program without a window or native dialogs. The constructor blocks SIGINT and SIGTERM
 * so that run() can take them with sigwait as its whole event loop. Errors are not shown, notices
 * and notifications only go to the log, and questions are answered "no". File pickers always fail,
 * and createWindow prints the page's address from what setPageAddress stored last, so that call
 * has to come first for the line to be complete.
 */
#include "app/headless_shell.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "platform/log.h"

namespace pictavo {
namespace {

sigset_t quitSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

HeadlessShell::HeadlessShell() {
  sigset_t signals = quitSignals();
  // Threads started later inherit this mask. With the signals blocked everywhere, a quit signal
  // stays pending for sigwait in run() and does not end the process through its default action.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void HeadlessShell::setPageAddress(const std::string& origin, const std::string& token) {
  origin_ = origin;
  token_ = token;
}

Status HeadlessShell::run() {
  sigset_t signals = quitSignals();
  int received = 0;
  // sigwait returns its error number directly rather than through errno, so that number goes into
  // the message. Either quit signal ends the loop with success.
  if (int err = sigwait(&signals, &received); err != 0) return errorf("waiting for a quit signal: error %d", err);
  return ok();
}

void HeadlessShell::showError(const std::string&, const std::string&) {
  // The caller has logged the failure already.
}

void HeadlessShell::showInfo(const std::string& title, const std::string& message) {
  logPrintf("%s: %s", title, message);
}

bool HeadlessShell::askYesNo(const std::string& title, const std::string& message) {
  logPrintf("%s: %s (no window to answer in: taken as no)", title, message);
  return false;
}

Status HeadlessShell::post(const std::string&, const std::string& title, const std::string& subtitle,
                           const std::string& body) {
  logPrintf("Notification: %s - %s: %s", title, subtitle, body);
  return ok();
}

Result<std::string> HeadlessShell::chooseDirectory() { return fail(kNoPickers); }
Result<std::string> HeadlessShell::chooseTextFile() { return fail(kNoPickers); }
Result<std::string> HeadlessShell::chooseImageFile() { return fail(kNoPickers); }
Result<std::vector<std::string>> HeadlessShell::chooseImageFiles() { return fail(kNoPickers); }

bool HeadlessShell::createWindow(const WindowOptions& options) {
  // Kept so that size() reports the requested size, since no real window exists to measure.
  size_ = {options.width, options.height};
  // A line of its own on standard output (logs go to standard error), for scripts and tests.
  std::printf("%s%s?token=%s\n", origin_.c_str(), options.startURL.c_str(), token_.c_str());
  std::fflush(stdout);
  return true;
}

std::string HeadlessShell::platform() { return platformName(); }

Trash& HeadlessShell::trash() {
#ifdef __linux__
  // When the user's freedesktop trash is not available, it falls through to noTrash(), which is
  // also the only choice on other platforms.
  if (trash_.available()) return trash_;
#endif
  return noTrash();
}

}  // namespace pictavo
