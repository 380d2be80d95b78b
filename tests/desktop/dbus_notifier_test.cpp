/*
 * Checks the D-Bus notifier against a fake desktop notification server on a private session bus
 * that the test starts itself, and checks which notifier the desktop factory picks. PrivateBus
 * launches dbus-daemon with a written config and hands back its address; the fixture skips every
 * test when no daemon exists. serveNotifications puts FakeNotificationServer on a second
 * connection handled on a thread of its own, so the test thread can block inside post while the
 * answer is sent. The fake records each Notify call under a mutex, and tests read those records
 * after posting.
 */
#include "shell/dbus_notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVariantList>

#include <gtest/gtest.h>

#include "shell/gui_caller.h"
#include "shell/tray_notifier.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pictavo {
namespace {

// A session bus of the test's own, with no services to activate, so that nothing on the machine
// answers in place of the fake below.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

class PrivateBus {
 public:
  // Empty when the machine has no D-Bus daemon.
  std::optional<QString> start() {
    QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty() || !dir_.isValid()) return std::nullopt;
    QFile config(dir_.filePath(QStringLiteral("bus.conf")));
    if (!config.open(QIODevice::WriteOnly)) return std::nullopt;
    // %1 in the config becomes the temporary folder, so the daemon's socket lives there and is
    // removed with it.
    config.write(QString::fromLatin1(kBusConfig).arg(dir_.path()).toUtf8());
    config.close();
    // --nofork keeps the daemon as this child process so the destructor's kill stops it;
    // --print-address=1 writes the bus address to its standard output.
    process_.start(daemon, {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                            QStringLiteral("--print-address=1")});
    if (!process_.waitForStarted()) return std::nullopt;
    // The address is read only once a whole line has come; waitForReadyRead(-1) waits with no time
    // limit, and a false return means the output ended or failed first.
    while (!process_.canReadLine())
      if (!process_.waitForReadyRead(-1)) return std::nullopt;
    return QString::fromUtf8(process_.readLine()).trimmed();
  }

  ~PrivateBus() {
    process_.kill();
    process_.waitForFinished();
  }

 private:
  QTemporaryDir dir_;
  QProcess process_;
};

struct Received {
  QString signature;
  QVariantList arguments;
};

// Stands in for the desktop's notification server and keeps every call it gets.
class FakeNotificationServer final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QLatin1String("org.freedesktop.Notifications") ||
        message.member() != QLatin1String("Notify"))
      return false;
    {
      // The lock is needed because this runs on the server's thread while the test calls
      // received() from its own.
      std::lock_guard lock(mutex_);
      received_.push_back({message.signature(), message.arguments()});
    }
    // The reply carries notification id 1 as the uint32 that a Notify answer returns.
    QDBusMessage reply = message.createReply(QVariant::fromValue(quint32(1)));
    if (answerAfter.count() == 0) {
      connection.send(reply);
    } else {
      // A delayed reply stops Qt from answering when this returns, so the timer's send, after
      // answerAfter on the thread running this handler, is the only answer.
      message.setDelayedReply(true);
      QTimer::singleShot(answerAfter, [connection, reply] { connection.send(reply); });
    }
    return true;
  }

  // A server too busy to answer at once answers this much later.
  std::chrono::milliseconds answerAfter{0};

  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::vector<Received> received_;
};

class DbusNotifierTest : public testing::Test {
 protected:
  void SetUp() override {
    auto address = bus_.start();
    // Without a daemon every test in this fixture is skipped rather than failed.
    if (!address) GTEST_SKIP() << "no dbus-daemon on this machine";
    address_ = *address;
  }

  // Puts the fake server on the bus; it answers on a thread of its own while the notifier blocks.
  void serveNotifications() {
    server_ = QDBusConnection::connectToBus(address_, QStringLiteral("fake-notification-server"));
    ASSERT_TRUE(server_.isConnected()) << server_.lastError().message().toStdString();
    // The fake is moved before the thread starts so its calls are handled on thread_, leaving the
    // test thread free to block inside post.
    fake_.moveToThread(&thread_);
    thread_.start();
    ASSERT_TRUE(server_.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &fake_));
    ASSERT_TRUE(server_.registerService(QStringLiteral("org.freedesktop.Notifications")));
  }

  void TearDown() override {
    if (server_.isConnected()) {
      server_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
      QDBusConnection::disconnectFromBus(server_.name());
    }
    // The thread stops only after the server connection is gone; thread_, declared last, is
    // destroyed first of the members and must have finished by then.
    thread_.quit();
    thread_.wait();
  }

  PrivateBus bus_;
  QString address_;
  // Built from an empty name it is not connected, so TearDown skips unregistering in tests that
  // never serve notifications.
  QDBusConnection server_{QString()};
  FakeNotificationServer fake_;
  QThread thread_;
};

TEST_F(DbusNotifierTest, PostsTitleAsSummaryAndSubtitleAsTheBodysFirstLine) {
  serveNotifications();
  struct Case {
    const char* subtitle;
    const char* body;
    const char* shownBody;
  };
  // Subtitle and body are joined by a newline into the shown body, and when either is empty the
  // other stands alone with no newline.
  const Case cases[] = {
      {"3 images", "All tasks finished", "3 images\nAll tasks finished"},
      {"", "All tasks finished", "All tasks finished"},
      {"3 images", "", "3 images"},
  };
  DbusNotifier notifier(address_.toStdString());
  for (const Case& c : cases) {
    auto posted = notifier.post("job-1", "Image generation completed", c.subtitle, c.body);
    ASSERT_TRUE(posted) << posted.error().text();
  }

  std::vector<Received> received = fake_.received();
  ASSERT_EQ(received.size(), std::size(cases));
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(cases[i].shownBody);
    const Received& r = received[i];
    // A server checks the types exactly: replaces_id is unsigned, the timeout signed.
    EXPECT_EQ(r.signature.toStdString(), "susssasa{sv}i");
    ASSERT_EQ(r.arguments.size(), 8);
    // Arguments follow the Notify order: app name, replaces_id 0 for a new notice, an empty icon,
    // the title as summary, the body, no actions, no hints, and -1 to leave the timeout to the
    // server.
    EXPECT_EQ(r.arguments[0].toString().toStdString(), "Pictavo");
    EXPECT_EQ(r.arguments[1].toUInt(), 0u);
    EXPECT_EQ(r.arguments[2].toString().toStdString(), "");
    EXPECT_EQ(r.arguments[3].toString().toStdString(), "Image generation completed");
    EXPECT_EQ(r.arguments[4].toString().toStdString(), cases[i].shownBody);
    EXPECT_TRUE(r.arguments[5].toStringList().isEmpty());
    EXPECT_TRUE(r.arguments[6].toMap().isEmpty());
    EXPECT_EQ(r.arguments[7].toInt(), -1);
  }
}

TEST_F(DbusNotifierTest, FailsWhenNoNotificationServerRuns) {
  DbusNotifier notifier(address_.toStdString());
  // The bus runs but nothing owns the notifications name, so the error must name that service.
  auto posted = notifier.post("job-1", "Done", "", "All tasks finished");
  ASSERT_FALSE(posted);
  EXPECT_TRUE(posted.error().text().starts_with("failed to post notification: ")) << posted.error().text();
  EXPECT_NE(posted.error().text().find("org.freedesktop.Notifications"), std::string::npos) << posted.error().text();
}

TEST_F(DbusNotifierTest, GivesUpOnAServerThatAnswersLate) {
  // Later than a notice is worth waiting for, well before the bus's own time-out of 25 s.
  fake_.answerAfter = std::chrono::seconds(8);
  serveNotifications();
  DbusNotifier notifier(address_.toStdString());
  auto posted = notifier.post("job-1", "Done", "", "All tasks finished");
  ASSERT_FALSE(posted) << "waited for the late answer";
  EXPECT_TRUE(posted.error().text().starts_with("failed to post notification: no answer")) << posted.error().text();
  // The call did reach the server once; only its answer came too late.
  EXPECT_EQ(fake_.received().size(), 1u);
}

TEST_F(DbusNotifierTest, NotifiesOverTheBusWhenItCanBeReached) {
  GuiCaller gui;
  // serveNotifications is not called, so a bus with no notification server still counts as
  // reachable for the factory.
  auto notifier = makeDesktopNotifier(gui, address_.toStdString());
  EXPECT_NE(dynamic_cast<DbusNotifier*>(notifier.get()), nullptr);
}

TEST(DesktopNotifierTest, NotifiesThroughTheTrayWithoutABus) {
  QTemporaryDir dir;
  GuiCaller gui;
  // The path lies in an empty temporary folder, so no socket is there and the factory falls back
  // to the tray.
  auto notifier = makeDesktopNotifier(gui, "unix:path=" + dir.filePath(QStringLiteral("no-bus-here")).toStdString());
  EXPECT_NE(dynamic_cast<TrayNotifier*>(notifier.get()), nullptr);
}

TEST(DbusNotifierNoBusTest, FailsWithTheCauseWhenTheBusCannotBeReached) {
  QTemporaryDir dir;
  DbusNotifier notifier("unix:path=" + dir.filePath(QStringLiteral("no-bus-here")).toStdString());
  auto posted = notifier.post("job-1", "Done", "", "All tasks finished");
  ASSERT_FALSE(posted);
  const std::string prefix = "failed to post notification: ";
  EXPECT_TRUE(posted.error().text().starts_with(prefix)) << posted.error().text();
  EXPECT_GT(posted.error().text().size(), prefix.size()) << "the cause is missing";
}

}  // namespace
}  // namespace pictavo
