#pragma once
// The desktop shell as the start-up wiring sees it: the native pieces the back end reaches through
// interfaces (dialogs, notifications, pickers, the trash, the window), the window operations the
// page asks for, and the event loop that owns the main thread. The Qt window and the headless
// browser mode both implement it.
#include <string>

#include "platform/dialogs.h"
#include "platform/error.h"
#include "platform/notifier.h"
#include "platform/pickers.h"
#include "platform/trash.h"
#include "platform/window_host.h"

namespace pictavo {

// Window operations the page calls through the bound service "Window". Each may be called from any
// thread; implementations hop to the thread that owns the window.
class WindowControls {
 public:
  virtual ~WindowControls() = default;
  virtual void minimise() = 0;
  virtual void toggleMaximise() = 0;
  virtual bool isMaximised() = 0;
  virtual void close() = 0;
  // "linux", "darwin" or "windows".
  virtual std::string platform() = 0;
  // Lets the window manager move the window with the pointer (the page's title bar was pressed).
  virtual void startDrag() = 0;
};

// The operating system as the page names it: "linux", "darwin" or "windows".
inline std::string platformName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  virtual Dialogs& dialogs() = 0;
  virtual Notifier& notifier() = 0;
  virtual Pickers& pickers() = 0;
  // Where deleted files go; a shell without one deletes for good.
  virtual Trash& trash() { return noTrash(); }
  virtual WindowHost& windowHost() = 0;
  virtual WindowControls& windowControls() = 0;
  // Where the page is served ("http://127.0.0.1:PORT") and the session token the window must present
  // once (as "?token=") so the page's server sets its cookie. Given before the window is created.
  virtual void setPageAddress(const std::string& origin, const std::string& token) = 0;
  // False when nobody can answer a dialog (no window).
  virtual bool interactive() const { return true; }
  // Runs the event loop on the calling (main) thread until the application quits.
  virtual Status run() = 0;
};

}  // namespace pictavo
