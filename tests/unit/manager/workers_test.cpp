// The service workers on a real Manager: the server configuration of the first answering
// account, the start of the engines once, the retries while no server answers, the
// synchronization turned on at once, the restart request, the backups and the quit after
// synchronization.
#include "manager_fixture.h"

#include "ovtessal/workers_service.h"
#include "tests/support/manager_fakes.h"
#include "tests/support/wait_until.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <algorithm>

using namespace ovtessal;
using namespace ovtessal::test_support;

namespace {

using ovtessal::test_support::wait_until;
class WorkersTest : public ManagerFixture {
protected:
  void TearDown() override {
    if (manager)
      manager->stop();
    ManagerFixture::TearDown();
  }
};

TEST_F(WorkersTest, FirstAnsweringAccountConfiguresAndEnginesStartOnce) {
  FakeEngineType fakes({"http://127.0.0.1:1/a/", "http://127.0.0.1:1/b/", "http://127.0.0.1:1/c/"});
  Manager &m = make_manager();
  for (const QString &name : {QString("a"), QString("b"), QString("c")})
    m.accounts().bind_engine("FAKE", folder(name), name,
                             Binder{"alice", {}, {}, "http://127.0.0.1:1/#FAKE", true, true}, false);
  ASSERT_EQ(fakes.built.size(), 3);
  FakeEngine *no_remote = fakes.built[0];
  FakeEngine *silent = fakes.built[1];
  FakeEngine *answering = fakes.built[2];
  no_remote->remote = false;
  answering->set_configuration(
      QJsonObject{{"ui", "jsf"}, {"delay", 45}, {"feature", QJsonObject{{"direct_edit", false}}}});
  int first_runs = 0;
  QObject::connect(m.server_config_updater(), &ServerOptionsUpdater::firstRunCompleted, &m,
                   [&] { ++first_runs; });
  int restarts = 0;
  QObject::connect(&m, &Manager::restartNeeded, &m, [&] { ++restarts; });

  m.start();
  ASSERT_TRUE(wait_until([&] { return answering->starts.load() == 1; }));
  EXPECT_FALSE(m.server_config_updater()->first_run());
  EXPECT_EQ(first_runs, 1);
  EXPECT_EQ(no_remote->config_requests.load(), 0);
  EXPECT_EQ(silent->ui_calls, QStringList{"web:0"});
  EXPECT_EQ(answering->ui_calls, QStringList{"jsf:0"});
  EXPECT_EQ(Options::get_int("delay"), 45);
  EXPECT_EQ(Options::setter("delay"), Setter::SERVER);
  EXPECT_FALSE(Feature::direct_edit.load());
  // The server's feature went through the Manager's switch: persisted in config.ini.
  QFile ini(QDir(home).filePath("config.ini"));
  ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
  EXPECT_TRUE(QString::fromUtf8(ini.readAll()).contains("feature_direct_edit = False"));
  for (FakeEngine *engine : fakes.built)
    EXPECT_EQ(engine->starts.load(), 1);

  // A later fetch that turns synchronization on starts it in every engine at once, without a
  // restart; engines are not started again.
  answering->set_configuration(QJsonObject{{"feature", QJsonObject{{"synchronization", true}}}});
  m.server_config_updater()->force_poll();
  ASSERT_TRUE(wait_until([&] {
    return std::all_of(fakes.built.begin(), fakes.built.end(),
                       [](FakeEngine *engine) { return engine->sync_starts.load() == 1; });
  }));
  EXPECT_TRUE(Feature::synchronization.load());
  EXPECT_EQ(restarts, 0);
  EXPECT_FALSE(m.is_paused());
  // Turned off again, the running synchronization stops only with a restart.
  answering->set_configuration(QJsonObject{{"feature", QJsonObject{{"synchronization", false}}}});
  m.server_config_updater()->force_poll();
  ASSERT_TRUE(wait_until([&] { return restarts == 1 && m.restart_needed(); }));
  EXPECT_TRUE(m.is_paused());
  EXPECT_TRUE(answering->is_paused());
  EXPECT_EQ(first_runs, 1);
  for (FakeEngine *engine : fakes.built) {
    EXPECT_EQ(engine->starts.load(), 1);
    EXPECT_EQ(engine->sync_starts.load(), 1);
  }
  EXPECT_TRUE(m.wait_for_server_config(1));
}

TEST_F(WorkersTest, UnansweredFetchIsTriedAgainSoonWithAGrowingWait) {
  FakeEngineType fakes({"http://127.0.0.1:1/a/"});
  Manager &m = make_manager();
  m.accounts().bind_engine("FAKE", folder("a"), "a",
                           Binder{"alice", {}, {}, "http://127.0.0.1:1/#FAKE", true, true}, false);
  FakeEngine *engine = fakes.built[0];
  ServerOptionsUpdater *updater = m.server_config_updater();
  QStringList offline;
  QObject::connect(updater, &ServerOptionsUpdater::offline, &m, [&](const QString &servers, int retry) {
    offline << QString("%1 %2").arg(servers).arg(retry);
  });

  m.start();
  // Nothing forces these polls: the normal interval is an hour.
  ASSERT_TRUE(wait_until([&] { return engine->config_requests.load() >= 2; }, 30000));
  ASSERT_TRUE(wait_until([&] { return updater->failures() == 2; }));
  // The second failure waits twice as long as the first.
  EXPECT_TRUE(wait_until([&] { return updater->get_next_poll() > ServerOptionsUpdater::FIRST_RETRY; }));
  EXPECT_LE(updater->get_next_poll(), 2 * ServerOptionsUpdater::FIRST_RETRY);
  // The outage is told once, when it begins.
  EXPECT_EQ(offline, QStringList{"http://127.0.0.1:1/a/ 5"});

  // The server is back: the next try configures and starts the engine.
  engine->set_configuration(QJsonObject{{"delay", 7}});
  ASSERT_TRUE(wait_until([&] { return engine->starts.load() == 1; }, 30000));
  EXPECT_EQ(updater->failures(), 0);
  EXPECT_EQ(Options::get_int("delay"), 7);
  EXPECT_TRUE(wait_until([&] { return updater->get_next_poll() > 2 * ServerOptionsUpdater::FIRST_RETRY; }));
  EXPECT_EQ(offline.size(), 1);
}

TEST_F(WorkersTest, NoAnswerKeepsTheEnginesWaiting) {
  FakeEngineType fakes({"http://127.0.0.1:1/a/"});
  Manager &m = make_manager();
  m.accounts().bind_engine("FAKE", folder("a"), "a",
                           Binder{"alice", {}, {}, "http://127.0.0.1:1/#FAKE", true, true}, false);
  m.start();
  ASSERT_TRUE(wait_until([&] { return fakes.built[0]->config_requests.load() >= 1; }));
  EXPECT_FALSE(m.wait_for_server_config(2));
  EXPECT_TRUE(wait_until([&] { return fakes.built[0]->config_requests.load() >= 2; }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(m.server_config_updater()->first_run());
  EXPECT_EQ(fakes.built[0]->starts.load(), 0);

  // A server that answers without a configuration for its clients is online: the engines start.
  fakes.built[0]->set_configuration(QJsonObject());
  EXPECT_TRUE(m.wait_for_server_config(10));
  EXPECT_TRUE(wait_until([&] { return fakes.built[0]->starts.load() == 1; }, 30000));
}

TEST_F(WorkersTest, BackupWorkerWritesAndPrunesBackups) {
  Manager &m = make_manager();
  EngineInterface *engine =
      m.accounts().bind_server(folder("B"), "http://127.0.0.1:9/", "alice", {}, {}, {}, false, false);
  const QString backups = QDir(home).filePath("backups");
  QDir().mkpath(backups);
  const qint64 old_stamp = QDateTime::currentSecsSinceEpoch() - 3 * 24 * 3600;
  const QString stale = QDir(backups).filePath(QString("manager.db_%1").arg(old_stamp));
  QFile(stale).open(QIODevice::WriteOnly);
  ASSERT_TRUE(QFileInfo::exists(stale));

  m.start();
  const QString engine_prefix = QFileInfo(m.get_engine_db(engine->uid())).fileName() + "_";
  ASSERT_TRUE(wait_until([&] {
    return !QDir(backups).entryList({"manager.db_*"}, QDir::Files).isEmpty() &&
           !QDir(backups).entryList({engine_prefix + "*"}, QDir::Files).isEmpty() &&
           !QFileInfo::exists(stale) && m.db_backup_worker()->get_last_poll() >= 0;
  }));
  const QStringList fresh = QDir(backups).entryList({"manager.db_*"}, QDir::Files);
  ASSERT_EQ(fresh.size(), 1);
  // A backup is a database: the Engines row is in it.
  ManagerDAO copy(QDir(backups).filePath(fresh[0]));
  EXPECT_EQ(copy.get_engines().size(), 1);
  copy.dispose();
}

TEST_F(WorkersTest, SyncAndQuitWaitsForTheEndOfSynchronization) {
  FakeEngineType fakes({"http://127.0.0.1:1/a/"});
  Options::set("sync_and_quit", true, Setter::CLI);
  Manager &m = make_manager();
  m.accounts().bind_engine("FAKE", folder("a"), "a",
                           Binder{"alice", {}, {}, "http://127.0.0.1:1/#FAKE", true, true}, false);
  FakeEngine *engine = fakes.built[0];
  engine->syncing = true;
  QEventLoop application;
  m.set_application(&application);
  bool quit = false;

  m.start();
  SyncAndQuitWorker *worker = m.sync_and_quit_worker();
  // Two checks while an engine syncs: no quit.
  ASSERT_TRUE(wait_until([&] { return worker->get_metrics().value("last_poll").toLongLong() > 0; }));
  const qint64 first = worker->get_metrics().value("last_poll").toLongLong();
  ASSERT_TRUE(
      wait_until([&] { return worker->get_metrics().value("last_poll").toLongLong() > first; }, 30000));
  QCoreApplication::processEvents();

  engine->syncing = false;
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &application, [&] { application.exit(2); });
  guard.start(30000);
  const int code = application.exec();
  quit = code == 0;
  EXPECT_TRUE(quit) << "the worker did not quit the application";
  m.set_application(nullptr);
}

} // namespace
