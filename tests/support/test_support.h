#pragma once
// Fixtures shared by the tests: temporary folders, environment and working-directory changes,
// captured log lines, a manual clock, and recording fakes of the desktop interfaces.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/event_sink.h"
#include "platform/notifier.h"

namespace pictavo::testing {

// Runs a shell command of the test's own making and returns what it printed on standard output.
std::string commandOutput(const std::string& command);

// A fresh folder under the temporary folder, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content, int mode = 0644) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

// Sets (or with nullopt unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();

 private:
  std::string old_;
};

// Collects every log line written while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;
  std::size_t count(const std::string& line) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Time moves only when the test says so; sleepers wake when their deadline is passed or on stop.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'800'000'000)));
  TimePoint now() const override;
  SteadyPoint steadyNow() const override;
  bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) override;

  // Time passes: both readings move forward.
  void advance(std::chrono::nanoseconds d);
  // The system time is set (backwards when `d` is negative): only the wall reading moves.
  void setWallBy(std::chrono::nanoseconds d);
  // Blocks until sleepFor has been entered `n` times in all (a thread that wakes and sleeps again
  // counts twice), so a test knows a sleeper has finished its previous round.
  void waitForSleepCalls(std::size_t n);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  TimePoint now_;
  SteadyPoint steady_{std::chrono::hours(1000)};
  std::size_t sleepCalls_ = 0;
};

// Sleeping returns at once and moves time forward by the requested span; every span is recorded.
class InstantClock final : public Clock {
 public:
  TimePoint now() const override;
  SteadyPoint steadyNow() const override;
  bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) override;
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  mutable std::mutex mutex_;
  TimePoint now_{std::chrono::seconds(1'800'000'000)};
  SteadyPoint steady_{std::chrono::hours(1000)};
  std::vector<std::chrono::nanoseconds> sleeps_;
};

struct RecordedEvent {
  std::string name;
  nlohmann::json data;
  const nlohmann::json& payload() const { return data.at(0); }
};

class RecordingSink final : public EventSink {
 public:
  void emit(const std::string& name, const std::string& dataJson) override;
  std::vector<RecordedEvent> events() const;
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

struct Notification {
  std::string identifier, title, subtitle, body;
};

class RecordingNotifier final : public Notifier {
 public:
  Result<bool> checkAuthorization() override { return true; }
  Result<bool> requestAuthorization() override { return true; }
  Status post(const std::string& identifier, const std::string& title, const std::string& subtitle,
              const std::string& body) override;
  std::vector<Notification> posted() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Notification> posted_;
};

}  // namespace pictavo::testing
