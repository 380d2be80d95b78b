#pragma once
// The shell of browser mode ("--serve"): no window, no native dialogs. The page's address with its
// token goes to standard output on a line of its own; the event loop waits for SIGINT or SIGTERM.
#include <string>

#include "platform/desktop_shell.h"
#include "platform/freedesktop_trash.h"

namespace pictavo {

class HeadlessShell final : public DesktopShell, Dialogs, Notifier, Pickers, WindowHost, WindowControls {
 public:
  // Blocks the quit signals in the calling thread, so every thread started afterwards leaves them to
  // run(). Construct it on the main thread before any other thread starts.
  HeadlessShell();

  Dialogs& dialogs() override { return *this; }
  Notifier& notifier() override { return *this; }
  Pickers& pickers() override { return *this; }
  // The freedesktop trash of the user's data folder on Linux; none elsewhere.
  Trash& trash() override;
  WindowHost& windowHost() override { return *this; }
  WindowControls& windowControls() override { return *this; }
  void setPageAddress(const std::string& origin, const std::string& token) override;
  bool interactive() const override { return false; }
  Status run() override;

  // Nobody can answer a dialog: errors and notices are logged, questions answered "no".
  void showError(const std::string& title, const std::string& message) override;
  void showInfo(const std::string& title, const std::string& message) override;
  bool askYesNo(const std::string& title, const std::string& message) override;

  Result<bool> checkAuthorization() override { return true; }
  Result<bool> requestAuthorization() override { return true; }
  Status post(const std::string& identifier, const std::string& title, const std::string& subtitle,
              const std::string& body) override;

  // The page offers a browser file input instead.
  Result<std::string> chooseDirectory() override;
  Result<std::string> chooseTextFile() override;
  Result<std::string> chooseImageFile() override;
  Result<std::vector<std::string>> chooseImageFiles() override;

  // "Creating" the window prints the page's address.
  bool createWindow(const WindowOptions& options) override;
  void on(Event, std::function<void()>) override {}
  bool isMinimised() override { return false; }
  bool isMaximised() override { return false; }
  std::pair<int, int> position() override { return {-1, -1}; }
  std::pair<int, int> size() override { return size_; }
  void setPosition(int, int) override {}

  void minimise() override {}
  void toggleMaximise() override {}
  void close() override {}
  std::string platform() override;
  void startDrag() override {}

  static constexpr const char* kNoPickers = "native file pickers are not available in browser mode";

 private:
  std::string origin_, token_;
  std::pair<int, int> size_{0, 0};
  FreedesktopTrash trash_{FreedesktopTrash::userDataHome()};
};

}  // namespace pictavo
