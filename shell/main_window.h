#pragma once
// The application's one top-level window: the page in a web view filling it, and the window's
// moves, resizes and maximised changes reported as they happen.
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

#include "platform/window_host.h"

class QWebEngineView;

namespace pictavo {

class MainWindow final : public QWidget {
 public:
  using EventSink = std::function<void(WindowHost::Event)>;

  // Sized, placed and shown as `options` say, loading `page`; events go to `sink` on the GUI thread.
  MainWindow(const WindowOptions& options, const QUrl& page, EventSink sink);
  ~MainWindow() override;

  // From here on no events are reported (the receivers may already be gone).
  void stopReporting() { sink_ = nullptr; }

 protected:
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void report(WindowHost::Event event);
  void followTitle(const QString& title);
  void allowClipboardOnOwnOrigin(const QUrl& url);
  void recoverFromRendererEnd(int status, int exitCode);

  QWebEngineView* view_;
  QUrl page_;
  EventSink sink_;
  bool maximised_ = false;
  int rendererRestarts_ = 0;
};

}  // namespace pictavo
