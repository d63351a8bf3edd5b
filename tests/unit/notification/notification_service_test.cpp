// The notifications: the kinds the program sends, the service's map and its rows in manager.db,
// triggering and discarding, the wiring to the signals of the engines, Direct Edit and the
// auto-locker, and the Manager that creates the service before the engines.
#include "notification_service_test.h"

#include "ovtessal/core/exceptions.h"
#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/notification_service.h"
#include "tests/support/wait_until.h"
#include "tests/unit/manager/manager_fixture.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

using namespace ovtessal;
using namespace ovtessal::test_support;

namespace {

const QString ENGINE = "0123456789abcdef0123456789abcdef";
constexpr qint64 NOW = 1700000000;

// Shows which label and values a text was made of.
QString fake_translate(const QString &label, const QStringList &values) {
  return values.isEmpty() ? label : label + "(" + values.join("|") + ")";
}

// What the service announced.
struct Heard {
  explicit Heard(NotificationService &s) {
    QObject::connect(&s, &NotificationService::newNotification, [this](const Notification &n) { sent << n; });
    QObject::connect(&s, &NotificationService::discardNotification,
                     [this](const QString &uid) { discarded << uid; });
    QObject::connect(
        &s, &NotificationService::triggerNotification,
        [this](const QString &action, const QVariantList &args) { triggered << qMakePair(action, args); });
  }
  QList<Notification> sent;
  QStringList discarded;
  QList<QPair<QString, QVariantList>> triggered;
};

DocPair pair_named(const QString &local, const QString &remote = QString()) {
  DocPair pair;
  pair.local_name = local;
  pair.remote_name = remote;
  return pair;
}

class NotificationTest : public ::testing::Test {
protected:
  void SetUp() override {
    Notification::set_clock([this] { return now; });
  }
  void TearDown() override { Notification::set_clock({}); }

  std::unique_ptr<DefaultNotificationService> service() {
    return std::make_unique<DefaultNotificationService>(*dao, fake_translate);
  }
  QList<StoredNotification> rows() const { return dao->get_notifications(true); }

  qint64 now = NOW;
  QTemporaryDir dir;
  std::unique_ptr<ManagerDAO> dao = std::make_unique<ManagerDAO>(dir.filePath("manager.db"));
};

using F = Notification::Flag;
constexpr int V = F::FLAG_VOLATILE, B = F::FLAG_BUBBLE, P = F::FLAG_PERSISTENT, A = F::FLAG_ACTIONABLE,
              DT = F::FLAG_DISCARD_ON_TRIGGER, RD = F::FLAG_REMOVE_ON_DISCARD, U = F::FLAG_UNIQUE,
              S = F::FLAG_SYSTRAY;

TEST_F(NotificationTest, EveryKindHasItsUidLevelFlagsTextsAndAction) {
  const Translate tr = fake_translate;
  const QString t = QString::number(NOW);
  struct Case {
    Notification n;
    QString uid, level;
    int flags;
    QString title, description, action;
    QVariantList args;
  };
  const Case cases[] = {
      {notifications::error(tr, ENGINE, pair_named("", "remote.txt")),
       "ERROR_" + ENGINE + "_" + t,
       "danger",
       V | B | P | A | DT | RD,
       "ERROR(remote.txt)",
       "ERROR_ON_FILE(remote.txt)",
       "show_conflicts_resolution",
       {ENGINE}},
      {notifications::conflict(tr, ENGINE, pair_named("a.txt")),
       "CONFLICT_FILE_" + ENGINE + "_" + t,
       "warning",
       V | B | P | A | DT | RD,
       "CONFLICT(a.txt)",
       "CONFLICT_ON_FILE(a.txt)",
       "show_conflicts_resolution",
       {ENGINE}},
      {notifications::readonly(tr, ENGINE, "f", "dir"),
       "READONLY_" + ENGINE + "_" + t,
       "warning",
       P | B,
       "READONLY(f|dir)",
       "READONLY_FOLDER(f|dir)",
       "",
       {}},
      {notifications::readonly(tr, ENGINE, "f"),
       "READONLY_" + ENGINE + "_" + t,
       "warning",
       P | B,
       "READONLY(f)",
       "READONLY_FILE(f)",
       "",
       {}},
      {notifications::delete_readonly(tr, ENGINE, "f"),
       "DELETE_READONLY_" + ENGINE + "_" + t,
       "warning",
       P | B,
       "DELETE_READONLY(f)",
       "DELETE_READONLY_DOCUMENT(f)",
       "",
       {}},
      {notifications::locked(tr, ENGINE, "f", "bob", "2026-03-04T05:06:07"),
       "LOCKED_" + ENGINE + "_" + t,
       "warning",
       V | B | DT | RD,
       "LOCKED(f|bob|03/04/2026 05:06:07)",
       "LOCKED_FILE(f|bob|03/04/2026 05:06:07)",
       "",
       {}},
      {notifications::invalid_credentials(tr, ENGINE),
       "INVALID_CREDENTIALS_" + ENGINE,
       "danger",
       U | V | B | A | S,
       "AUTH_EXPIRED",
       "AUTH_UPDATE_ACTION",
       "web_update_token",
       {ENGINE}},
      {notifications::lock(tr, "f", true),
       "LOCK_" + t,
       "info",
       V | B | DT | RD,
       "AUTOLOCK",
       "LOCK_NOTIFICATION_DESCRIPTION(f)",
       "",
       {}},
      {notifications::lock(tr, "f", false),
       "UNLOCK_" + t,
       "info",
       V | B | DT | RD,
       "AUTOLOCK",
       "UNLOCK_NOTIFICATION_DESCRIPTION(f)",
       "",
       {}},
      {notifications::direct_edit_lock_error(tr, "unlock", "f"),
       "ERROR_" + t,
       "danger",
       V | B | DT | RD,
       "DIRECT_EDIT_UNLOCK_ERROR(f)",
       "DIRECT_EDIT_UNLOCK_ERROR_DESCRIPTION(f)",
       "",
       {}},
      {notifications::direct_edit_readonly(tr, "f"),
       "DIRECT_EDIT_READONLY_" + t,
       "warning",
       P | B,
       "READONLY(f)",
       "DIRECT_EDIT_READONLY_FILE(f)",
       "",
       {}},
      {notifications::direct_edit_forbidden(tr, "doc", "bob", "host"),
       "DIRECT_EDIT_FORBIDDEN_" + t,
       "warning",
       P | B,
       "DIRECT_EDIT_FORBIDDEN_TITLE",
       "DIRECT_EDIT_FORBIDDEN_MSG(doc|bob|host)",
       "",
       {}},
      {notifications::direct_edit_starting(tr, "host", "f"),
       "DIRECT_EDIT_SARTING_" + t,
       "info",
       P | B,
       "DIRECT_EDIT_STARTING_TITLE(host)",
       "DIRECT_EDIT_STARTING_MSG(f)",
       "",
       {}},
      {notifications::direct_edit_locked(tr, "f", "bob", "not a date"),
       "DIRECT_EDIT_LOCKED_" + t,
       "warning",
       V | B | DT | RD,
       "LOCKED(f|bob|not a date)",
       "DIRECT_EDIT_LOCKED_FILE(f|bob|not a date)",
       "",
       {}},
      {notifications::direct_edit_updated(tr, "f"),
       "DIRECT_EDIT_UPDATED_" + t,
       "info",
       V | B | DT | RD,
       "UPDATED(f)",
       "DIRECT_EDIT_UPDATED_FILE(f)",
       "",
       {}},
      {notifications::direct_transfer_error(tr, "/home/u/dir/f.txt"),
       "DIRECT_TRANSFER_ERROR_" + t,
       "danger",
       V | B,
       "Direct Transfer",
       "DIRECT_TRANSFER_ERROR(f.txt)",
       "",
       {}},
      {notifications::direct_transfer_session_finished(tr, ENGINE, "ref", "/ws/dst"),
       "DIRECT_TRANSFER_SESSION_END_" + t,
       "info",
       P | B | A | DT | RD,
       "Direct Transfer",
       "DIRECT_TRANSFER_SESSION_END(/ws/dst)",
       "open_remote_document",
       {ENGINE, "ref", "/ws/dst"}},
      {notifications::error_opened_file(tr, "/a/dir", true),
       "WINDOWS_ERROR",
       "danger",
       U | V | B,
       "WINDOWS_ERROR_TITLE",
       "WINDOWS_ERROR_OPENED_FOLDER(/a/dir|Orvane Tessal)",
       "",
       {}},
      {notifications::long_path_error(tr, "/a/b"),
       "LONG_PATH_ERROR",
       "danger",
       U | P | B,
       "LONG_PATH_ERROR_TITLE",
       "LONG_PATH_ERROR_MSG(/a/b)",
       "",
       {}},
      {notifications::update(tr, "5.5.0", true),
       "AutoUpdate",
       "info",
       B | U,
       "NOTIF_UPDATE_TITLE(5.5.0)",
       "AUTOUPDATE_DOWNGRADE(5.5.0)",
       "",
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uid.toStdString());
    EXPECT_EQ(c.n.uid(), c.uid);
    EXPECT_EQ(c.n.level(), c.level);
    EXPECT_EQ(c.n.flags(), c.flags);
    EXPECT_EQ(c.n.title(), c.title);
    EXPECT_EQ(c.n.description(), c.description);
    EXPECT_EQ(c.n.action(), c.action);
    EXPECT_EQ(c.n.action_args(), c.args);
  }
  EXPECT_THROW(notifications::direct_edit_lock_error(tr, "steal", "f"), ValueError);
}

TEST_F(NotificationTest, ExportAndLogFormKeepOutsideTextsWhole) {
  const Notification n = notifications::invalid_credentials(fake_translate, ENGINE);
  const QJsonObject exported = n.exported();
  EXPECT_EQ(exported.keys(),
            (QStringList{"description", "discard", "discardable", "level", "systray", "title", "uid"}));
  EXPECT_EQ(exported["systray"].toBool(), true);
  EXPECT_EQ(exported["discardable"].toBool(), false);
  EXPECT_EQ(exported["uid"].toString(), "INVALID_CREDENTIALS_" + ENGINE);

  // A name with a line break stays on one log line.
  const Notification named = notifications::lock(fake_translate, "x", true);
  Notification::Fields fields;
  fields.title = "two\nlines 'quoted'";
  EXPECT_EQ(Notification::from_uid("u", fields).to_string(),
            "Notification(level='info' title='two\\nlines \\'quoted\\'' uid='u' unique=false)");
  EXPECT_TRUE(named.to_string().contains("unique=false"));
}

TEST_F(NotificationTest, ConflictsOfOneSecondMergeAndASecondApartTheyDoNot) {
  auto s = service();
  s->send_notification(notifications::conflict(fake_translate, ENGINE, pair_named("a.txt")));
  s->send_notification(notifications::conflict(fake_translate, ENGINE, pair_named("b.txt")));
  ASSERT_EQ(s->get_notifications().size(), 1);
  EXPECT_EQ(s->get_notifications()[0].title(), "CONFLICT(b.txt)");
  ASSERT_EQ(rows().size(), 1);
  EXPECT_EQ(rows()[0].title, "CONFLICT(b.txt)");

  ++now;
  s->send_notification(notifications::conflict(fake_translate, ENGINE, pair_named("c.txt")));
  EXPECT_EQ(s->get_notifications().size(), 2);
  EXPECT_EQ(rows().size(), 2);
}

TEST_F(NotificationTest, AccountsSeeTheirOwnAndTheGlobalOnesInOrder) {
  auto s = service();
  const QString other = "ffffffffffffffffffffffffffffffff";
  s->send_notification(notifications::readonly(fake_translate, ENGINE, "mine"));
  s->send_notification(notifications::direct_edit_updated(fake_translate, "global"));
  s->send_notification(notifications::readonly(fake_translate, other, "theirs"));
  auto uids = [](const QList<Notification> &list) {
    QStringList out;
    for (const Notification &n : list)
      out << n.title();
    return out;
  };
  EXPECT_EQ(uids(s->get_notifications()),
            (QStringList{"READONLY(mine)", "UPDATED(global)", "READONLY(theirs)"}));
  EXPECT_EQ(uids(s->get_notifications(ENGINE)), (QStringList{"READONLY(mine)", "UPDATED(global)"}));
  EXPECT_EQ(uids(s->get_notifications(ENGINE, false)), (QStringList{"READONLY(mine)"}));
}

// What discarding does to the map and the row, by flags, and what the next start reloads.
TEST_F(NotificationTest, DiscardFollowsTheFlagsInTheMapAndTheTable) {
  Notification::Fields discardable;
  discardable.flags = P | F::FLAG_DISCARDABLE;
  const struct {
    Notification n;
    int rows_after;
    bool reloaded;
    bool discard_flag;
  } cases[] = {
      {notifications::conflict(fake_translate, ENGINE, pair_named("a")), 0, false,
       false},                                                                       // remove on discard
      {notifications::readonly(fake_translate, ENGINE, "r"), 1, true, false},        // row untouched
      {Notification::from_base("CUSTOM", discardable), 1, true, true},               // row marked
      {notifications::invalid_credentials(fake_translate, ENGINE), 0, false, false}, // never stored
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n.uid().toStdString());
    for (const StoredNotification &row : rows())
      dao->remove_notification(row.uid);
    auto s = service();
    Heard heard(*s);
    s->send_notification(c.n);
    s->discard_notification(c.n.uid());
    EXPECT_TRUE(s->get_notifications().isEmpty());
    EXPECT_EQ(heard.discarded, QStringList{c.n.uid()});
    EXPECT_EQ(rows().size(), c.rows_after);

    auto again = service();
    const Notification reloaded = again->get(c.n.uid());
    EXPECT_EQ(reloaded.is_valid(), c.reloaded);
    if (c.reloaded) {
      EXPECT_EQ(reloaded.exported()["discard"].toBool(), c.discard_flag);
      EXPECT_TRUE(reloaded.engine_uid().isEmpty());
    }
  }
}

TEST_F(NotificationTest, TriggeringRunsOnlyKnownActionsWithTheirArguments) {
  auto s = service();
  Heard heard(*s);
  const auto &triggered = heard.triggered;

  const Notification conflict = notifications::conflict(fake_translate, ENGINE, pair_named("a"));
  s->send_notification(conflict);
  s->trigger_notification(conflict.uid());
  ASSERT_EQ(triggered.size(), 1);
  EXPECT_EQ(triggered[0].first, "show_conflicts_resolution");
  EXPECT_EQ(triggered[0].second, QVariantList{ENGINE});
  EXPECT_FALSE(s->get(conflict.uid()).is_valid()); // discard on trigger
  EXPECT_TRUE(rows().isEmpty());                   // and remove on discard

  // Without discard on trigger it stays for the next click.
  const Notification credentials = notifications::invalid_credentials(fake_translate, ENGINE);
  s->send_notification(credentials);
  s->trigger_notification(credentials.uid());
  EXPECT_EQ(triggered.size(), 2);
  EXPECT_TRUE(s->get(credentials.uid()).is_valid());

  // An action no notification names is refused, even when actionable.
  Notification::Fields odd;
  odd.flags = A;
  odd.action = "quit";
  s->send_notification(Notification::from_uid("ODD", odd));
  s->trigger_notification("ODD");
  s->trigger_notification("UNKNOWN");
  EXPECT_EQ(triggered.size(), 2);
}

TEST_F(NotificationTest, AReloadedNotificationRunsNoActionAndIsDiscardedAsItsFlagsSay) {
  const Notification conflict = notifications::conflict(fake_translate, ENGINE, pair_named("a"));
  service()->send_notification(conflict);
  ASSERT_EQ(rows().size(), 1);
  EXPECT_EQ(rows()[0].engine_uid, ENGINE);

  auto s = service();
  ASSERT_EQ(s->get_notifications().size(), 1);
  Heard heard(*s);
  s->trigger_notification(conflict.uid());
  EXPECT_EQ(heard.triggered.size(), 0);
  EXPECT_FALSE(s->get(conflict.uid()).is_valid());
  EXPECT_TRUE(rows().isEmpty());
}

TEST_F(NotificationTest, BadInputIsRefusedOrTakenAsTheRulesSay) {
  // Stored rows as another version or a damaged file may leave them.
  {
    sqlite::Connection c(dir.filePath("manager.db"));
    c.execute("INSERT INTO Notifications (uid, engine, level, title, description, action, flags) "
              "VALUES ('', NULL, 'info', 't', 'd', '', 16)");
    c.execute("INSERT INTO Notifications (uid, engine, level, title, description, action, flags) "
              "VALUES ('EMPTY', NULL, NULL, NULL, NULL, NULL, NULL)");
    c.execute("INSERT INTO Notifications (uid, engine, level, title, description, action, flags) "
              "VALUES ('ODD_BITS', NULL, 'warning', 't', 'd', '', ?)",
              {16 | 4096 | 65536});
  }
  auto s = service();
  ASSERT_EQ(s->get_notifications().size(), 2);
  EXPECT_EQ(s->get("EMPTY").level(), "info");
  EXPECT_EQ(s->get("EMPTY").flags(), 0);
  EXPECT_EQ(s->get("EMPTY").title(), "");
  EXPECT_EQ(s->get("ODD_BITS").flags(), 16);

  // Names chosen by others: very long, with line breaks, markup and direction marks. They are
  // shortened for display and kept as they are otherwise, in memory and in the table.
  const QString rtl = QString::fromUtf8("\u202Eevil\u202C.txt");
  const QString names[] = {QString(1000, 'n'), "two\nlines.txt", "<b>x</b>&amp;.txt", rtl};
  for (const QString &name : names) {
    const Notification n = notifications::readonly(fake_translate, ENGINE, name);
    s->send_notification(n);
    const Notification kept = s->get(n.uid());
    EXPECT_LE(kept.title().size(), QString("READONLY()").size() + 70);
    EXPECT_EQ(kept.title(), n.title());
    ++now;
  }
  bool found = false;
  for (const StoredNotification &row : rows())
    found = found || row.title == "READONLY(<b>x</b>&amp;.txt)";
  EXPECT_TRUE(found);

  // Unknown uids: a logged no-op.
  const int before = s->get_notifications().size();
  s->trigger_notification("NOPE");
  s->discard_notification("NOPE");
  EXPECT_EQ(s->get_notifications().size(), before);

  // A notification without uid is refused.
  Heard heard(*s);
  s->send_notification(Notification::from_base("", {}));
  EXPECT_EQ(heard.sent.size(), 0);
}

TEST_F(NotificationTest, SignalsOfEnginesDirectEditAndTheAutoLockerBecomeNotifications) {
  auto s = service();
  EngineAnnouncer manager;
  s->init_signals(&manager);

  EngineDef def;
  def.uid = ENGINE;
  def.engine = "SIGNALS";
  def.local_folder = dir.filePath("root");
  QDir().mkpath(dir.filePath("root/sub"));
  SignalEngine engine(def, dir.filePath("otessal_" + ENGINE + ".db"));
  FileInfo info;
  info.path = "conflicted.txt";
  info.filepath = dir.filePath("root/conflicted.txt");
  const qint64 pair_id = engine.dao()->insert_local_state(info, QString());
  Q_EMIT manager.initEngine(&engine);
  Q_EMIT manager.newEngine(&engine); // wired once all the same

  Heard heard(*s);
  const auto &sent = heard.sent;
  // Conflicts and errors are turned into notifications on the next turns of the loop.
  Q_EMIT engine.newConflict(pair_id);
  ASSERT_TRUE(wait_until([&] { return sent.size() == 1; }, 10000));
  EXPECT_EQ(sent[0].title(), "CONFLICT(conflicted.txt)");
  Q_EMIT engine.newConflict(pair_id + 1000); // the pair is gone
  ++now;
  Q_EMIT engine.newError(pair_id);
  ASSERT_TRUE(wait_until([&] { return sent.size() == 2; }, 10000));
  EXPECT_EQ(sent[1].title(), "ERROR(conflicted.txt)");

  Q_EMIT engine.invalidAuthentication();
  EXPECT_TRUE(s->get("INVALID_CREDENTIALS_" + ENGINE).is_valid());
  Q_EMIT engine.online();
  EXPECT_FALSE(s->get("INVALID_CREDENTIALS_" + ENGINE).is_valid());

  Q_EMIT engine.errorOpenedFile("sub");
  EXPECT_EQ(s->get("WINDOWS_ERROR").description(), "WINDOWS_ERROR_OPENED_FOLDER(sub|Orvane Tessal)");
  Q_EMIT engine.newLocked("f", "bob", "2026-01-02T03:04:05Z");
  Q_EMIT engine.directTranferError("/x/y.bin");
  Q_EMIT engine.directTransferSessionFinished(ENGINE, "ref", "/ws");

  DirectEditSignals direct_edit;
  AutoLockerSignals auto_locker;
  s->connect_direct_edit(&direct_edit);
  s->connect_auto_locker(&auto_locker);
  const int before = sent.size();
  Q_EMIT direct_edit.directEditLockError("lock", "f", "ref");
  Q_EMIT direct_edit.directEditLockError("steal", "f", "ref"); // logged and ignored
  Q_EMIT direct_edit.directEditStarting("host", "f");
  Q_EMIT direct_edit.directEditUploadCompleted("f");
  Q_EMIT auto_locker.documentLocked("f");
  EXPECT_EQ(sent.size(), before + 4);
  EXPECT_EQ(sent.last().description(), "LOCK_NOTIFICATION_DESCRIPTION(f)");
}

class ManagerNotificationTest : public ManagerFixture {};

TEST_F(ManagerNotificationTest, TheManagerReloadsStoredNotificationsBeforeItsEngines) {
  {
    QDir().mkpath(home);
    ManagerDAO dao(QDir(home).filePath("manager.db"));
    dao.insert_notification({"LONG_PATH_ERROR", QString(), "danger", "t", "d", QString(), P | B | U});
  }
  Manager &m = make_manager();
  ASSERT_EQ(m.notification_service().get_notifications().size(), 1);
  EXPECT_EQ(m.notification_service().get("LONG_PATH_ERROR").level(), "danger");
}

} // namespace

// The signal objects of the header.
#include "moc_notification_service_test.cpp"
