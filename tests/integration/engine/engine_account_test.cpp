// The account side of the engine against the development server: document links and the
// interface flavour, Direct Edit and browser requests through the OS integration, user names,
// the folder link of the local root, the HTTPS upgrade of a loaded account, the online state
// against the user's pause, reinit, the folder lock, and the server's refusals relayed from
// the processors.
#include "orvane/http.h"
#include "ovtessal/auth/token.h"
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/core/activity.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/engine.h"
#include "ovtessal/engine/queue_manager.h"
#include "tests/support/engine_features_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <atomic>
#include <thread>
#include <vector>

namespace ovtessal {
namespace {

using test_support::DevServerHarness;
using test_support::read_file;
using test_support::run_until;
using test_support::write_file;

// Each test binds an account through the fixture's bind(), checks the returned pointer before
// using it, and then drives the engine while reading back what the fixture's server, manager,
// database or OS integration recorded. Effects that arrive from other threads or the event loop
// are awaited with run_until; the rest is checked at once.
class EngineAccountTest : public test_support::EngineFeaturesTest {};

TEST_F(EngineAccountTest, DocumentLinksFollowTheFlavourAndEncodeTheUid) {
  Engine *engine = bind(folder("Orvane Tessal"));
  ASSERT_NE(engine, nullptr);
  int changes = 0;
  QObject::connect(engine, &Engine::uiChanged, engine, [&] { ++changes; });
  const QString base = server->baseUrl();
  // Only the part after the last # goes into the link. It holds a space, a slash and a question
  // mark because, unencoded, the slash would add a path segment and the question mark would start
  // a query.
  const QString ref = "defaultFileSystemItemFactory#default#a b/c?d";
  struct Case {
    QString force_ui;
    bool edit;
    QString expected;
  };
  // The edit flag matters only for "jsf", where it selects another view; the "web" link is the
  // same either way. Rows of one flavour stay next to each other, so four calls to set_ui bring
  // two new values.
  for (const Case &c : QList<Case>{{"jsf", false, base + "ovdoc/default/a%20b%2Fc%3Fd/view_documents"},
                                   {"jsf", true, base + "ovdoc/default/a%20b%2Fc%3Fd/view_tessal_metadata"},
                                   {"web", false, base + "ui#!/doc/a%20b%2Fc%3Fd"},
                                   {"web", true, base + "ui#!/doc/a%20b%2Fc%3Fd"}}) {
    engine->set_ui(c.force_ui);
    EXPECT_EQ(engine->get_metadata_url(ref, c.edit), c.expected) << c.force_ui.toStdString() << c.edit;
  }
  // One change announced per new value; the forced flavour is stored, the server default kept.
  EXPECT_EQ(changes, 2);
  // Setting the value already in force announces nothing, so the count stays at 2.
  engine->set_ui("web");
  EXPECT_EQ(changes, 2);
  // With false as second argument the value is stored as the server's default under "ui" and
  // leaves "force_ui" alone. The export then reports the forced "web" as the flavour in use and
  // "jsf" as the default.
  engine->set_ui("jsf", false);
  EXPECT_EQ(engine->dao()->get_config("force_ui").toString(), "web");
  EXPECT_EQ(engine->dao()->get_config("ui").toString(), "jsf");
  EXPECT_EQ(engine->export_().value("ui").toString(), "web");
  EXPECT_EQ(engine->export_().value("default_ui").toString(), "jsf");
}

TEST_F(EngineAccountTest, DirectEditAndBrowserRequests) {
  Engine *engine = bind(folder("Orvane Tessal"));
  ASSERT_NE(engine, nullptr);
  QStringList request;
  QObject::connect(manager.get(), &Manager::directEdit, manager.get(),
                   [&](const QString &url, const QString &doc, const QString &user, const QString &download) {
                     request = QStringList{url, doc, user, download};
                   });
  // The reference is cut down to its last part, 0123-abcd, and the engine adds its own server URL
  // and user. The file name is not among the four values of the signal, and the download URL stays
  // empty.
  engine->open_edit("defaultFileSystemItemFactory#default#0123-abcd", "report.odt");
  ASSERT_TRUE(run_until([&] { return !request.isEmpty(); }));
  EXPECT_EQ(request, QStringList({server->baseUrl(), "0123-abcd", "alice", ""}));

  // Without an argument the server's own URL is opened; a given URL is passed on unchanged.
  engine->open_remote();
  engine->open_remote("http://127.0.0.1:1/elsewhere");
  EXPECT_EQ(osi->opened_urls, QStringList({server->baseUrl(), "http://127.0.0.1:1/elsewhere"}));
  EXPECT_TRUE(engine->have_folder_upload());
  EXPECT_TRUE(engine->dao()->get_bool("have_folder_upload"));
}

TEST_F(EngineAccountTest, UserFullNamesComeFromTheServerAndAreCached) {
  // The two accounts differ in what the server can tell: carol has both names, while nameless has
  // neither and must be shown by id.
  server->control("users",
                  {{"name", "carol"}, {"password", "pw"}, {"firstName", "Carol"}, {"lastName", "King"}});
  server->control("users", {{"name", "nameless"}, {"password", "pw"}});
  Engine *engine = bind(folder("Orvane Tessal"));
  ASSERT_NE(engine, nullptr);

  // Never looked up: the id, without asking the server.
  const QJsonArray log = server->requestLog();
  // Entries after this id belong to the lookup below. If the last logged id were 41, the log would
  // be read again from 42; an empty log gives 0 and reading starts at 1.
  const qint64 mark = log.isEmpty() ? 0 : log.last().toObject().value("id").toVariant().toLongLong();
  // The second argument limits the lookup to the cache, so a miss returns the id instead of
  // sending a request.
  EXPECT_EQ(engine->get_user_full_name("carol", true), "carol");
  for (const QJsonValue &entry : server->requestLog(mark + 1))
    EXPECT_FALSE(entry.toObject().value("path").toString().contains("/user/"));

  // This call asks the server and fills the cache; the cache-only call after it proves the name
  // was kept, since the same call returned the bare id before.
  EXPECT_EQ(engine->get_user_full_name("carol"), "Carol King");
  EXPECT_EQ(engine->get_user_full_name("carol", true), "Carol King");
  EXPECT_EQ(engine->get_user_full_name("nameless"), "nameless");

  // An unknown user is not remembered: once created, the name is found.
  EXPECT_EQ(engine->get_user_full_name("dave"), "dave");
  // With a first name only, the full name is "Dave", without a trailing space for the absent last
  // name.
  server->control("users", {{"name", "dave"}, {"password", "pw"}, {"firstName", "Dave"}});
  EXPECT_EQ(engine->get_user_full_name("dave"), "Dave");

  // The cache answers even when the server is gone; a name not cached falls back to the id.
  server->stop();
  EXPECT_EQ(engine->get_user_full_name("carol"), "Carol King");
  EXPECT_EQ(engine->get_user_full_name("erin"), "erin");
}

TEST_F(EngineAccountTest, RootFolderLinkFollowsTheBinding) {
  const QString root = folder("Orvane Tessal");
  Engine *engine = bind(root);
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(osi->folder_links.contains(root));
  const ServerBindingSettings binder = engine->get_binder();
  EXPECT_EQ(binder.server_url, server->baseUrl());
  EXPECT_EQ(binder.username, "alice");
  EXPECT_EQ(binder.local_folder, root);
  EXPECT_FALSE(binder.pwd_update_required);
  // Unbinding must take away the link that binding added, or the desktop would keep a shortcut to
  // a folder no longer tied to an account.
  manager->accounts().unbind_engine(engine->uid());
  EXPECT_FALSE(osi->folder_links.contains(root));
}

TEST_F(EngineAccountTest, PackagedRunsGiveTheRootItsIcon) {
  // The desktop's icon folder lives in a home of the test's own.
  const QByteArray saved_home = qgetenv("HOME");
  const QString desktop_home = tmp.filePath("desktop");
  QDir().mkpath(desktop_home);
  // HOME has to change before the first bind, because binding is what installs the icon below the
  // home folder.
  qputenv("HOME", desktop_home.toUtf8());
  const QString emblem = desktop_home + "/.local/share/icons/emblem-orvane.svg";
  const QString resources = tmp.filePath("res");
  QDir().mkpath(resources + "/icons");
  // The icon is installed only in a packaged run, which this option simulates; res_dir then names
  // the folder the icon is taken from, under icons/emblem.svg.
  Options::set("is_frozen", true, Setter::CLI);
  Options::set("res_dir", OptionValue::path(resources), Setter::CLI);

  // Without the icon in the package the root is bound all the same.
  const QString plain = folder("Plain");
  Engine *first = bind(plain);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(QFileInfo::exists(emblem));
  // A bound root carries no write permission for its owner, so nothing can be added directly in it
  // by accident.
  EXPECT_FALSE(QFileInfo(plain).permissions() & QFile::WriteOwner);
  // One folder per account: the account moves to the next folder.
  manager->accounts().unbind_engine(first->uid());

  // The icon is written only now so that the first bind ran without it. Binding the second folder
  // must copy it to the desktop under its other name, emblem-orvane.svg.
  ASSERT_TRUE(write_file(resources + "/icons/emblem.svg", "<svg/>"));
  const QString marked = folder("Marked");
  ASSERT_NE(bind(marked), nullptr);
  EXPECT_EQ(read_file(emblem), "<svg/>");
  // The root is locked again around the icon.
  EXPECT_FALSE(QFileInfo(marked).permissions() & QFile::WriteOwner);
  // The environment belongs to the whole process, so later tests would otherwise work with this
  // test's desktop folder as their home.
  qputenv("HOME", saved_home);
}

TEST_F(EngineAccountTest, NewTokenRestartsTheEngineOrAsksForARestart) {
  Engine *engine = bind(folder("Orvane Tessal"));
  ASSERT_NE(engine, nullptr);
  engine->start();
  int restarts = 0;
  QObject::connect(manager.get(), &Manager::restartNeeded, manager.get(), [&] { ++restarts; });
  // A running engine takes a new token as it runs: a transfer in progress is no leftover of an
  // earlier run.
  Download running;
  running.path = engine->local_folder() + "/big.bin";
  running.status = TransferStatus::ONGOING;
  running.engine = engine->uid();
  // The record hangs on the root's pair, which exists as soon as the account is bound; the same id
  // serves to remove it further down.
  running.doc_pair = engine->dao()->get_state_from_local("/")->id;
  // The call must leave running.uid filled in, since the lookups after the token change
  // dereference it.
  engine->dao()->transfers().save_download(running);
  // Same user, engine running: the token is swapped in place. A stop and start here would show in
  // the download's status, which has to remain ONGOING.
  engine->update_token(Token(server->token("alice", "alice-password", "running-device")), "alice");
  EXPECT_TRUE(engine->is_started());
  ASSERT_TRUE(engine->dao()->transfers().get_download(*running.uid).has_value());
  EXPECT_EQ(engine->dao()->transfers().get_download(*running.uid)->status, TransferStatus::ONGOING);
  // No real transfer stands behind this record, so it is removed before the engine is stopped and
  // started again.
  engine->dao()->transfers().remove_transfer(TransferKind::Download, running.doc_pair);
  // Refused credentials stop the engine.
  engine->set_invalid_credentials(true, "test");
  ASSERT_TRUE(run_until([&] { return engine->is_stopped(); }));
  EXPECT_TRUE(engine->get_binder().pwd_update_required);

  const Token renewed(server->token("alice", "alice-password", "another-device"));
  // For the same user a new token clears the refusal, starts the stopped engine and is stored, all
  // by the time the call returns. No application restart is asked for, so the counter stays at 0.
  engine->update_token(renewed, "alice");
  EXPECT_FALSE(engine->has_invalid_credentials());
  EXPECT_TRUE(engine->is_started());
  EXPECT_EQ(load_token(*engine->dao(), "alice", server->baseUrl(), home), renewed);
  EXPECT_EQ(restarts, 0);
  engine->stop();

  // Another user: stored, and the application must restart.
  const Token bobs(server->token("bob", "bob-password"));
  // A change of user is only recorded: the new name and token go to the database, restartNeeded
  // fires once and the engine stays stopped, as it was before the call.
  engine->update_token(bobs, "bob");
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(engine->is_stopped());
  EXPECT_EQ(engine->dao()->get_config("remote_user").toString(), "bob");
  EXPECT_EQ(load_token(*engine->dao(), "bob", server->baseUrl(), home), bobs);
}

// A new token loads the account again while the processors and watchers read it: they see
// the account whole, never a value in the middle of its change.
TEST_F(EngineAccountTest, ANewTokenWhileOtherThreadsReadTheAccount) {
  Engine *engine = bind(folder("Orvane Tessal"));
  ASSERT_NE(engine, nullptr);
  engine->start();
  const QString url = server->baseUrl();
  const QString host = QUrl(url).host();
  const Token first(server->token("alice", "alice-password", "first-device"));
  const Token second(server->token("alice", "alice-password", "second-device"));
  // Readers may still see the token from the binding until the first update lands, so it counts as
  // a valid value beside the two new ones.
  const Token bound = engine->token();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!done.load()) {
        // The token is copied once per pass, so the three comparisons judge the same value even if
        // an update comes in between.
        const Token token = engine->token();
        const bool known_token = token == bound || token == first || token == second;
        // Each update reloads the same URL, user and host, so these must read the same at any
        // moment; only the token may vary, among the three known ones. Anything else is a value
        // caught half changed.
        if (engine->server_url() != url || engine->remote_user() != "alice" || engine->hostname() != host ||
            !known_token)
          ++wrong;
        ++reads;
      }
    });
  // Odd rounds use first and even rounds second. Round 0 sets second and round 199 sets first,
  // which is why first is the token expected at the end.
  for (int i = 0; i < 200; ++i)
    engine->update_token(i % 2 ? first : second, "alice");
  // Readers leave at their next look at the flag and are joined before the counters are compared,
  // so no count is still moving.
  done = true;
  for (std::thread &reader : readers)
    reader.join();
  EXPECT_EQ(wrong.load(), 0);
  // Without at least one read, zero wrong values would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(engine->is_started());
  EXPECT_EQ(engine->token(), first);
  EXPECT_EQ(load_token(*engine->dao(), "alice", url, home), first);
}

// The server configuration worker told to stop in the middle of its request gets no answer
// rather than an empty one (which would set the flavour back to "web").
TEST_F(EngineAccountTest, AServerConfigurationRequestStoppedWithItsWorkerIsNoAnswer) {
  Engine *engine = bind(folder("Orvane Tessal"));
  ASSERT_NE(engine, nullptr);
  bool interrupted = false;
  std::optional<QJsonObject> answer;
  std::thread asking([&] {
    // The check is installed inside the worker's own function, around the request it makes. It
    // throws as soon as it is consulted, as a stopped worker's check would.
    const orvane::ScopedAbortCheck stopped([] { throw ThreadInterrupt(); });
    try {
      // The answer stays unset when the interrupt passes through. It must be caught in this
      // function, because an exception leaving a thread's function ends the program.
      answer = engine->get_server_configuration();
    } catch (const ThreadInterrupt &) {
      interrupted = true;
    }
  });
  asking.join();
  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(answer.has_value());
}

TEST_F(EngineAccountTest, MovedLocalFolderIsFollowed) {
  const QJsonObject ws = workspace("Team", {{"a.txt", "alpha"}});
  const QString old_root = folder("Orvane Tessal");
  Engine *engine = bind(old_root);
  ASSERT_NE(engine, nullptr);
  engine->start();
  const QString ws_local = local_root_of(*engine, ws.value("uid").toString());
  ASSERT_FALSE(ws_local.isEmpty());
  ASSERT_TRUE(run_until([&] { return read_file(ws_local + "/a.txt") == "alpha"; }));
  engine->stop();

  const QString new_root = folder("Moved");
  // The folder is renamed while the engine is stopped, so no running worker takes the vanished
  // files for deletions.
  ASSERT_TRUE(QDir().rename(old_root, new_root));
  // One call has to move three things together: the engine's own folder, the stored definition
  // that the next load reads, and the folder watched by the OS integration.
  manager->update_engine_path(engine->uid(), new_root);
  EXPECT_EQ(engine->local_folder(), new_root);
  EXPECT_EQ(manager->accounts().engine_definitions().value(0).local_folder, new_root);
  EXPECT_TRUE(osi->watched.contains(new_root));

  // The engine works on the new folder: a server file arrives there.
  engine->start();
  server->control("documents/create",
                  {{"as", "alice"}, {"parent", ws.value("path")}, {"title", "b.txt"}, {"content", "beta"}});
  // The workspace keeps its place below the root: its path relative to the old root is joined to
  // the new one.
  const QString moved_ws = QDir(new_root).filePath(QDir(old_root).relativeFilePath(ws_local));
  ASSERT_TRUE(run_until([&] { return read_file(moved_ws + "/b.txt") == "beta"; }));
  // Had some part kept the old path, working on the new document could have created the old folder
  // again.
  EXPECT_FALSE(QFileInfo::exists(old_root));
  engine->stop();
}

TEST_F(EngineAccountTest, GoingOnlineKeepsTheUsersPause) {
  Engine *engine = bind(folder("Orvane Tessal"));
  ASSERT_NE(engine, nullptr);
  int online = 0;
  QObject::connect(engine, &EngineInterface::online, engine, [&] { ++online; });

  engine->set_offline(true);
  EXPECT_TRUE(engine->queue()->is_paused());
  engine->set_offline(false);
  ASSERT_TRUE(run_until([&] { return !engine->queue()->is_paused(); }));

  // From here the pause is the user's. Coming back online lifts a pause caused by being offline,
  // but must leave this one.
  engine->suspend();
  engine->set_offline(true);
  engine->set_offline(false);
  // The second online signal marks the end of the transition; the first came from the round above.
  // Waiting for it matters because the queue is expected not to change, which would also hold if
  // nothing had happened yet.
  ASSERT_TRUE(run_until([&] { return online == 2; }));
  // A resume still waiting in the event loop gets its chance to run before the pause is checked.
  QCoreApplication::processEvents();
  EXPECT_TRUE(engine->queue()->is_paused());
  EXPECT_TRUE(engine->is_paused());
}

TEST_F(EngineAccountTest, ReinitRebuildsThePairsFromBothSides) {
  const QJsonObject ws = workspace("Team", {{"a.txt", "alpha"}});
  const QString root = folder("Orvane Tessal");
  Engine *engine = bind(root);
  ASSERT_NE(engine, nullptr);
  engine->start();
  const QString ws_local = local_root_of(*engine, ws.value("uid").toString());
  ASSERT_FALSE(ws_local.isEmpty());
  // The database addresses files by their path below the root with a leading slash, so the
  // absolute path is made relative first.
  const QString file = "/" + QDir(root).relativeFilePath(ws_local) + "/a.txt";
  // A missing row counts as not synchronized, so this can be polled while the table is being
  // rebuilt.
  const auto synchronized = [&] {
    const std::optional<DocPair> pair = engine->dao()->get_state_from_local(file);
    return pair && pair->pair_state == PairState::Synchronized;
  };
  ASSERT_TRUE(run_until(synchronized));
  // A pair left aside: a rebuilt table holds it synchronized again.
  DocPair stale = engine->dao()->get_state_from_local(file).value();
  // The pair leaves the Synchronized state with a reason attached. Plain running would not show
  // whether reinit did anything; now a synchronized pair without last_error can only come after
  // it.
  engine->dao()->unsynchronize_state(stale, "STALE");
  ASSERT_FALSE(synchronized());

  engine->reinit();
  EXPECT_TRUE(engine->is_started());
  // The root's pair is there and synchronized when reinit returns, while the file's pair follows
  // once both sides have been scanned and is therefore waited for.
  const std::optional<DocPair> new_root = engine->dao()->get_state_from_local("/");
  ASSERT_TRUE(new_root.has_value());
  EXPECT_EQ(new_root->pair_state, PairState::Synchronized);
  ASSERT_TRUE(run_until(synchronized));
  EXPECT_FALSE(engine->dao()->get_state_from_local(file)->last_error.has_value());
  EXPECT_EQ(read_file(ws_local + "/a.txt"), "alpha");
  // Nothing was sent back to the server as a new document.
  const QJsonObject children =
      server->control("documents/get", {{"doc", ws.value("path").toString() + "/a.txt"}});
  EXPECT_EQ(children.value("title").toString(), "a.txt");
  // One file only: matching the two sides again must not leave a second copy beside the original.
  EXPECT_EQ(QDir(ws_local).entryList(QDir::Files), QStringList({"a.txt"}));
  engine->stop();
}

TEST_F(EngineAccountTest, FolderLockInterruptsTransfersBelowIt) {
  const QString root = folder("Orvane Tessal");
  Engine *engine = bind(root);
  ASSERT_NE(engine, nullptr);
  engine->start();
  // What a transfer on another thread meets at its next chunk.
  const auto check = [&](const QString &file) {
    QString outcome;
    std::thread worker([&] {
      // The action tells the engine which file this thread is transferring, and suspend_client
      // compares that file with the locked folder. It is finished before the thread ends,
      // whichever outcome was met.
      Action::create<FileAction>("Download", file, 10);
      try {
        engine->suspend_client();
        outcome = "go";
      } catch (const PairInterrupt &) {
        outcome = "pair";
      } catch (const ThreadInterrupt &) {
        outcome = "thread";
      }
      Action::finish_action();
    });
    worker.join();
    return outcome;
  };
  // The lock is a path below the root, while the transfers name absolute paths, so the two have to
  // be brought to the same form. The locked folder itself counts as locked too.
  engine->set_local_folder_lock("/Team/Sub");
  EXPECT_EQ(engine->folder_lock(), "/Team/Sub");
  EXPECT_EQ(check(root + "/Team/Sub/deep/a.txt"), "pair");
  EXPECT_EQ(check(root + "/Team/Sub"), "pair");
  // "/Team/Subway" starts with the text "/Team/Sub" but is a sibling, so a plain prefix comparison
  // would wrongly stop this transfer.
  EXPECT_EQ(check(root + "/Team/Subway/a.txt"), "go");
  EXPECT_EQ(check(root + "/Team/b.txt"), "go");
  engine->release_folder_lock();
  EXPECT_EQ(check(root + "/Team/Sub/deep/a.txt"), "go");
  // A paused engine interrupts the whole thread instead of one pair, even for a file outside the
  // folder locked before.
  engine->suspend();
  EXPECT_EQ(check(root + "/Team/b.txt"), "thread");
  engine->stop();
}

TEST_F(EngineAccountTest, ServerRefusalsReachTheInterface) {
  const QJsonObject ws = workspace("Team", {{"locked.txt", "v1"}});
  const QString ws_path = ws.value("path").toString();
  server->control("documents/create",
                  {{"as", "alice"}, {"parent", ws_path}, {"type", "Folder"}, {"title", "Shelf"}});
  server->control("rights",
                  {{"doc", ws_path + "/Shelf"}, {"user", "alice"}, {"permissions", QJsonArray{"Read"}}});
  // Bob gets rights on the document first, so that he can lock it in the next step.
  server->control(
      "rights",
      {{"doc", ws_path + "/locked.txt"}, {"user", "bob"}, {"permissions", QJsonArray{"Everything"}}});
  server->control("documents/lock", {{"as", "bob"}, {"doc", ws_path + "/locked.txt"}});
  const QString root = folder("Orvane Tessal");
  Engine *engine = bind(root);
  ASSERT_NE(engine, nullptr);
  QStringList readonly, locked;
  QObject::connect(engine, &Engine::newReadonly, engine, [&](const QString &name, const QString &parent) {
    readonly = QStringList{name, parent};
  });
  QObject::connect(engine, &Engine::newLocked, engine,
                   [&](const QString &name, const QString &owner, const QString &) {
                     locked = QStringList{name, owner};
                   });
  engine->start();
  const QString ws_local = local_root_of(*engine, ws.value("uid").toString());
  ASSERT_FALSE(ws_local.isEmpty());
  // Both items must have come down before they are touched, so the later writes are local changes
  // to known documents.
  ASSERT_TRUE(run_until(
      [&] { return read_file(ws_local + "/locked.txt") == "v1" && QFileInfo(ws_local + "/Shelf").isDir(); }));

  auto local = get_local_client(root);
  // The server grants only reading on Shelf, so the local folder is write-protected as well.
  // Lifting that lets the file be created, and the refusal then comes from processing the upload.
  local->unset_readonly("/" + QDir(root).relativeFilePath(ws_local) + "/Shelf");
  ASSERT_TRUE(write_file(ws_local + "/Shelf/mine.txt", "mine"));
  ASSERT_TRUE(run_until([&] { return !readonly.isEmpty(); }));
  // The signal carries the names of the refused file and its parent folder, not their paths.
  EXPECT_EQ(readonly, QStringList({"mine.txt", "Shelf"}));

  local->unset_readonly("/" + QDir(root).relativeFilePath(ws_local) + "/locked.txt");
  ASSERT_TRUE(write_file(ws_local + "/locked.txt", "v2 from alice"));
  ASSERT_TRUE(run_until([&] { return !locked.isEmpty(); }));
  EXPECT_EQ(locked, QStringList({"locked.txt", "bob"}));
  engine->stop();
}

// The HTTPS upgrade of a loaded account whose HTTP URL names a port that answers HTTPS.
TEST_F(EngineAccountTest, ProbeHonoursTheVerificationSettings) {
  QTemporaryDir certs;
  QProcess openssl;
  // The certificate is self-signed, so it is trusted only when given as the bundle itself. The
  // address stands in subjectAltName as an IP entry because verification of an IP host looks for
  // it there.
  openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                            "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                            certs.filePath("key.pem"), "-out", certs.filePath("cert.pem")});
  ASSERT_TRUE(openssl.waitForFinished(60000));
  ASSERT_EQ(openssl.exitCode(), 0);
  DevServerHarness::Options tls;
  tls.tls_cert = certs.filePath("cert.pem");
  tls.tls_key = certs.filePath("key.pem");
  DevServerHarness secure(tls);
  ASSERT_TRUE(secure.baseUrl().startsWith("https://"));
  QString plain = secure.baseUrl();
  // Only the five characters of "https" are replaced; host and port stay, so the HTTP URL names a
  // port that speaks TLS.
  plain.replace(0, 5, "http");

  const QString root = folder("Orvane Tessal");
  Engine *engine = bind(root);
  ASSERT_NE(engine, nullptr);
  const QString uid = engine->uid();
  const Token token = engine->token();
  // The root's identity as a binding on the HTTP URL wrote it.
  QStringList identity = get_local_client(root)->get_root_id().split('|');
  ASSERT_EQ(identity.size(), 4);
  identity[0] = plain;
  struct Case {
    const char *what;
    bool frozen;
    bool no_verify;
    QString ca_bundle;
    QString expected;
  };
  // An upgrade needs a packaged run and a certificate that passes: the first row has the right
  // bundle but no packaged run, the second no trust. The last row must be one that upgrades, as
  // the reload after the loop builds on it.
  for (const Case &c :
       QList<Case>{{"development run", false, false, certs.filePath("cert.pem"), plain},
                   {"untrusted certificate", true, false, QString(), plain},
                   {"trusted bundle", true, false, certs.filePath("cert.pem"), secure.baseUrl()},
                   {"verification off", true, true, QString(), secure.baseUrl()}}) {
    // The manager and its engines go first, so that the account's database is not open twice while
    // it is rewritten.
    manager.reset();
    {
      EngineDAO dao(QDir(home).filePath("otessal_" + uid + ".db"));
      // Each round starts again from the HTTP URL, since a round that upgraded has left the HTTPS
      // one in the database, the token store and the root's identity.
      dao.update_config("server_url", plain);
      // The token as a binding on the HTTP URL stored it.
      save_token(dao, token, "alice", plain, home);
      dao.dispose();
      get_local_client(root)->set_root_id(identity.join('|'));
    }
    // Resetting drops the fixture's settings along with those of the previous row, so the base
    // options are set again before this row's own.
    Options::reset();
    Feature::synchronization = true;
    set_base_options();
    Options::set("is_frozen", c.frozen, Setter::CLI);
    Options::set("ssl_no_verify", c.no_verify, Setter::CLI);
    if (!c.ca_bundle.isEmpty())
      Options::set("ca_bundle", OptionValue::path(c.ca_bundle), Setter::CLI);
    make_manager();
    // Loading is the step that probes the port and, where allowed, moves the account to HTTPS.
    manager->accounts().load();
    auto *loaded = dynamic_cast<Engine *>(manager->engine(uid));
    ASSERT_NE(loaded, nullptr) << c.what;
    EXPECT_EQ(loaded->server_url(), c.expected) << c.what;
    // The database must agree with the loaded engine, or the next start would begin from the other
    // URL.
    EXPECT_EQ(loaded->dao()->get_config("server_url").toString(), c.expected) << c.what;
    EXPECT_EQ(loaded->token().text(), token.text()) << c.what;
  }
  // The upgraded account loads again with its token, its root still its own.
  make_manager();
  ASSERT_NO_THROW(manager->accounts().load());
  auto *again = dynamic_cast<Engine *>(manager->engine(uid));
  ASSERT_NE(again, nullptr);
  // The trailing "|" pins the end of the URL field, so a longer URL with the same beginning would
  // not match.
  EXPECT_TRUE(get_local_client(root)->get_root_id().startsWith(secure.baseUrl() + "|"));
  EXPECT_EQ(again->server_url(), secure.baseUrl());
  EXPECT_EQ(again->token(), token);
  EXPECT_FALSE(again->has_invalid_credentials());
  // No connection of the account's client may outlive the server of this test.
  manager.reset();
}

} // namespace
} // namespace ovtessal
