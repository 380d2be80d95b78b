/*
 * Builds the main window from the saved settings and moves it back to its saved position each time
 * the page runtime reports ready. Move, resize, maximise and restore events only record the
 * current geometry under mutex_ and wake the writer thread. The writer waits until a geometry is
 * pending, sleeps kSaveDelay, then calls flush, which takes the pending value and writes it to the
 * config under writeMutex_. Closing the window and destroying the manager both flush on the
 * calling thread.
 */
#include "backend/window_manager.h"

#include <exception>
#include <utility>

#include "platform/log.h"

namespace pictavo {

WindowManager::WindowManager(ConfigProvider& config, WindowHost& host, Clock& clock)
    : config_(config), host_(host), clock_(clock), writer_([this](std::stop_token stop) { writeLoop(stop); }) {}

WindowManager::~WindowManager() {
  // The writer is stopped and joined before the final flush, so it is gone before the members it
  // uses are destroyed.
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
  flush();
}

bool WindowManager::CreateMainWindow() {
  WindowSettings saved = config_.GetWindowSettings();
  logPrintf("Loaded window settings from config: %+v", saved);
  WindowOptions options;
  options.title = "Pictavo";
  options.width = static_cast<int>(saved.Width);
  options.height = static_cast<int>(saved.Height);
  options.minWidth = 680;
  options.minHeight = 660;
  options.startURL = "/";
  options.startMaximized = saved.Maximized;
  logPrintf("Creating window: %dx%d, maximized=%v", saved.Width, saved.Height, saved.Maximized);
  created_ = host_.createWindow(options);
  if (!created_) return false;
  // The same saved values every time, also after the page reloads.
  host_.on(WindowHost::Event::RuntimeReady, [this, saved] {
    logPrintf("Window runtime ready - restoring position");
    restorePosition(saved);
  });
  setupEventHandlers();
  return true;
}

bool WindowManager::isValidSavedPosition(const WindowSettings& s) {
  // Example: X=100, Y=200, not maximised passes; a maximised window, X=-1 or Y=6000 keeps whatever
  // position the shell chose.
  return !s.Maximized && s.X >= 0 && s.X <= 5000 && s.Y >= 0 && s.Y <= 5000;
}

void WindowManager::restorePosition(const WindowSettings& settings) {
  if (!created_ || !isValidSavedPosition(settings)) return;
  logPrintf("Restoring window position to x=%d, y=%d", settings.X, settings.Y);
  host_.setPosition(static_cast<int>(settings.X), static_cast<int>(settings.Y));
}

void WindowManager::setupEventHandlers() {
  for (auto event : {WindowHost::Event::DidMove, WindowHost::Event::DidResize, WindowHost::Event::Maximise,
                     WindowHost::Event::UnMaximise})
    host_.on(event, [this] { saveWindowPosition(); });
  // The last geometry of a drag that ends in closing the window is not left to the writer's delay.
  host_.on(WindowHost::Event::Closing, [this] { flush(); });
}

void WindowManager::saveWindowPosition() {
  try {
    // A minimised window's position is not recorded, so the next restore does not use it.
    if (!created_ || host_.isMinimised()) return;
    bool maximised = host_.isMaximised();
    auto [x, y] = host_.position();
    auto [width, height] = host_.size();
    WindowSettings settings{x, y, width, height, maximised};
    if (maximised) {
      // Keep the geometry from before maximising, so restoring goes back to it.
      std::optional<WindowSettings> latest;
      {
        std::lock_guard lock(mutex_);
        latest = latest_;
      }
      WindowSettings stored = latest ? *latest : config_.GetWindowSettings();
      // A stored geometry with a negative X or Y is not reused, so the maximised window's own
      // position and size are saved instead.
      if (stored.X >= 0 && stored.Y >= 0) settings = {stored.X, stored.Y, stored.Width, stored.Height, true};
    }
    {
      std::lock_guard lock(mutex_);
      pending_ = settings;
      latest_ = settings;
    }
    wake_.notify_one();
  } catch (const std::exception& e) {
    logPrintf("Error saving window position: %v", e.what());
  }
}

void WindowManager::flush() {
  std::lock_guard writing(writeMutex_);
  std::optional<WindowSettings> settings;
  {
    std::lock_guard lock(mutex_);
    // Taking and clearing pending_ under the lock means a geometry the writer has already taken is
    // not written a second time by a racing flush.
    settings = std::exchange(pending_, std::nullopt);
  }
  if (!settings) return;
  try {
    logPrintf("Saving window settings: %+v", *settings);
    (void)config_.UpdateWindowSettings(*settings);
  } catch (const std::exception& e) {
    logPrintf("Error saving window position: %v", e.what());
  }
}

void WindowManager::writeLoop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // This returns false only when stop was requested with nothing pending; a geometry still
      // pending at stop is written by the destructor's flush.
      if (!wake_.wait(lock, stop, [&] { return pending_.has_value(); })) return;
    }
    // Let the rest of a drag arrive, then write only where it got to.
    if (!clock_.sleepFor(kSaveDelay, stop)) return;
    flush();
  }
}

}  // namespace pictavo
