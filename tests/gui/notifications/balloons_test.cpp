// Balloons of the tray icon for notifications, their click and the dispatch of the actions to
// the interface; a screenshot of a balloon when a tray host runs on the display.
#include "balloons_test.h"

#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/gui/notification_balloons.h"
#include "ovtessal/notification_service.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStyle>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

using namespace ovtessal;
using namespace ovtessal::gui;
using namespace ovtessal::test_support;

namespace {

const QString ENGINE = "0123456789abcdef0123456789abcdef";

QString no_translation(const QString &label, const QStringList &values) {
  return values.isEmpty() ? label : label + ": " + values.join(" | ");
}

class BalloonsTest : public ::testing::Test {
protected:
  QTemporaryDir dir;
  ManagerDAO dao{dir.filePath("manager.db")};
  DefaultNotificationService service{dao, no_translation};
  QSystemTrayIcon tray;
  RecordingApi api;
  NotificationBalloons balloons{service, &tray, &api};
};

TEST_F(BalloonsTest, LevelsHaveTheirIcons) {
  EXPECT_EQ(NotificationBalloons::icon_for("danger"), QSystemTrayIcon::Critical);
  EXPECT_EQ(NotificationBalloons::icon_for("warning"), QSystemTrayIcon::Warning);
  EXPECT_EQ(NotificationBalloons::icon_for("info"), QSystemTrayIcon::Information);
  EXPECT_EQ(NotificationBalloons::icon_for("error"), QSystemTrayIcon::Information);
}

TEST_F(BalloonsTest, AClickTriggersTheLastBalloonAndItsActionReachesTheInterface) {
  DocPair pair;
  pair.local_name = "<b>x</b>.txt";
  const Notification conflict = notifications::conflict(no_translation, ENGINE, pair);
  service.send_notification(conflict);
  EXPECT_EQ(balloons.current_notification().uid(), conflict.uid());

  // Without the bubble flag: no balloon, the last one stays current.
  Notification::Fields quiet;
  service.send_notification(Notification::from_uid("QUIET", quiet));
  EXPECT_EQ(balloons.current_notification().uid(), conflict.uid());

  Q_EMIT tray.messageClicked();
  EXPECT_EQ(api.calls, QStringList{"conflicts " + ENGINE});
  EXPECT_FALSE(service.get(conflict.uid()).is_valid());

  service.send_notification(
      notifications::direct_transfer_session_finished(no_translation, ENGINE, "ref", "/ws"));
  Q_EMIT tray.messageClicked();
  EXPECT_EQ(api.calls.last(), "open " + ENGINE + " ref /ws");

  // A name the interface does not have, or the wrong arguments: logged, nothing called.
  balloons.dispatch("quit", {});
  balloons.dispatch("web_update_token", {});
  EXPECT_EQ(api.calls.size(), 2);
}

TEST_F(BalloonsTest, TheTrayListGetsExportsWithOutsideTextsAsTheyAre) {
  service.send_notification(notifications::readonly(no_translation, ENGINE, "a<b"));
  service.send_notification(
      notifications::readonly(no_translation, "ffffffffffffffffffffffffffffffff", "other"));
  service.send_notification(notifications::direct_edit_updated(no_translation, "&amp;"));
  const QJsonArray list = QJsonDocument::fromJson(notifications_json(service, ENGINE)).array();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].toObject()["title"].toString(), "READONLY: a<b");
  EXPECT_EQ(list[1].toObject()["description"].toString(), "DIRECT_EDIT_UPDATED_FILE: &amp;");
}

// Needs a tray host on the display (trayer); elsewhere only the mapping above is checked.
TEST_F(BalloonsTest, ABalloonOnScreen) {
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    GTEST_SKIP() << "no tray host on this display";
  tray.setIcon(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning));
  tray.show();
  DocPair pair;
  pair.local_name = "<b>x</b> a<b &amp;.txt";
  service.send_notification(notifications::conflict(no_translation, ENGINE, pair));
  QWidget *balloon = nullptr;
  QElapsedTimer waited;
  waited.start();
  while (!balloon && waited.elapsed() < 10000) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->isVisible() && QByteArray(w->metaObject()->className()) == "QBalloonTip")
        balloon = w;
  }
  ASSERT_NE(balloon, nullptr);
  const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
  const QString shots =
      QDir(QStringLiteral(OVTESSAL_BUILD_DIR)).filePath("screenshots/notifications/x" + scale);
  QDir().mkpath(shots);
  balloon->grab().save(QDir(shots).filePath("balloon_conflict.png"));
}

} // namespace

#include "moc_balloons_test.cpp"
