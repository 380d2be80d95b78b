/*
 * Implements the shared test fixtures: guards that undo their change in the destructor (temporary
 * folder, environment variable, working directory, log observer), and fake clocks, an event sink
 * and a notifier that record what the code under test does. Each recorder guards its vector with a
 * mutex and hands out copies, so a test can read while worker threads still write. ManualClock
 * joins sleepers and the test through one condition variable: sleepFor counts its entries and
 * waits for the steady reading to reach its deadline, advance moves both readings and wakes them,
 * and waitForSleepCalls lets a test block until the sleepers have arrived.
 */
#include "support/test_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/log.h"
#include "platform/paths.h"

#include <cstdio>

namespace pictavo::testing {

TempDir::TempDir() {
  std::string pattern = tempDirectory() + "/pictavo-test-XXXXXX";
  // mkdtemp replaces the six X characters in place with a unique suffix and creates the folder
  // with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Undo permission changes a test made so everything can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                         std::filesystem::perm_options::add, ec);
  // A failure here is swallowed and leaves the folder behind.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content, int mode) const {
  std::string p = file(name);
  // Parent folders of a nested name such as "a/b/c.txt" are created first; this call and
  // permissions throw on failure.
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  // The ofstream temporary is flushed and closed at the end of this statement, so the mode below
  // applies to the complete file.
  std::ofstream(p, std::ios::binary) << content;
  // `mode` is taken as permission bits and replaces the file's bits: 0644 gives owner read-write,
  // group and others read-only.
  std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
}

std::string TempDir::read(const std::string& name) const {
  // Binary mode, so no newline translation; a missing file yields an empty string.
  std::ifstream in(file(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The previous value is captured before any change, so the destructor restores it exactly, and a
  // variable that was unset is unset again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

// old_ is read in the initializer, before the change; if `dir` does not exist current_path throws
// and, the constructor having failed, no destructor runs.
ScopedCwd::ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  // The error-code form keeps the destructor from throwing when the old folder has since gone.
  std::filesystem::current_path(old_, ec);
}

LogCapture::LogCapture() {
  // Log lines may come from other threads, so each push takes the mutex; the destructor clears the
  // observer so this pointer is no longer used once the object is gone.
  setLogObserver([this](const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  });
}

LogCapture::~LogCapture() { setLogObserver(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::contains(const std::string& line) const { return count(line) > 0; }

std::size_t LogCapture::count(const std::string& line) const {
  std::lock_guard lock(mutex_);
  // Whole lines are compared for equality, not searched for a substring.
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::SteadyPoint ManualClock::steadyNow() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

// The deadline is set from the steady reading at entry: with steady at 1000 h and d of 5 s,
// advance(3 s) wakes the sleeper but the predicate is still false, and a further advance(2 s) lets
// it return true. A stop request first makes it return false; a zero or negative d returns true at
// once, since the predicate is checked before waiting.
bool ManualClock::sleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  SteadyPoint deadline = steady_ + std::chrono::duration_cast<SteadyPoint::duration>(d);
  ++sleepCalls_;
  // Each entry is announced so waitForSleepCalls can re-check its count.
  changed_.notify_all();
  return changed_.wait(lock, stop, [&] { return steady_ >= deadline; });
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    // duration_cast truncates to each reading's tick.
    steady_ += std::chrono::duration_cast<SteadyPoint::duration>(d);
  }
  // The lock is released before notifying so woken sleepers can take the mutex straight away.
  changed_.notify_all();
}

void ManualClock::setWallBy(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  // No notify: sleepers wait on the steady reading, which does not move here.
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
}

void ManualClock::waitForSleepCalls(std::size_t n) {
  std::unique_lock lock(mutex_);
  // sleepCalls_ counts every entry since construction, not the threads asleep now.
  changed_.wait(lock, [&] { return sleepCalls_ >= n; });
}

Clock::TimePoint InstantClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::SteadyPoint InstantClock::steadyNow() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

// Never blocks; time moves and the span is recorded even when a stop was already requested, in
// which case false is returned.
bool InstantClock::sleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(d);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  steady_ += std::chrono::duration_cast<SteadyPoint::duration>(d);
  return !stop.stop_requested();
}

std::vector<std::chrono::nanoseconds> InstantClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void RecordingSink::emit(const std::string& name, const std::string& dataJson) {
  // Parsing happens outside the lock; on invalid JSON it throws and nothing is recorded.
  auto data = nlohmann::json::parse(dataJson);  // also proves the text is valid JSON
  std::lock_guard lock(mutex_);
  events_.push_back({name, std::move(data)});
}

std::vector<RecordedEvent> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingSink::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> n;
  for (const auto& e : events_) n.push_back(e.name);
  return n;
}

Status RecordingNotifier::post(const std::string& identifier, const std::string& title, const std::string& subtitle,
                               const std::string& body) {
  std::lock_guard lock(mutex_);
  posted_.push_back({identifier, title, subtitle, body});
  // Every post succeeds.
  return ok();
}

std::vector<Notification> RecordingNotifier::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::string commandOutput(const std::string& command) {
  // popen runs the command through the shell; only standard output is captured and the exit status
  // is discarded.
  FILE* pipe = ::popen(command.c_str(), "r");
  // A command that cannot be started gives an empty string.
  if (pipe == nullptr) return "";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

}  // namespace pictavo::testing
