// Binding and unbinding accounts: the Engines rows, the engine databases, the folder checks and
// the engine type table.
#include "manager_fixture.h"

#include "orvane/errors.h"
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/utils_paths.h"
#include "ovtessal/dao/engine_dao.h"
#include "tests/support/manager_fakes.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

using namespace ovtessal;
using namespace ovtessal::test_support;

namespace {

class AccountsTest : public ManagerFixture {};

TEST_F(AccountsTest, BindWithoutCredentialCheckCreatesRowAndDatabaseAndLoadsAgain) {
  Manager &m = make_manager();
  QList<QString> announced;
  QObject::connect(&m, &Manager::newEngine, [&](EngineInterface *e) { announced << e->uid(); });

  EngineInterface *engine = m.accounts().bind_server(folder("Orvane Tessal"), "http://127.0.0.1:9/orvane",
                                                     "alice", QString(), QVariant(), QString(), false, false);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->uid().size(), 32);
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(engine->uid()).hasMatch());
  EXPECT_EQ(engine->name(), "127.0.0.1");
  EXPECT_FALSE(engine->is_started());
  EXPECT_EQ(announced, QList<QString>{engine->uid()});
  EXPECT_TRUE(osi->watched.contains(folder("Orvane Tessal")));

  const QList<EngineDef> rows = m.dao().get_engines();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].uid, engine->uid());
  EXPECT_EQ(rows[0].engine, "OVTESSAL");
  EXPECT_EQ(rows[0].local_folder, folder("Orvane Tessal"));
  const QString db = m.get_engine_db(engine->uid());
  EXPECT_EQ(db, QDir(home).filePath("otessal_" + engine->uid() + ".db"));
  EXPECT_TRUE(QFileInfo::exists(db));
  EXPECT_EQ(engine->dao()->get_config("server_url").toString(), "http://127.0.0.1:9/orvane/");
  EXPECT_EQ(engine->dao()->get_config("remote_user").toString(), "alice");

  const QString uid = engine->uid();
  manager.reset();
  Manager &again = make_manager();
  ASSERT_EQ(again.engines().size(), 1);
  EXPECT_EQ(again.engines()[0]->uid(), uid);
  EXPECT_EQ(again.engines()[0]->server_url(), "http://127.0.0.1:9/orvane/");
  EXPECT_FALSE(again.engines()[0]->is_started());
}

// The interface listens to the Manager: what its accounts and settings announce reaches it, and a
// bound account takes the Manager out of its pause.
TEST_F(AccountsTest, TheManagerPassesOnWhatItsPartsAnnounce) {
  Manager &m = make_manager();
  QStringList seen;
  QObject::connect(&m, &Manager::newEngine, [&](EngineInterface *e) { seen << "new " + e->uid(); });
  QObject::connect(&m, &Manager::initEngine, [&](EngineInterface *e) { seen << "init " + e->uid(); });
  QObject::connect(&m, &Manager::dropEngine, [&](const QString &uid) { seen << "drop " + uid; });
  QObject::connect(&m, &Manager::reloadIconsSet, [&](bool light) { seen << QString("icons %1").arg(light); });

  m.suspend();
  ASSERT_TRUE(m.is_paused());
  const QString uid =
      m.accounts().bind_server(folder("A"), "http://127.0.0.1:9/", "alice", {}, {}, {}, false, false)->uid();
  EXPECT_FALSE(m.is_paused());
  m.accounts().load();
  m.settings().set_light_icons(true);
  m.accounts().unbind_engine(uid);

  EXPECT_EQ(seen.join(", ").toStdString(),
            QStringList({"new " + uid, "init " + uid, "icons 1", "drop " + uid}).join(", ").toStdString());
  EXPECT_TRUE(m.settings().use_light_icons());
}

TEST_F(AccountsTest, UnbindRemovesRowAndDatabaseWithItsCompanions) {
  Manager &m = make_manager();
  EngineInterface *engine =
      m.accounts().bind_server(folder("A"), "http://127.0.0.1:9/", "alice", {}, {}, {}, false, false);
  const QString uid = engine->uid();
  const QString db = m.get_engine_db(uid);
  engine->dao()->update_config("touch", 1); // the write-ahead log exists now
  for (const char *suffix : {"-wal", "-shm"}) {
    QFile f(db + suffix);
    if (!f.exists()) {
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
  }
  QString dropped;
  QObject::connect(&m, &Manager::dropEngine, [&](const QString &u) { dropped = u; });

  m.accounts().unbind_engine(uid);

  EXPECT_EQ(dropped, uid);
  EXPECT_TRUE(m.dao().get_engines().isEmpty());
  EXPECT_TRUE(m.engines().isEmpty());
  for (const QString &file : {db, db + "-wal", db + "-shm"})
    EXPECT_FALSE(QFileInfo::exists(file)) << file.toStdString();
  EXPECT_FALSE(osi->watched.contains(folder("A")));
  // The folder itself is kept without purge.
  m.accounts().unbind_engine("unknown"); // nothing happens
  EXPECT_TRUE(m.accounts().check_local_folder_available(folder("A")));
}

TEST_F(AccountsTest, UnbindWithPurgeDeletesTheLocalFolder) {
  Manager &m = make_manager();
  QDir().mkpath(folder("P/sub"));
  QFile f(folder("P/sub/file.txt"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  QFile::setPermissions(folder("P"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  const QString uid =
      m.accounts().bind_server(folder("P"), "http://127.0.0.1:9/", "alice", {}, {}, {}, false, false)->uid();
  m.accounts().unbind_engine(uid, true);
  EXPECT_FALSE(QFileInfo::exists(folder("P")));
}

TEST_F(AccountsTest, FoldersAreComparedByWholeComponents) {
  Manager &m = make_manager();
  m.accounts().bind_server(folder("Orvane Tessal"), "http://127.0.0.1:9/", "alice", {}, {}, {}, false, false);
  QDir().mkpath(folder("Orvane Tessal/inner"));

  struct Case {
    QString path;
    bool refused;
  };
  const QList<Case> cases{
      {folder("Orvane Tessal"), true},
      {folder("Orvane Tessal/"), true},
      {folder("Orvane Tessal/inner"), true},
      {folder("Orvane Tessal/inner/deeper"), true},
      {user_home, true}, // contains the bound folder
      {home, true},      // the application home
      {QDir(home).filePath("sub"), false},
      {folder("Orvane Tessal 2"), false},
      {folder("Orvane"), false},
      {folder("Orvane Tessal2/x"), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    EXPECT_EQ(m.accounts().check_local_folder_available(c.path) &&
                  !utils::path_is_same_or_inside(home, c.path),
              !c.refused);
    if (c.refused) {
      EXPECT_THROW(m.accounts().bind_server(c.path, "http://127.0.0.1:9/", "bob", {}, {}, {}, false, false),
                   FolderAlreadyUsed);
    }
  }
  EXPECT_EQ(m.dao().get_engines().size(), 1);
  EXPECT_NO_THROW(m.accounts().bind_server(folder("Orvane Tessal 2"), "http://127.0.0.1:9/", "bob", {}, {},
                                           {}, false, false));
  EXPECT_EQ(m.dao().get_engines().size(), 2);
}

TEST_F(AccountsTest, HomeContainingTheApplicationHomeIsRefused) {
  // The application home inside the user's home: binding the user's home would synchronize the
  // databases themselves.
  Options::set("ovtessal_home", OptionValue::path(QDir(user_home).filePath(".orvane-tessal")), Setter::CLI);
  home = QDir(user_home).filePath(".orvane-tessal");
  Manager &m = make_manager();
  EXPECT_THROW(m.accounts().bind_server(user_home, "http://127.0.0.1:9/", "alice", {}, {}, {}, false, false),
               FolderAlreadyUsed);
  EXPECT_TRUE(m.dao().get_engines().isEmpty());
}

TEST_F(AccountsTest, EngineTypeFromTheUrlFragment) {
  FakeEngineType fakes({"http://127.0.0.1:9/"});
  Manager &m = make_manager();
  EngineInterface *engine =
      m.accounts().bind_server(folder("F"), "http://127.0.0.1:9/#FAKE", "alice", {}, {}, {}, false, false);
  EXPECT_EQ(engine->type(), "FAKE");
  ASSERT_EQ(fakes.built.size(), 1);
  EXPECT_EQ(m.dao().get_engines()[0].engine, "FAKE");

  // Another user: the same one twice on one server is refused.
  EngineInterface *own =
      m.accounts().bind_server(folder("O"), "http://127.0.0.1:9/#OVTESSAL", "bob", {}, {}, {}, false, false);
  EXPECT_EQ(own->type(), "OVTESSAL");
  EXPECT_EQ(own->server_url(), "http://127.0.0.1:9/");

  EXPECT_THROW(
      m.accounts().bind_server(folder("X"), "http://127.0.0.1:9/#OTHER", "alice", {}, {}, {}, false, false),
      EngineTypeMissing);
  EXPECT_EQ(m.dao().get_engines().size(), 2);
}

TEST_F(AccountsTest, FailedEngineConstructionUndoesTheBinding) {
  QString built_uid;
  EngineTypes::set(
      "BROKEN",
      [&](EngineHost &manager, const EngineDef &d, const std::optional<Binder> &) -> EngineInterface * {
        built_uid = d.uid;
        // The engine opened its database before failing.
        EngineDAO dao(manager.get_engine_db(d.uid));
        dao.update_config("server_url", "http://127.0.0.1:9/");
        dao.dispose();
        throw RootAlreadyBindWithDifferentAccount("bob", "http://other/");
      });
  Manager &m = make_manager();
  EXPECT_THROW(
      m.accounts().bind_server(folder("B"), "http://127.0.0.1:9/#BROKEN", "alice", {}, {}, {}, false, false),
      RootAlreadyBindWithDifferentAccount);
  ASSERT_FALSE(built_uid.isEmpty());
  EXPECT_TRUE(m.dao().get_engines().isEmpty());
  EXPECT_FALSE(QFileInfo::exists(m.get_engine_db(built_uid)));
  EXPECT_FALSE(QFileInfo::exists(m.get_engine_db(built_uid) + "-wal"));
  EXPECT_TRUE(m.accounts().check_local_folder_available(folder("B")));
  EngineTypes::remove("BROKEN");
}

TEST_F(AccountsTest, AFailedBindPutsTheFolderBackAsItWas) {
  // The engine gets as far as marking the folder as the account's and protecting it, then fails
  // the way a folder whose permissions cannot be changed makes it fail.
  EngineTypes::set(
      "MARKING",
      [](EngineHost &manager, const EngineDef &d, const std::optional<Binder> &) -> EngineInterface * {
        QDir().mkpath(d.local_folder);
        QDir().mkpath(QDir(manager.home()).filePath(".tmp" + d.uid));
        LocalClient::set_path_remote_id(d.local_folder, "http://127.0.0.1:9/|alice|device|" + d.uid,
                                        ROOT_ID_NAME);
        LocalClient::set_path_remote_id(d.local_folder, "top-level-folder");
        QFile::setPermissions(d.local_folder, QFile::ReadOwner | QFile::ExeOwner);
        EngineDAO dao(manager.get_engine_db(d.uid));
        dao.dispose();
        throw OSError(
            QString("Cannot change the permissions of '%1': Operation not permitted").arg(d.local_folder),
            EPERM);
      });
  QDir().mkpath(folder("Kept"));
  QFile kept_file(folder("Kept/notes.txt"));
  ASSERT_TRUE(kept_file.open(QIODevice::WriteOnly));
  kept_file.close();
  const QFile::Permissions kept_permissions = QFile::permissions(folder("Kept"));
  LocalClient::set_path_remote_id(folder("Kept"), "x", "otessal-probe");
  if (LocalClient::get_path_remote_id(folder("Kept"), "otessal-probe").isEmpty())
    GTEST_SKIP() << "no user extended attributes on the temporary folder";

  Manager &m = make_manager();
  for (const QString name : {"Kept", "Made"}) {
    SCOPED_TRACE(name.toStdString());
    EXPECT_THROW(m.accounts().bind_server(folder(name), "http://127.0.0.1:9/#MARKING", "alice", {}, {}, {},
                                          false, false),
                 OSError);
    EXPECT_TRUE(m.dao().get_engines().isEmpty());
    EXPECT_EQ(QDir(home).entryList({"otessal_*", ".tmp*"}, QDir::AllEntries | QDir::Hidden), QStringList());
  }
  EXPECT_FALSE(QFileInfo::exists(folder("Made"))) << "the folder the bind made is left";
  EXPECT_EQ(QFile::permissions(folder("Kept")), kept_permissions);
  EXPECT_EQ(LocalClient::get_path_remote_id(folder("Kept"), ROOT_ID_NAME), "");
  EXPECT_EQ(LocalClient::get_path_remote_id(folder("Kept")), "");
  EXPECT_EQ(LocalClient::get_path_remote_id(folder("Kept"), "otessal-probe"), "x");
  EXPECT_TRUE(QFileInfo::exists(folder("Kept/notes.txt")));
}

TEST_F(AccountsTest, BindWithCredentialCheckAgainstNoServerLeavesNothing) {
  Manager &m = make_manager();
  EXPECT_THROW(m.accounts().bind_server(folder("C"), "http://127.0.0.1:9/", "alice", "secret"),
               orvane::ConnectionError);
  EXPECT_TRUE(m.dao().get_engines().isEmpty());
  EXPECT_EQ(QDir(home).entryList({"otessal_*"}, QDir::Files), QStringList());
}

TEST_F(AccountsTest, LoadDropsDefinitionsThatCannotBuildAnEngine) {
  {
    QDir().mkpath(home);
    ManagerDAO dao(QDir(home).filePath("manager.db"));
    dao.add_engine("OVTESSAL", folder("good"), "aaaa", "good");
    dao.add_engine("GONE", folder("gone"), "bbbb", "gone");
    dao.add_engine("OVTESSAL", folder("nodb"), "cccc", "nodb");
    dao.add_engine("OVTESSAL", folder("nourl"), "dddd", "nourl");
    EngineDAO good(QDir(home).filePath("otessal_aaaa.db"));
    good.update_config("server_url", "http://127.0.0.1:9/");
    good.dispose();
    EngineDAO gone(QDir(home).filePath("otessal_bbbb.db"));
    gone.dispose();
    EngineDAO nourl(QDir(home).filePath("otessal_dddd.db"));
    nourl.dispose();
    // A database that lost its account (started anew after damage), its folder still marked as
    // bound; and an account whose folder another account took since.
    dao.add_engine("OVTESSAL", folder("damaged"), "eeee", "damaged");
    dao.add_engine("OVTESSAL", folder("taken"), "ffff", "taken");
    EngineDAO damaged(QDir(home).filePath("otessal_eeee.db"));
    damaged.dispose();
    EngineDAO taken(QDir(home).filePath("otessal_ffff.db"));
    taken.update_config("server_url", "http://127.0.0.1:9/");
    taken.update_config("remote_user", "alice");
    taken.dispose();
    for (const QString &name : {QString("damaged"), QString("taken")}) {
      QDir().mkpath(folder(name));
      LocalClient::set_path_remote_id(folder(name), "http://127.0.0.1:9/|bob|device|engine", ROOT_ID_NAME);
    }
    dao.dispose();
  }
  Feature::synchronization = true; // the folders are checked
  Manager &m = make_manager();
  ASSERT_EQ(m.engines().size(), 1);
  EXPECT_EQ(m.engines()[0]->uid(), "aaaa");
  // Dropped definitions stay in the database; those that failed to load are told.
  EXPECT_EQ(m.dao().get_engines().size(), 6);
  QStringList skipped;
  for (const auto &[uid, reason] : m.accounts().unloadable())
    skipped << uid;
  EXPECT_EQ(skipped, (QStringList{"dddd", "eeee", "ffff"}));
}

TEST_F(AccountsTest, UpdateEnginePathStoresAndWatchesTheNewFolder) {
  Manager &m = make_manager();
  const QString uid =
      m.accounts()
          .bind_server(folder("old"), "http://127.0.0.1:9/", "alice", {}, {}, {}, false, false)
          ->uid();
  m.update_engine_path(uid, folder("new"));
  EXPECT_EQ(m.engine(uid)->local_folder(), folder("new"));
  EXPECT_EQ(m.dao().get_engines()[0].local_folder, folder("new"));
  EXPECT_TRUE(osi->watched.contains(folder("new")));
  EXPECT_FALSE(osi->watched.contains(folder("old")));
  EXPECT_TRUE(m.accounts().check_local_folder_available(folder("old")));
  EXPECT_FALSE(m.accounts().check_local_folder_available(folder("new/x")));
}

} // namespace
