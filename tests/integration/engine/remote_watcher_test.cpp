// The remote watcher against the development server: the first full scan records the server
// tree as remotely created pairs, and server changes (create, modify, rename, move, delete,
// lock, rights) reach the pairs after a poll; the summary position only moves on once applied.
#include "ovtessal/client/engine_transfer_store.h"
#include "ovtessal/client/remote_client.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/sqlite.h"
#include "ovtessal/engine/watcher/remote_watcher.h"
#include "tests/support/devserver_harness.h"
#include "tests/unit/engine/test_engine.h"
#include "tests/unit/engine/test_engine_setup.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

using namespace ovtessal;
using engine_test::TestEngine;
using test_support::DevServerHarness;

namespace {

// The condition is tried before the clock is read, so it runs at least once even with a timeout of
// 0. Events are processed between tries, so that signals queued for the test thread are delivered.
// The timeout is looked at only after a failed try, so a slow condition can make the wait last
// longer than timeout_ms.
bool wait_until(const std::function<bool()> &condition, int timeout_ms = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeout_ms)
      return false;
    QCoreApplication::processEvents();
    QThread::msleep(50);
  }
  return true;
}

class RemoteWatcherTest : public ::testing::Test {
protected:
  QTemporaryDir tmp;
  QString root, home;
  std::unique_ptr<DevServerHarness> server;
  std::unique_ptr<EngineDAO> dao;
  std::unique_ptr<EngineTransferStore> store;
  std::unique_ptr<Remote> remote;
  std::unique_ptr<TestEngine> engine;
  std::unique_ptr<RemoteWatcher> watcher;
  // Both are written on the watcher's thread by direct connections and read by the test thread,
  // hence atomic.
  std::atomic<int> polls{0};
  std::atomic<bool> initiated{false};
  QString ws_path;
  QString ws_ref;
  // The local name of the synchronization root: its server name with its parents' titles.
  QString ws_local;

  void SetUp() override {
    Options::reset();
    ASSERT_TRUE(tmp.isValid());
    root = tmp.filePath("root");
    home = tmp.filePath("home");
    server = std::make_unique<DevServerHarness>();
    const QString token = server->token("alice", "alice-password", engine_test::UID);
    ASSERT_FALSE(token.isEmpty());
    engine_test::open_test_engine(root, home, dao, engine);
    store = std::make_unique<EngineTransferStore>(*dao);
    remote = engine_test::make_remote(server->baseUrl(), token, store.get());
    engine->remote_client = remote.get();
    // The root pair, bound to the server's top-level folder.
    engine_test::bind_root_to_server(*dao, *engine, *remote);
    const QJsonObject ws = create("/default-domain/workspaces", "Workspace", "WS");
    ws_path = ws.value("path").toString();
    ws_ref = "defaultSyncRootFolderItemFactory#default#" + ws.value("uid").toString();
    server->control("sync-roots", {{"as", "alice"}, {"doc", ws.value("uid")}});
  }
  void TearDown() override {
    watcher.reset();
    engine.reset();
    remote.reset();
    store.reset();
    dao.reset();
    server.reset();
    Feature::reset();
    Options::reset();
  }

  void sql(const QString &statement, const QVariantList &params = {}) {
    sqlite::Connection c(dao->db());
    c.execute(statement, params);
  }
  QJsonObject create(const QString &parent, const QString &type, const QString &title,
                     const QString &content = {}) {
    QJsonObject body{{"as", "bob"}, {"parent", parent}, {"type", type}, {"title", title}};
    if (!content.isEmpty())
      body.insert("content", content);
    if (type == "File")
      body.insert("size", 100);
    const QJsonObject doc = server->control("documents/create", body);
    EXPECT_FALSE(doc.value("uid").toString().isEmpty()) << QJsonDocument(doc).toJson().toStdString();
    return doc;
  }
  // Paths below the synchronization root are given as "WS/...".
  std::optional<DocPair> at(const QString &path) {
    QString real = path;
    if (real == "WS" || real.startsWith("WS/"))
      real = ws_local + real.mid(2);
    return dao->get_state_from_local(real);
  }
  std::optional<PairState> state(const QString &path) {
    const auto pair = at(path);
    return pair ? std::optional<PairState>(pair->pair_state) : std::nullopt;
  }
  void start_watcher(int delay = 1) {
    watcher = std::make_unique<RemoteWatcher>(engine.get(), dao.get(), delay);
    QObject::connect(watcher->worker_thread(), &QThread::started, watcher.get(), &Worker::run,
                     Qt::DirectConnection);
    QObject::connect(
        watcher.get(), &RemoteWatcher::initiate, watcher.get(), [this] { initiated = true; },
        Qt::DirectConnection);
    QObject::connect(
        watcher.get(), &RemoteWatcher::updated, watcher.get(), [this] { ++polls; }, Qt::DirectConnection);
    watcher->start();
    ASSERT_TRUE(wait_until([this] { return initiated.load(); }));
    ws_local = dao->get_normal_state_from_remote(ws_ref).value_or(DocPair{}).local_path;
    ASSERT_FALSE(ws_local.isEmpty());
  }
  // Two more polls: the changes made before now were seen by at least one whole poll.
  void wait_for_poll() {
    const int seen = polls.load();
    ASSERT_TRUE(wait_until([this, seen] { return polls.load() >= seen + 2; }));
  }
  // What a processor would have done: every pair synchronized.
  void synchronize_all() {
    sql("UPDATE States SET local_state = ?, remote_state = ?, pair_state = ?",
        {QString(to_text(LocalState::Synchronized)), QString(to_text(RemoteState::Synchronized)),
         QString(to_text(PairState::Synchronized))});
  }
};

TEST_F(RemoteWatcherTest, FirstScanRecordsTheServerTreeAsRemoteCreations) {
  const QJsonObject sub = create(ws_path, "Folder", "sub");
  create(sub.value("path").toString(), "File", "deep.txt");
  create(ws_path, "File", "a.txt");
  create(ws_path, "File", "skipped.part");
  start_watcher();
  EXPECT_EQ(ws_local, "Domain - Workspaces - WS");
  for (const char *path : {"WS", "WS/sub", "WS/sub/deep.txt", "WS/a.txt"}) {
    EXPECT_EQ(state(path), PairState::RemotelyCreated) << path;
    EXPECT_EQ(at(path).value_or(DocPair{}).local_state, LocalState::Unknown) << path;
  }
  EXPECT_EQ(at("WS/sub/deep.txt")->remote_parent_ref, at("WS/sub")->remote_ref);
  EXPECT_TRUE(at("WS/sub/deep.txt")->remote_parent_path.endsWith("/" + at("WS/sub")->remote_ref));
  EXPECT_FALSE(at("WS/skipped.part")) << "an ignored suffix is never synchronized";
  EXPECT_FALSE(dao->get_config("remote_last_full_scan").toString().isEmpty());
  EXPECT_GT(dao->get_int("remote_last_event_log_id"), 0);
}

TEST_F(RemoteWatcherTest, ServerChangesReachThePairsAfterAPoll) {
  const QJsonObject sub = create(ws_path, "Folder", "sub");
  const QJsonObject modified = create(ws_path, "File", "modified.txt");
  const QJsonObject renamed = create(ws_path, "File", "renamed.txt");
  const QJsonObject moved = create(ws_path, "File", "moved.txt");
  const QJsonObject deleted = create(ws_path, "File", "deleted.txt");
  const QJsonObject locked = create(ws_path, "File", "locked.txt");
  const QJsonObject guarded = create(ws_path, "File", "guarded.txt");
  start_watcher();
  synchronize_all();
  const auto uid = [](const QJsonObject &doc) { return doc.value("uid").toString(); };

  create(ws_path, "File", "new.txt");
  server->control("documents/modify",
                  {{"as", "bob"}, {"doc", uid(modified)}, {"content", "changed content"}});
  server->control("documents/rename", {{"as", "bob"}, {"doc", uid(renamed)}, {"name", "renamed 2.txt"}});
  server->control("documents/move", {{"as", "bob"}, {"doc", uid(moved)}, {"target", uid(sub)}});
  server->control("documents/delete", {{"as", "bob"}, {"doc", uid(deleted)}});
  server->control("documents/lock", {{"as", "bob"}, {"doc", uid(locked)}});
  server->control("rights", {{"doc", uid(guarded)}, {"user", "alice"}, {"permissions", QJsonArray{"Read"}}});
  wait_for_poll();

  EXPECT_EQ(state("WS/new.txt"), PairState::RemotelyCreated);
  EXPECT_EQ(state("WS/modified.txt"), PairState::RemotelyModified);
  EXPECT_NE(at("WS/modified.txt")->remote_digest, "");
  const auto by_ref = [this](const QString &ref) {
    return dao->get_normal_state_from_remote(ref).value_or(DocPair{});
  };
  const QString factory = "defaultFileSystemItemFactory#default#";
  EXPECT_EQ(by_ref(factory + uid(renamed)).remote_name, "renamed 2.txt");
  EXPECT_EQ(by_ref(factory + uid(renamed)).pair_state, PairState::RemotelyModified);
  EXPECT_EQ(by_ref(factory + uid(moved)).remote_parent_ref, at("WS/sub")->remote_ref);
  EXPECT_EQ(by_ref(factory + uid(moved)).pair_state, PairState::RemotelyModified);
  EXPECT_EQ(state("WS/deleted.txt"), PairState::RemotelyDeleted);
  EXPECT_EQ(by_ref(factory + uid(locked)).pair_state, PairState::RemotelyModified);
  EXPECT_EQ(by_ref(factory + uid(guarded)).remote_can_update, false);
  EXPECT_EQ(by_ref(factory + uid(guarded)).remote_can_rename, false);
  EXPECT_TRUE(engine->watcher_error().isEmpty());
}

TEST_F(RemoteWatcherTest, AChangeNotAppliedIsFetchedAgainByTheNextPoll) {
  const QJsonObject doomed = create(ws_path, "File", "doomed.txt");
  start_watcher();
  synchronize_all();
  const qint64 position = dao->get_int("remote_last_event_log_id");
  // The deletion check asks the server for the document: that request fails once, part-way
  // through applying the summary.
  server->addFault({{"path", "OrvaneTessal.GetFileSystemItem"}, {"status", 500}, {"count", 1}});
  server->control("documents/delete", {{"as", "bob"}, {"doc", doomed.value("uid")}});
  ASSERT_TRUE(wait_until([this] { return state("WS/doomed.txt") == PairState::RemotelyDeleted; }));
  EXPECT_GT(dao->get_int("remote_last_event_log_id"), position);
  bool fault_used = true;
  for (const QJsonValue &fault : server->request("GET", "__test__/faults").json().value("faults").toArray())
    fault_used = fault_used && !fault.toObject().value("path").toString().contains("GetFileSystemItem");
  EXPECT_TRUE(fault_used);
}

// A scroll that breaks off after its first page of 500: what that page wrote stays, the next
// poll scans again, and in the end every server item is recorded once.
TEST_F(RemoteWatcherTest, ScrollBrokenOffAfterAPageEndsWithEveryItemOnce) {
  const QJsonObject sub = create(ws_path, "Folder", "sub");
  for (int i = 0; i < 620; ++i)
    create(i % 2 ? sub.value("path").toString() : ws_path, "File", QString("file%1.txt").arg(i));
  // The first page is served (a little late), the next request fails.
  server->addFault({{"path", "OrvaneTessal.ScrollDescendants"}, {"delayMs", 10}, {"count", 1}});
  server->addFault({{"path", "OrvaneTessal.ScrollDescendants"}, {"status", 500}, {"count", 1}});
  start_watcher();
  // The root, the synchronization root, its folder and the files.
  EXPECT_EQ(dao->get_count(), 3 + 620);
  for (int i : {0, 1, 498, 619})
    EXPECT_EQ(state(QString(i % 2 ? "WS/sub/file%1.txt" : "WS/file%1.txt").arg(i)),
              PairState::RemotelyCreated)
        << i;
  int scrolls = 0;
  for (const QJsonValue &entry : server->requestLog())
    scrolls += entry.toObject().value("path").toString().contains("ScrollDescendants") ? 1 : 0;
  EXPECT_GE(scrolls, 2 + 3) << "the broken scroll, then a whole one";
  EXPECT_TRUE(server->request("GET", "__test__/faults").json().value("faults").toArray().isEmpty());
}

// A scan keeps the parents it met while its transaction is open; between two transactions other
// threads write. Here the second page comes late, so the first one is committed alone, and the
// folder's pair moves locally meanwhile (as a processor renaming a duplicate would): the files of
// the second page go below the folder's new place.
TEST_F(RemoteWatcherTest, AFolderChangedBetweenTwoPagesGivesItsNewPlaceToTheNextPage) {
  const QJsonObject sub = create(ws_path, "Folder", "sub");
  const QString sub_ref = "defaultFileSystemItemFactory#default#" + sub.value("uid").toString();
  for (int i = 0; i < 620; ++i)
    create(i % 2 ? sub.value("path").toString() : ws_path, "File", QString("file%1.txt").arg(i));
  // Tied to the write budget, so that the transaction of the first page runs out of time well
  // before the second page arrives, whatever the budget is set to.
  const int late_ms = 5 * RemoteWatcher::WRITE_BUDGET_MS;
  server->addFault({{"path", "OrvaneTessal.ScrollDescendants"}, {"delayMs", 10}, {"count", 1}});
  server->addFault({{"path", "OrvaneTessal.ScrollDescendants"}, {"delayMs", late_ms}, {"count", 1}});
  // Set up by hand, because start_watcher() would wait for the whole scan and this test has to act
  // in the middle of it. As a result ws_local stays empty here and at() cannot be used for "WS"
  // paths.
  watcher = std::make_unique<RemoteWatcher>(engine.get(), dao.get(), 1);
  QObject::connect(watcher->worker_thread(), &QThread::started, watcher.get(), &Worker::run,
                   Qt::DirectConnection);
  QObject::connect(
      watcher.get(), &RemoteWatcher::initiate, watcher.get(), [this] { initiated = true; },
      Qt::DirectConnection);
  watcher->start();
  // Giving up 1500 ms before the second page is due leaves time for the update below to come
  // between the two pages.
  ASSERT_TRUE(wait_until([this, &sub_ref] { return dao->get_normal_state_from_remote(sub_ref).has_value(); },
                         late_ms - 1500));
  const DocPair folder = *dao->get_normal_state_from_remote(sub_ref);
  const QString moved = folder.local_parent_path + "/sub moved";
  // The table holds paths in another form than the DAO returns, with a leading slash, so the value
  // goes through to_db_path(). Only the folder's own row changes; files recorded with the first
  // page keep their old paths.
  sql("UPDATE States SET local_path = ?, local_name = 'sub moved' WHERE id = ?",
      {EngineDAO::to_db_path(moved), folder.id});
  // Ids grow with each insertion, so this divides the pages: if the highest id is 502 now, a file
  // with id 503 came later.
  const qint64 last_before = sqlite::Connection(dao->db()).scalar("SELECT max(id) FROM States").toLongLong();
  ASSERT_TRUE(wait_until([this] { return initiated.load(); }));

  EXPECT_EQ(dao->get_count(), 3 + 620);
  int later = 0;
  for (const DocPair &child : dao->get_remote_children(sub_ref)) {
    // Files of the first page were written under the old place and say nothing about the next
    // page.
    if (child.id <= last_before)
      continue;
    ++later;
    EXPECT_EQ(child.local_parent_path, moved) << child.to_text().toStdString();
    EXPECT_EQ(child.local_path, moved + "/" + child.remote_name);
  }
  // Without this, the loop would also pass if it had skipped every file.
  EXPECT_GT(later, 0) << "some files of the folder came with the second page";
}

// Pages are fetched ahead of the writes on a helper thread. A watcher told to stop while the
// server holds back a page ends without waiting for it (the request breaks off with the watcher),
// and the page written before stays.
TEST_F(RemoteWatcherTest, StoppedWhileAPageIsHeldBackEndsAtOnceKeepingTheWrittenPage) {
  for (int i = 0; i < 620; ++i)
    create(ws_path, "File", QString("file%1.txt").arg(i));
  const int held_ms = 8000;
  server->addFault({{"path", "OrvaneTessal.ScrollDescendants"}, {"delayMs", 10}, {"count", 1}});
  server->addFault({{"path", "OrvaneTessal.ScrollDescendants"}, {"delayMs", held_ms}, {"count", 1}});
  watcher = std::make_unique<RemoteWatcher>(engine.get(), dao.get(), 1);
  QObject::connect(watcher->worker_thread(), &QThread::started, watcher.get(), &Worker::run,
                   Qt::DirectConnection);
  watcher->start();
  // The root, the synchronization root and the first page, committed once the write budget is
  // spent waiting for the second page.
  ASSERT_TRUE(
      wait_until([this] { return dao->get_count() >= 2 + RemoteWatcher::SCROLL_BATCH; }, held_ms - 1000));
  EXPECT_TRUE(watcher->stop(held_ms / 2)) << "the watcher waited for the held-back page";
  EXPECT_EQ(dao->get_count(), 2 + RemoteWatcher::SCROLL_BATCH);
}

// Items whose server id or local path already has a pair are not recorded again: the id held by
// a pair elsewhere is left to it, and a local pair at the expected path takes the server document.
TEST_F(RemoteWatcherTest, ItemsThatAlreadyHavePairsAreNotRecordedAgain) {
  const QJsonObject held = create(ws_path, "File", "held.txt");
  create(ws_path, "File", "taken.txt");
  create(ws_path, "File", "new.txt");
  const QString held_ref = "defaultFileSystemItemFactory#default#" + held.value("uid").toString();
  sql("INSERT INTO States (remote_ref, remote_parent_ref, remote_parent_path, remote_name, local_path, "
      "local_parent_path, local_name, folderish, local_state, remote_state, pair_state) VALUES (?, "
      "'elsewhere', "
      "'/elsewhere', 'held.txt', '/Elsewhere/held.txt', '/Elsewhere', 'held.txt', 0, ?, ?, ?)",
      {held_ref, QString(to_text(LocalState::Synchronized)), QString(to_text(RemoteState::Synchronized)),
       QString(to_text(PairState::Synchronized))});
  sql("INSERT INTO States (local_path, local_parent_path, local_name, folderish, local_digest, local_state, "
      "remote_state, pair_state) VALUES ('/Domain - Workspaces - WS/taken.txt', '/Domain - Workspaces - WS', "
      "'taken.txt', 0, 'not the server content', ?, ?, ?)",
      {QString(to_text(LocalState::Created)), QString(to_text(RemoteState::Unknown)),
       QString(to_text(PairState::LocallyCreated))});
  start_watcher();
  ASSERT_EQ(ws_local, "Domain - Workspaces - WS");

  const DocPairs holders = dao->get_states_from_remote(held_ref);
  ASSERT_EQ(holders.size(), 1);
  EXPECT_EQ(holders.first().local_path, "Elsewhere/held.txt");
  EXPECT_FALSE(at("WS/held.txt"));
  EXPECT_EQ(sqlite::Connection(dao->db())
                .scalar("SELECT count(*) FROM States WHERE local_path = ?", {"/" + ws_local + "/taken.txt"})
                .toInt(),
            1)
      << "one pair at the taken path";
  EXPECT_FALSE(at("WS/taken.txt")->remote_ref.isEmpty()) << "it took the server document";
  EXPECT_EQ(state("WS/new.txt"), PairState::RemotelyCreated);
  // The root, the synchronization root, the pair elsewhere, the local one and the new file.
  EXPECT_EQ(dao->get_count(), 5);
}

// Local files that came back with the identity of their server documents (a folder moved out of
// the local root and back) and wait as local creations, found by the scan before any processor:
// a file written after the server's last change holds an edit made here only and is bound as a
// local modification; a file the server changed after it was written is a conflict.
TEST_F(RemoteWatcherTest, FilesTakenBackAreLocalEditsUnlessTheServerChangedThemLater) {
  const QString folder = "/Domain - Workspaces - WS";
  ASSERT_TRUE(QDir().mkpath(root + folder));
  const QDateTime before_server = QDateTime::currentDateTimeUtc().addSecs(-3600);
  struct Case {
    QString name;
    bool written_after_server;
  };
  const std::vector<Case> cases{{"edited here.txt", true}, {"changed on both sides.txt", false}};
  for (const Case &c : cases) {
    const QJsonObject doc = create(ws_path, "File", c.name, "server content");
    const QString ref = "defaultFileSystemItemFactory#default#" + doc.value("uid").toString();
    const QString path = folder + "/" + c.name;
    QFile file(root + path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("local content");
    file.close();
    if (!c.written_after_server) {
      ASSERT_TRUE(file.open(QIODevice::ReadWrite));
      ASSERT_TRUE(file.setFileTime(before_server, QFileDevice::FileModificationTime));
    }
    file.close();
    engine->local().set_remote_id(path, ref);
    const FileInfo info = engine->local().get_info(path);
    dao->insert_local_state(info, folder);
  }
  start_watcher();

  for (const Case &c : cases) {
    const std::optional<DocPair> pair = at("WS/" + c.name);
    ASSERT_TRUE(pair) << c.name.toStdString();
    EXPECT_FALSE(pair->remote_ref.isEmpty()) << c.name.toStdString();
    EXPECT_EQ(pair->pair_state, c.written_after_server ? PairState::LocallyModified : PairState::Conflicted)
        << pair->to_text().toStdString();
  }
}

TEST_F(RemoteWatcherTest, ServerNamesThatCannotBeLocalNamesAreNotSynchronized) {
  for (const char *title : {"..", "."}) {
    const QJsonObject doc = create(ws_path, "File", title);
    ASSERT_FALSE(doc.value("uid").toString().isEmpty()) << title;
  }
  create(ws_path, "File", "fine.txt");
  start_watcher();
  const DocPairs children = dao->get_remote_children(ws_ref);
  ASSERT_EQ(children.size(), 3);
  for (const DocPair &pair : children) {
    if (pair.remote_name == "fine.txt") {
      EXPECT_EQ(pair.pair_state, PairState::RemotelyCreated);
      continue;
    }
    EXPECT_EQ(pair.pair_state, PairState::Unsynchronized) << pair.to_text().toStdString();
    EXPECT_EQ(pair.last_error.value_or(QString()), "INVALID_NAME");
    // Whatever name the pair got locally stays inside its folder.
    EXPECT_EQ(pair.local_parent_path, ws_local);
    const QString name = pair.local_path.section('/', -1);
    EXPECT_TRUE(name != ".." && name != "." && !name.isEmpty()) << pair.local_path.toStdString();
    EXPECT_EQ(pair.local_path, ws_local + "/" + name);
  }
}

} // namespace
