#pragma once
// The application's one window: created at the saved size and state, put back where it was once the
// page is up, and its geometry saved whenever the user moves, resizes, maximises or restores it.
#include "backend/config_provider.h"
#include "platform/window_host.h"

namespace pictavo {

class WindowManager {
 public:
  WindowManager(ConfigProvider& config, WindowHost& host) : config_(config), host_(host) {}

  // Returns false when the shell could not create the window.
  bool CreateMainWindow();

  static bool isValidSavedPosition(const WindowSettings& settings);
  void restorePosition(const WindowSettings& settings);
  void saveWindowPosition();

 private:
  void setupEventHandlers();

  ConfigProvider& config_;
  WindowHost& host_;
  bool created_ = false;
};

}  // namespace pictavo
