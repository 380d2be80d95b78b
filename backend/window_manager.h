#pragma once
// The application's one window: created at the saved size and state, put back where it was once the
// page is up, and its geometry saved whenever the user moves, resizes, maximises or restores it.
//
// A drag sends dozens of moves a second. Each event only notes the geometry; a writer thread of the
// manager's own saves the latest one once the events have settled for a moment (so at most a few
// writes a second, never on the GUI thread), and the window closing writes what is still pending.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "backend/config_provider.h"
#include "platform/clock.h"
#include "platform/window_host.h"

namespace pictavo {

class WindowManager {
 public:
  // How long geometry events are gathered before the latest one is written.
  static constexpr std::chrono::milliseconds kSaveDelay{250};

  WindowManager(ConfigProvider& config, WindowHost& host, Clock& clock = systemClock());
  // Writes what is still pending.
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // Returns false when the shell could not create the window.
  bool CreateMainWindow();

  static bool isValidSavedPosition(const WindowSettings& settings);
  void restorePosition(const WindowSettings& settings);
  // Reads the window's geometry now and hands it to the writer.
  void saveWindowPosition();
  // Writes the pending geometry at once, on the calling thread.
  void flush();

 private:
  void setupEventHandlers();
  void writeLoop(std::stop_token stop);

  ConfigProvider& config_;
  WindowHost& host_;
  Clock& clock_;
  bool created_ = false;

  // Held across taking the pending geometry and writing it, so an older geometry is never written
  // over a newer one by the writer and a flush racing each other.
  std::mutex writeMutex_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable_any wake_;
  std::optional<WindowSettings> pending_;
  // The last geometry handed to the writer: the stored one as far as this window knows, even while
  // it is still waiting to be written.
  std::optional<WindowSettings> latest_;
  std::jthread writer_;  // last: started once the members it uses exist
};

}  // namespace pictavo
