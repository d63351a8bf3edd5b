// The tray application as a user meets it: the real otessal and its QML windows on a virtual
// display, with and without a tray host.
#include "tests/support/gui_session.h"
#include "tests/support/wait_until.h"

#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/notification.h"
#include "ovtessal/url_handover.h"

#include <QDir>
#include <QImage>
#include <QLocalSocket>

#include <gtest/gtest.h>

namespace ovtessal::testing {
namespace {

using test_support::GuiSession;
using test_support::wait_until;

// The settings, conflicts and Direct Transfer windows carry the application's name after their own.
const QString kNamedWindow = ".+ - Orvane Tessal$";
const QString kTrayWindow = "^Orvane Tessal$";

struct Look {
  double scale;
  QString language; // empty: the default
  const char *label;
};

class ShellLook : public ::testing::TestWithParam<Look> {};

TEST_P(ShellLook, FirstStartShowsTheAccountsSettingsAndADisabledTray) {
  const Look look = GetParam();
  GuiSession::Options options;
  options.scale = look.scale;
  GuiSession session(options);
  QStringList arguments;
  if (!look.language.isEmpty())
    arguments << "--force-locale" << look.language;
  ASSERT_TRUE(session.start(arguments)) << session.log_text().toStdString();
  ASSERT_TRUE(session.wait_log("Show settings on section Accounts")) << session.log_text().toStdString();
  EXPECT_TRUE(session.log_text().contains("Tray icon state: disabled"));
  EXPECT_TRUE(session.wait_visible(kNamedWindow, true));
  ASSERT_TRUE(wait_until([&] { return session.tray_icon_geometry().has_value(); }, 10000))
      << "the tray host holds no icon of otessal";

  const QString label = look.label;
  EXPECT_FALSE(session.grab_screen(label).isEmpty());
  const QStringList pictures = session.grab_windows(label);
  ASSERT_EQ(pictures.size(), 4) << pictures.join(", ").toStdString();
  for (const QString &path : pictures) {
    SCOPED_TRACE(path.toStdString());
    const QImage image(path);
    ASSERT_FALSE(image.isNull());
    // Drawn at the scale asked for: the smallest window is 380 points wide.
    EXPECT_GE(image.width(), int(380 * look.scale));
    // Not an empty surface: the window drew its content.
    bool varied = false;
    for (int y = 0; y < image.height() && !varied; y += 7)
      for (int x = 0; x < image.width() && !varied; x += 7)
        varied = image.pixel(x, y) != image.pixel(0, 0);
    EXPECT_TRUE(varied);
  }
  EXPECT_EQ(session.stop(), 0);
  EXPECT_TRUE(session.log_text().contains("Orvane Tessal exited with code 0"));
}

INSTANTIATE_TEST_SUITE_P(Looks, ShellLook,
                         ::testing::Values(Look{1.0, "", "100"}, Look{2.0, "", "200"},
                                           Look{1.0, "fr", "100-fr"}),
                         [](const auto &info) {
                           return std::string(info.param.scale == 1.0 ? "At100" : "At200") +
                                  (info.param.language.isEmpty() ? "" : "InFrench");
                         });

// A notification kept from the last run shows in the tray window's list, its texts as plain text.
TEST(Shell, StoredNotificationShowsInTheTrayList) {
  for (const double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    GuiSession::Options options;
    options.scale = scale;
    GuiSession session(options);
    const QString label = scale == 1.0 ? "100" : "200";
    ASSERT_TRUE(session.start()) << session.log_text().toStdString();
    const QString before = session.grab_windows("plain-" + label).filter("systrayWindow").value(0);
    ASSERT_FALSE(before.isEmpty());
    EXPECT_EQ(session.stop(), 0);
    {
      ManagerDAO dao(QDir(session.app_home()).filePath("manager.db"));
      dao.insert_notification(
          {"kept-note", "", Notification::LEVEL_WARNING, "Synchronization paused",
           "<b>Not bold</b>: three files wait for the server to come back.", "",
           Notification::FLAG_SYSTRAY | Notification::FLAG_DISCARDABLE | Notification::FLAG_PERSISTENT});
    }
    ASSERT_TRUE(session.start()) << session.log_text().toStdString();
    const QString after = session.grab_windows("note-" + label).filter("systrayWindow").value(0);
    ASSERT_FALSE(after.isEmpty());
    // The list took room in the window: its picture is not the one without the notification.
    EXPECT_NE(QImage(before), QImage(after));
    EXPECT_EQ(session.stop(), 0);
  }
}

// Sends raw bytes to the running instance's hand-over channel, as a second instance would.
bool hand_over(qint64 pid, const QByteArray &bytes) {
  QLocalSocket socket;
  socket.connectToServer(handover_channel_name(pid));
  if (!socket.waitForConnected(5000))
    return false;
  socket.write(bytes);
  while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) {
  }
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState)
    socket.waitForDisconnected(5000);
  return true;
}

TEST(Shell, WithoutATrayHostTheApplicationGoesOn) {
  GuiSession::Options options;
  options.tray_host = false;
  GuiSession session(options);
  ASSERT_TRUE(session.start()) << session.log_text().toStdString();
  EXPECT_TRUE(session.wait_log("There is no system tray available!"));
  EXPECT_TRUE(session.wait_visible(kNamedWindow, true));
  // Still serving: a URL from another instance is dispatched.
  const auto handed = session.run_otessal({"ovtessal://edit-metadata/tmp/after-no-tray.txt"});
  EXPECT_EQ(handed.exit_code, 0) << handed.err.toStdString();
  EXPECT_TRUE(session.wait_log("Calling ctx_edit_metadata"));
  EXPECT_TRUE(session.running());
  EXPECT_EQ(session.stop(), 0);
}

TEST(Shell, TrayClicksShowAndHideTheTrayWindow) {
  GuiSession session;
  ASSERT_TRUE(session.start()) << session.log_text().toStdString();
  // The tray host embeds the icon a moment after the application shows it.
  ASSERT_TRUE(wait_until([&] { return session.tray_icon_geometry().has_value(); }, 10000))
      << "the tray host holds no icon of otessal";
  const auto icon = session.tray_icon_geometry();
  ASSERT_TRUE(session.wait_visible(kTrayWindow, false))
      << session.visible_windows(kTrayWindow).join(' ').toStdString();

  session.click(icon->center());
  EXPECT_TRUE(session.wait_visible(kTrayWindow, true));
  EXPECT_FALSE(session.grab_screen("tray-open").isEmpty());
  session.click(icon->center());
  EXPECT_TRUE(session.wait_visible(kTrayWindow, false));
  // A click elsewhere on the screen hides it too. (Two clicks on the icon closer than the
  // double-click interval are a double click, which opens nothing.)
  wait_until([] { return false; }, 800);
  session.click(icon->center());
  EXPECT_TRUE(session.wait_visible(kTrayWindow, true));
  session.click(QPoint(40, 40));
  EXPECT_TRUE(session.wait_visible(kTrayWindow, false));

  // The middle button opens the settings on their advanced section.
  session.click(icon->center(), 2);
  EXPECT_TRUE(session.wait_log("Show settings on section Advanced"));
  EXPECT_FALSE(session.grab_screen("advanced").isEmpty());
  EXPECT_EQ(session.stop(), 0);
}

TEST(Shell, SecondInstanceHandsItsUrlOverAndSecretsStayOutOfTheLog) {
  GuiSession session;
  ASSERT_TRUE(session.start()) << session.log_text().toStdString();
  struct Case {
    QString url;
    QString action;
    QStringList secrets; // never in the log
  };
  const std::vector<Case> cases{
      {"ovtessal://edit-metadata/tmp/Résumé%20final.odt", "ctx_edit_metadata", {}},
      {"ovtessal://access-online/tmp/a+b.txt", "ctx_access_online", {}},
      {"ovtessal://token/6bd6bf84-44d1-4ef1-a4d4-30d27c1e9e14/user/alice",
       "handle_token",
       {"6bd6bf84-44d1-4ef1-a4d4-30d27c1e9e14"}},
      {"ovtessal://authorize?code=c0de-9f3a-77&state=st4te-81b2",
       "continue_oauth2_flow",
       {"c0de-9f3a-77", "st4te-81b2"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    const qsizetype before = session.log_text().size();
    const auto handed = session.run_otessal({c.url});
    EXPECT_EQ(handed.exit_code, 0) << handed.err.toStdString();
    ASSERT_TRUE(
        wait_until([&] { return session.log_text().mid(before).contains("Calling " + c.action); }, 20000))
        << session.log_text().mid(before).toStdString();
    const QString log = session.log_text();
    if (c.secrets.isEmpty()) {
      // Exactly the bytes sent arrive: the whole URL, not a piece or a re-encoding of it.
      EXPECT_TRUE(log.mid(before).contains("Event URL=" + c.url + ",")) << log.mid(before).toStdString();
    }
    for (const QString &secret : c.secrets)
      EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
  }
  EXPECT_EQ(session.stop(), 0);
  for (const Case &c : cases)
    for (const QString &secret : c.secrets)
      EXPECT_FALSE(session.log_text().contains(secret)) << secret.toStdString();
}

TEST(Shell, BadUrlsAreRefusedAndTheApplicationLives) {
  GuiSession session;
  ASSERT_TRUE(session.start()) << session.log_text().toStdString();
  struct Case {
    const char *name;
    QByteArray bytes;
    QString logged;
  };
  const std::vector<Case> cases{
      {"unknown command", "ovtessal://frobnicate/tmp/x",
       "Error handling URL event ovtessal://frobnicate/tmp/x"},
      {"bad escape", "ovtessal://edit-metadata/tmp/a%zzb", "its path is not valid text"},
      {"escape of bytes that are not UTF-8", "ovtessal://edit-metadata/tmp/a%ff%fe",
       "its path is not valid text"},
      {"bytes that are not UTF-8", "ovtessal://edit-metadata/tmp/\xff\xfe", "the bytes are not UTF-8 text"},
      {"NUL", QByteArray("ovtessal://edit-metadata/tmp/a\0b", 32), "holding a NUL character"},
      {"more than 64 KiB", "ovtessal://edit-metadata/" + QByteArray(64 * 1024, 'x'), "more than 65536 bytes"},
      {"trigger-watch", "ovtessal://trigger-watch", "Skipping ovtessal://trigger-watch"},
  };
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const qsizetype before = session.log_text().size();
    ASSERT_TRUE(hand_over(session.pid(), c.bytes));
    EXPECT_TRUE(wait_until([&] { return session.log_text().mid(before).contains(c.logged); }, 10000))
        << session.log_text().mid(before).toStdString();
    EXPECT_FALSE(session.log_text().mid(before).contains("Calling "))
        << session.log_text().mid(before).toStdString();
    // The application lives and serves the next URL.
    const QByteArray next = "ovtessal://edit-metadata/tmp/next-" + QByteArray::number(++round);
    ASSERT_TRUE(hand_over(session.pid(), next));
    EXPECT_TRUE(
        wait_until([&] { return session.log_text().mid(before).contains("Event URL=" + next); }, 10000));
    EXPECT_TRUE(session.running());
  }
  EXPECT_EQ(session.stop(), 0);
}

} // namespace
} // namespace ovtessal::testing
