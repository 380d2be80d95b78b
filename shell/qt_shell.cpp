/*
 * Builds the Qt desktop shell. One ShellCore is shared by the dialog, picker, window-host and
 * window-control services, and each of them runs its work through GuiCaller so the window is
 * touched only on the GUI thread. MainWindow reports its events to ShellCore::dispatch, which
 * calls the handlers registered through on(). setPageAddress has to come before createWindow,
 * since create builds the page address from origin and token. run() drives the event loop and then
 * closes the GuiCaller, so workers still waiting get their fallbacks.
 */
#include "shell/qt_shell.h"

#include <QApplication>
#include <QByteArray>
#include <QFileDialog>
#include <QLoggingCategory>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWindow>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "shell/gui_caller.h"
#include "shell/main_window.h"
#include "shell/qt_trash.h"
#include "shell/tray_notifier.h"

namespace pictavo {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// What every part of the shell shares: the GUI thread and the window, once there is one. The
// window is only touched on the GUI thread.
struct ShellCore {
  // Binds to the thread that constructs the shell, which therefore has to be the GUI thread.
  GuiCaller gui;
  std::unique_ptr<MainWindow> window;

  std::mutex mutex;  // guards what follows
  std::string origin, token;
  // Several handlers may share an event; dispatch calls them in the order they were registered.
  std::map<WindowHost::Event, std::vector<std::function<void()>>> handlers;

  void dispatch(WindowHost::Event event) {
    std::vector<std::function<void()>> receivers;
    {
      std::lock_guard lock(mutex);
      // A copy is taken so that a handler registering another handler cannot invalidate the list
      // being walked.
      if (auto found = handlers.find(event); found != handlers.end()) receivers = found->second;
    }
    // Without the lock: a handler may well ask the window about itself.
    for (auto& receiver : receivers) receiver();
  }
};

class QtDialogs final : public Dialogs {
 public:
  explicit QtDialogs(ShellCore& core) : core_(core) {}

  void showError(const std::string& title, const std::string& message) override {
    // Capturing by reference works because call only returns once the work has run or the caller
    // has given up on it.
    core_.gui.call([&] { QMessageBox::critical(core_.window.get(), q(title), q(message)); });
  }
  void showInfo(const std::string& title, const std::string& message) override {
    core_.gui.call([&] { QMessageBox::information(core_.window.get(), q(title), q(message)); });
  }
  bool askYesNo(const std::string& title, const std::string& message) override {
    // Once the GUI caller is closed the answer is no, so nothing that needs confirmation goes
    // ahead.
    return core_.gui.call<bool>(
        [&] {
          return QMessageBox::question(core_.window.get(), q(title), q(message),
                                       QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
        },
        false);
  }

  // On the GUI thread the notice is a window of its own while the work runs on a worker thread and
  // the GUI keeps painting; the notice closes itself when the work ends.
  Status showProgressWhile(const std::string& title, const std::string& message,
                           const std::function<Status()>& work) override {
    // Off the GUI thread, the base class's version is used.
    if (!core_.gui.onGuiThread()) return Dialogs::showProgressWhile(title, message, work);
    QPointer<QMessageBox> notice =
        new QMessageBox(QMessageBox::Information, q(title), q(message), QMessageBox::Ok, core_.window.get());
    // The user may close the notice early with Ok; it then deletes itself, the QPointer turns null
    // and the later close() is skipped.
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->setModal(false);
    notice->show();
    std::promise<Status> outcome;
    std::future<Status> result = outcome.get_future();
    // The worker captures locals by reference, which only holds because it is joined before this
    // function returns.
    std::thread worker([&] { outcome.set_value(work()); });
    QEventLoop loop;
    QTimer poll;
    // A future cannot wake the event loop, so it is polled every 50 ms; the nested loop keeps
    // painting and handling input in the meantime.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) loop.quit();
    });
    poll.start(50);
    loop.exec();
    // By now the value has been set, so the join only waits for the thread to finish.
    worker.join();
    if (notice) notice->close();
    return result.get();
  }

 private:
  ShellCore& core_;
};

class QtPickers final : public Pickers {
 public:
  explicit QtPickers(ShellCore& core) : core_(core) {}

  Result<std::string> chooseDirectory() override {
    return core_.gui.call<Result<std::string>>(
        [&]() -> Result<std::string> {
          QString dir = QFileDialog::getExistingDirectory(core_.window.get(),
                                                          QStringLiteral("Select output directory for generated images"));
          if (dir.isEmpty()) return fail("no directory selected");
          std::string path = dir.toStdString();
          // The path cannot be empty here because `dir` was not; "/home/me/out" becomes
          // "/home/me/out/".
          if (path.back() != '/') path += '/';
          return path;
        },
        fail("no directory selected"));
  }

  Result<std::string> chooseTextFile() override {
    return core_.gui.call<Result<std::string>>(
        [&]() -> Result<std::string> {
          // Unlike chooseDirectory, a cancelled dialog gives an empty path rather than a failure.
          return QFileDialog::getOpenFileName(core_.window.get(), QStringLiteral("Select text file"), QString(),
                                              QStringLiteral("Text files (*.txt)"))
              .toStdString();
        },
        std::string());
  }

  Result<std::string> chooseImageFile() override {
    return core_.gui.call<Result<std::string>>(
        [&]() -> Result<std::string> {
          return QFileDialog::getOpenFileName(core_.window.get(), QStringLiteral("Select image file"), QString(),
                                              kImageFilter)
              .toStdString();
        },
        std::string());
  }

  Result<std::vector<std::string>> chooseImageFiles() override {
    return core_.gui.call<Result<std::vector<std::string>>>(
        [&]() -> Result<std::vector<std::string>> {
          std::vector<std::string> paths;
          // A cancelled dialog gives an empty list.
          for (const QString& file : QFileDialog::getOpenFileNames(
                   core_.window.get(), QStringLiteral("Select image files"), QString(), kImageFilter))
            paths.push_back(file.toStdString());
          return paths;
        },
        std::vector<std::string>());
  }

 private:
  static inline const QString kImageFilter =
      QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.tiff *.tif)");
  ShellCore& core_;
};

class QtWindowHost final : public WindowHost {
 public:
  explicit QtWindowHost(ShellCore& core) : core_(core) {}

  bool createWindow(const WindowOptions& options) override {
    // After the GUI caller is closed no window is created and the answer is false.
    return core_.gui.call<bool>([&] { return create(options); }, false);
  }

  void on(Event event, std::function<void()> handler) override {
    std::lock_guard lock(core_.mutex);
    // Takes the same mutex as dispatch, so handlers may be added before or after the window
    // exists.
    core_.handlers[event].push_back(std::move(handler));
  }

  bool isMinimised() override {
    return core_.gui.call<bool>([&] { return core_.window && core_.window->isMinimized(); }, false);
  }

  bool isMaximised() override {
    return core_.gui.call<bool>([&] { return core_.window && core_.window->isMaximized(); }, false);
  }

  // pos() and move() both speak of the frame's top-left corner, so a position read can be set back.
  std::pair<int, int> position() override {
    // (0, 0) when there is no window yet or the GUI caller is closed.
    return core_.gui.call<std::pair<int, int>>(
        [&] {
          if (!core_.window) return std::pair(0, 0);
          return std::pair(core_.window->x(), core_.window->y());
        },
        std::pair(0, 0));
  }

  std::pair<int, int> size() override {
    return core_.gui.call<std::pair<int, int>>(
        [&] {
          if (!core_.window) return std::pair(0, 0);
          return std::pair(core_.window->width(), core_.window->height());
        },
        std::pair(0, 0));
  }

  void setPosition(int x, int y) override {
    core_.gui.call([&] {
      if (core_.window) core_.window->move(x, y);
    });
  }

 private:
  // Only one window may exist; a second request is logged and refused.
  bool create(const WindowOptions& options) {
    if (core_.window) {
      logPrintf("Window already created; not creating another");
      return false;
    }
    QUrl page;
    {
      std::lock_guard lock(core_.mutex);
      std::string address = core_.origin + options.startURL;
      if (!core_.token.empty()) {
        address += address.find('?') == std::string::npos ? "?token=" : "&token=";
        address += QUrl::toPercentEncoding(q(core_.token)).toStdString();
      }
      page = QUrl(q(address));
    }
    if (!page.isValid()) {
      logPrintf("Window page address is not valid: %s", page.errorString().toStdString());
      return false;
    }
    core_.window = std::make_unique<MainWindow>(options, page,
                                                [&core = core_](Event event) { core.dispatch(event); });
    return true;
  }

  ShellCore& core_;
};

class QtWindowControls final : public WindowControls {
 public:
  explicit QtWindowControls(ShellCore& core) : core_(core) {}

  void minimise() override {
    core_.gui.call([&] {
      if (core_.window) core_.window->showMinimized();
    });
  }

  void toggleMaximise() override {
    core_.gui.call([&] {
      if (!core_.window) return;
      if (core_.window->isMaximized())
        core_.window->showNormal();
      else
        core_.window->showMaximized();
    });
  }

  bool isMaximised() override {
    return core_.gui.call<bool>([&] { return core_.window && core_.window->isMaximized(); }, false);
  }

  // The last window closing ends the event loop.
  void close() override {
    core_.gui.call([&] {
      // With no window there is no close to end the event loop, so it is ended directly.
      if (core_.window)
        core_.window->close();
      else
        QCoreApplication::quit();
    });
  }

  std::string platform() override {
    return platformName();
  }

  // The window manager refuses when no button is held any more; the press is simply over then.
  void startDrag() override {
    core_.gui.call([&] {
      if (!core_.window) return;
      // The result of startSystemMove is ignored.
      if (QWindow* handle = core_.window->windowHandle()) (void)handle->startSystemMove();
    });
  }

 private:
  ShellCore& core_;
};

std::unique_ptr<QApplication> makeApplication(int& argc, char** argv) {
  // The web view shares its OpenGL context with the widgets; this must be set before the
  // application exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The web engine describes its graphics set-up on every start; QT_LOGGING_RULES still brings it back.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  auto app = std::make_unique<QApplication>(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Pictavo"));
  // Names the desktop entry ("pictavo.desktop") that desktops take the icon and description from.
  QGuiApplication::setDesktopFileName(QStringLiteral("pictavo"));
  // This is how closing the window through close() ends run().
  QGuiApplication::setQuitOnLastWindowClosed(true);
  return app;
}

}  // namespace

struct QtShell::Impl {
  // Members are built in declaration order, so the QApplication exists before the core's GuiCaller
  // and before any service that uses it.
  Impl(int& argc, char** argv)
      : app(makeApplication(argc, argv)),
        dialogs(core),
        notifier(makeDesktopNotifier(core.gui)),
        pickers(core),
        host(core),
        controls(core) {}

  // The window is destroyed explicitly here, before the services its handlers point into. The
  // members then go in reverse order, the application last.
  ~Impl() {
    // Event handlers point into services that may be gone by now.
    {
      std::lock_guard lock(core.mutex);
      core.handlers.clear();
    }
    if (core.window) core.window->stopReporting();
    core.window.reset();
  }

  std::unique_ptr<QApplication> app;  // first in, last out: every widget needs it
  ShellCore core;
  QtDialogs dialogs;
  std::unique_ptr<Notifier> notifier;  // D-Bus where a session bus runs, the system tray elsewhere
  QtPickers pickers;
  QtTrash trash;
  QtWindowHost host;
  QtWindowControls controls;
};

QtShell::QtShell(int& argc, char** argv) : impl_(std::make_unique<Impl>(argc, argv)) {}

QtShell::~QtShell() = default;

Dialogs& QtShell::dialogs() { return impl_->dialogs; }
Notifier& QtShell::notifier() { return *impl_->notifier; }
Pickers& QtShell::pickers() { return impl_->pickers; }
Trash& QtShell::trash() { return impl_->trash; }
WindowHost& QtShell::windowHost() { return impl_->host; }
WindowControls& QtShell::windowControls() { return impl_->controls; }

// This only affects a window created afterwards; a page already loaded keeps its address.
void QtShell::setPageAddress(const std::string& origin, const std::string& token) {
  std::lock_guard lock(impl_->core.mutex);
  impl_->core.origin = origin;
  impl_->core.token = token;
}

Status QtShell::run() {
  // Blocks until the event loop quits.
  int status = QApplication::exec();
  // From here on, calls from other threads return their fallback at once instead of waiting for a
  // loop that no longer runs.
  impl_->core.gui.close();
  if (status != 0) return errorf("event loop exited with status %d", status);
  return ok();
}

}  // namespace pictavo
