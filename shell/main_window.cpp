#include "shell/main_window.h"

#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <utility>

#include "platform/log.h"

namespace pictavo {
namespace {

// A renderer that dies again right after every reload is not coming back; stop reloading then.
constexpr int kMaxRendererRestarts = 3;

}  // namespace

MainWindow::MainWindow(const WindowOptions& options, const QUrl& page, EventSink sink)
    : view_(new QWebEngineView(this)), page_(page), sink_(std::move(sink)) {
  setWindowTitle(QString::fromStdString(options.title));
  if (options.frameless) setWindowFlag(Qt::FramelessWindowHint);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(view_);

  // Window and page stay opaque, the page painting its theme's ground: Qt puts no blur material
  // behind a window, so a see-through page would show the desktop under a compositor and black
  // without one.

  connect(view_, &QWebEngineView::titleChanged, this, &MainWindow::followTitle);
  connect(view_, &QWebEngineView::urlChanged, this, &MainWindow::allowClipboardOnOwnOrigin);
  allowClipboardOnOwnOrigin(page);
  connect(view_, &QWebEngineView::loadFinished, this, [this](bool loaded) {
    if (loaded) {
      rendererRestarts_ = 0;
      report(WindowHost::Event::RuntimeReady);
    } else {
      logPrintf("Window page failed to load");
    }
  });
  connect(view_->page(), &QWebEnginePage::renderProcessTerminated, this,
          [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
            recoverFromRendererEnd(static_cast<int>(status), exitCode);
          });

  setMinimumSize(options.minWidth, options.minHeight);
  resize(options.width, options.height);
  if (!options.resizable) setFixedSize(size());

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }

  view_->load(page);
  if (options.startMaximized)
    showMaximized();
  else
    show();
  maximised_ = isMaximized();
}

MainWindow::~MainWindow() { sink_ = nullptr; }

void MainWindow::report(WindowHost::Event event) {
  if (sink_) sink_(event);
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  report(WindowHost::Event::DidMove);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  report(WindowHost::Event::DidResize);
}

void MainWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  // Minimising and restoring also change the state; only a flip of the maximised flag counts.
  bool maximised = isMaximized();
  if (maximised == maximised_) return;
  maximised_ = maximised;
  report(maximised ? WindowHost::Event::Maximise : WindowHost::Event::UnMaximise);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  report(WindowHost::Event::Closing);
  QWidget::closeEvent(event);
}

void MainWindow::followTitle(const QString& title) {
  // Until the page names itself the web view offers its address as the title, and that carries
  // the session token.
  if (title.isEmpty() || view_->url().toString().contains(title)) return;
  setWindowTitle(title);
}

void MainWindow::allowClipboardOnOwnOrigin(const QUrl& url) {
  // The page loads prompts from the clipboard and copies results to it; the web view grants neither
  // by default. Any other site the view might come to show gets no such access.
  bool own = url.scheme() == page_.scheme() && url.host() == page_.host() && url.port() == page_.port();
  QWebEngineSettings* settings = view_->settings();
  settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, own);
  settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, own);
}

void MainWindow::recoverFromRendererEnd(int status, int exitCode) {
  const char* how = nullptr;
  switch (status) {
    case QWebEnginePage::NormalTerminationStatus:
      return;  // the page was closed on purpose
    case QWebEnginePage::CrashedTerminationStatus:
      how = "crashed";
      break;
    case QWebEnginePage::KilledTerminationStatus:
      how = "was killed";
      break;
    default:
      how = "ended abnormally";
      break;
  }
  if (rendererRestarts_ >= kMaxRendererRestarts) {
    logPrintf("Web view render process %s (exit code %d); not reloading after %d attempts", how, exitCode,
              rendererRestarts_);
    return;
  }
  ++rendererRestarts_;
  logPrintf("Web view render process %s (exit code %d); reloading the page", how, exitCode);
  // Not from inside the web engine's own notification.
  QTimer::singleShot(0, view_, [view = view_] { view->reload(); });
}

}  // namespace pictavo
