#pragma once
// The desktop shell on Qt: the application object, the one window with the page in a web view,
// native message boxes, desktop notifications, the file pickers and the trash. Qt stays out of this
// header so that the start-up wiring does not compile against it.
#include <memory>

#include "platform/desktop_shell.h"

namespace pictavo {

class QtShell final : public DesktopShell {
 public:
  // Creates the Qt application on the calling thread, which becomes the GUI thread; `argc` must
  // outlive the shell (Qt keeps a reference to it).
  QtShell(int& argc, char** argv);
  ~QtShell() override;
  QtShell(const QtShell&) = delete;
  QtShell& operator=(const QtShell&) = delete;

  Dialogs& dialogs() override;
  Notifier& notifier() override;
  Pickers& pickers() override;
  Trash& trash() override;
  WindowHost& windowHost() override;
  WindowControls& windowControls() override;
  void setPageAddress(const std::string& origin, const std::string& token) override;
  Status run() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pictavo
