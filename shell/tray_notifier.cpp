#include "shell/tray_notifier.h"

#include <QColor>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QSystemTrayIcon>

#include "platform/log.h"
#include "shell/dbus_notifier.h"
#include "shell/gui_caller.h"

namespace pictavo {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The tray needs some icon to show a message at all; the application's own when it has one.
QIcon trayIcon() {
  QIcon icon = QGuiApplication::windowIcon();
  if (!icon.isNull()) return icon;
  QPixmap square(32, 32);
  square.fill(QColor(0x5b, 0x4b, 0xd6));
  return QIcon(square);
}

}  // namespace

struct TrayNotifier::Icon {
  QSystemTrayIcon tray{trayIcon()};
};

TrayNotifier::TrayNotifier(GuiCaller& gui) : gui_(gui) {}

// The icon is a Qt object of the GUI thread; the shell drops its notifier there.
TrayNotifier::~TrayNotifier() = default;

Result<bool> TrayNotifier::checkAuthorization() {
  return gui_.call<Result<bool>>(
      [&]() -> Result<bool> {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
          return fail("failed to check notification authorisation: no system tray");
        return icon_ != nullptr && icon_->tray.isVisible() && QSystemTrayIcon::supportsMessages();
      },
      fail("failed to check notification authorisation: the application is closing"));
}

Result<bool> TrayNotifier::requestAuthorization() {
  return gui_.call<Result<bool>>(
      [&]() -> Result<bool> {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
          return fail("failed to request notification authorisation: no system tray");
        if (!icon_) icon_ = std::make_unique<Icon>();
        icon_->tray.setToolTip(QGuiApplication::applicationDisplayName());
        icon_->tray.show();
        return QSystemTrayIcon::supportsMessages();
      },
      fail("failed to request notification authorisation: the application is closing"));
}

Status TrayNotifier::post(const std::string&, const std::string& title, const std::string& subtitle,
                          const std::string& body) {
  return gui_.call<Status>(
      [&]() -> Status {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) return fail("failed to post notification: no system tray");
        if (!icon_) icon_ = std::make_unique<Icon>();
        // A hidden icon shows no messages.
        if (!icon_->tray.isVisible()) icon_->tray.show();
        QString text = q(body);
        if (!subtitle.empty()) text = body.empty() ? q(subtitle) : q(subtitle) + QLatin1Char('\n') + text;
        icon_->tray.showMessage(q(title), text, QSystemTrayIcon::Information);
        return ok();
      },
      fail("failed to post notification: the application is closing"));
}

std::unique_ptr<Notifier> makeDesktopNotifier(GuiCaller& gui, const std::string& busAddress) {
  bool reachable = false;
  if (busAddress.empty()) {
    reachable = QDBusConnection::sessionBus().isConnected();
  } else {
    const QString name = QStringLiteral("pictavo-notifier ") + q(busAddress);
    reachable = QDBusConnection::connectToBus(q(busAddress), name).isConnected();
    // A failed connection stays registered under its name; the notifier connects again when it posts.
    if (!reachable) QDBusConnection::disconnectFromBus(name);
  }
  if (reachable) return std::make_unique<DbusNotifier>(busAddress);
  logPrintf("No session bus: notifications go through the system tray");
  return std::make_unique<TrayNotifier>(gui);
}

}  // namespace pictavo
