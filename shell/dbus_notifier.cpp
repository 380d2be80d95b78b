/*
 * Posts a desktop notification by calling Notify on the freedesktop notification service, over the
 * session bus or over a bus at a given address. The call blocks for at most kCallTimeoutMs. A
 * missing bus, an error reply or a timeout each becomes an error Status describing it.
 */
#include "shell/dbus_notifier.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

namespace pictavo {
namespace {

// A notice is not worth waiting for: a busy or stuck notification server must not hold up the job
// that finished.
constexpr int kCallTimeoutMs = 2'500;

QString q(const std::string& text) { return QString::fromStdString(text); }

// Prefers the error's message, then its name, then the caller's wording, so a status never ends up
// saying nothing.
std::string describe(const QDBusError& error, const char* otherwise) {
  if (!error.message().isEmpty()) return error.message().toStdString();
  if (!error.name().isEmpty()) return error.name().toStdString();
  return otherwise;
}

}  // namespace

Status DbusNotifier::post(const std::string&, const std::string& title, const std::string& subtitle,
                          const std::string& body) {
  // The connection name is derived from the address, so each address gets one named connection
  // rather than an anonymous one.
  QDBusConnection bus = busAddress_.empty()
                            ? QDBusConnection::sessionBus()
                            : QDBusConnection::connectToBus(q(busAddress_), QStringLiteral("pictavo-notifier ") + q(busAddress_));
  if (!bus.isConnected())
    return errorf("failed to post notification: %s", describe(bus.lastError(), "no session bus"));

  QString text = q(body);
  // With subtitle "Done" and body "3 images", the text is "Done\n3 images"; with an empty body it
  // is just "Done".
  if (!subtitle.empty()) text = body.empty() ? q(subtitle) : q(subtitle) + QLatin1Char('\n') + text;

  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // Signature "susssasa{sv}i": the types must match exactly or the service rejects the call.
  call << QStringLiteral("Pictavo") << quint32(0) << QString() << q(title) << text << QStringList()
       << QVariantMap() << qint32(-1);
  QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    QDBusError error(reply);
    // Both a missing answer and an exceeded timeout are reported with the time limit.
    if (error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout)
      return errorf("failed to post notification: no answer from the notification service within %d ms",
                    kCallTimeoutMs);
    return errorf("failed to post notification: %s", describe(error, "the service did not answer"));
  }
  return ok();
}

}  // namespace pictavo
