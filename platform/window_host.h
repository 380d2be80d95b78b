#pragma once
// The desktop window as the back end sees it; the shell implements it.
#include <functional>
#include <string>

namespace pictavo {

struct WindowOptions {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  std::string startURL;
  bool startMaximized = false;
  bool frameless = false;
  bool resizable = true;
};

class WindowHost {
 public:
  // Closing comes while the window is still there, before the application may quit.
  enum class Event { RuntimeReady, DidMove, DidResize, Maximise, UnMaximise, Closing };
  virtual ~WindowHost() = default;

  // Creates the one window; returns false when it could not be made.
  virtual bool createWindow(const WindowOptions& options) = 0;
  virtual void on(Event event, std::function<void()> handler) = 0;
  virtual bool isMinimised() = 0;
  virtual bool isMaximised() = 0;
  virtual std::pair<int, int> position() = 0;
  virtual std::pair<int, int> size() = 0;
  virtual void setPosition(int x, int y) = 0;
};

}  // namespace pictavo
