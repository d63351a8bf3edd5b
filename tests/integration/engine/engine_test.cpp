// The synchronization engine against the development server: binding an account through the
// Manager (token by password, enciphered storage, root markers, refusals), then its life cycle
// with real watchers and processors moving a server tree down and a local file up.
#include "orvane/errors.h"
#include "ovtessal/auth/token.h"
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/engine.h"
#include "ovtessal/engine/watcher/local_watcher.h"
#include "ovtessal/manager.h"
#include "ovtessal/osi/os_integration.h"
#include "tests/support/devserver_harness.h"

#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>

namespace ovtessal {
namespace {

using test_support::DevServerHarness;

using ovtessal::test_support::wait_until;

// Gives each test its own server, its own Manager and a temporary directory that holds both the
// application's home and the user's home. Options, features and engine types are global to the
// process, so they are reset before and after each test.
class EngineTest : public ::testing::Test {
protected:
  // The order matters: the global state is reset first, then the homes are set, and the Manager is
  // built last, when the options are in place.
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    Options::reset();
    Feature::reset();
    EngineTypes::reset();
    Feature::synchronization = true;
    home = tmp.filePath("home");
    user_home = tmp.filePath("user");
    QDir().mkpath(user_home);
    Options::set("ovtessal_home", OptionValue::path(home), Setter::CLI);
    Options::set("home", OptionValue::path(user_home), Setter::CLI);
    Options::set("delay", 1, Setter::CLI);
    server = std::make_unique<DevServerHarness>();
    auto memory = std::make_unique<MemoryOSIntegration>();
    manager = std::make_unique<Manager>(home, std::move(memory));
  }
  // The Manager goes first, while the server its engines talk to and the options are still there.
  void TearDown() override {
    manager.reset();
    server.reset();
    Options::reset();
    Feature::reset();
    EngineTypes::reset();
  }

  // Gives null when no engine of this type comes back. Exceptions from bind_server pass through,
  // which BindingRefusals relies on.
  Engine *bind(const QString &folder, const QString &password = "alice-password") {
    return dynamic_cast<Engine *>(
        manager->accounts().bind_server(folder, server->baseUrl(), "alice", password, {}, {}, false, true));
  }
  QString folder(const QString &name) const { return QDir(user_home).filePath(name); }

  // Declared first and so destroyed last: the directory is removed after the Manager and the
  // server, whose files may lie in it.
  QTemporaryDir tmp;
  QString home;
  QString user_home;
  std::unique_ptr<DevServerHarness> server;
  std::unique_ptr<Manager> manager;
};

TEST_F(EngineTest, BindingStoresTheTokenEncipheredAndMarksTheRoot) {
  Engine *engine = bind(folder("Orvane Tessal"));
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(engine->has_remote());
  EXPECT_FALSE(engine->has_invalid_credentials());
  EXPECT_EQ(engine->server_url(), server->baseUrl());

  // The token is kept enciphered and reads back with the account's key.
  const QString stored = engine->dao()->get_config(REMOTE_TOKEN_KEY).toString();
  const Token token = engine->token();
  ASSERT_FALSE(token.empty());
  EXPECT_FALSE(stored.isEmpty());
  EXPECT_FALSE(stored.contains(token.text()));
  // Reading the token back takes the account's user, its server and the application's home,
  // besides the stored value.
  EXPECT_EQ(load_token(*engine->dao(), "alice", server->baseUrl(), home), token);
  EXPECT_EQ(engine->dao()->get_config("remote_user").toString(), "alice");

  // The root carries its identity and the top-level folder's id; the test attribute is gone.
  auto local = get_local_client(folder("Orvane Tessal"));
  // The identity has four parts joined by "|": server, user, device and engine.
  EXPECT_EQ(local->get_root_id(),
            QStringList({server->baseUrl(), "alice", manager->device_id(), engine->uid()}).join('|'));
  const std::optional<DocPair> root = engine->dao()->get_state_from_local("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->pair_state, PairState::Synchronized);
  EXPECT_FALSE(root->remote_ref.isEmpty());
  // The local client names the root with an empty path, the database with "/". Both have to carry
  // the same server id.
  EXPECT_EQ(local->get_remote_id(""), root->remote_ref);
  EXPECT_TRUE(local->get_remote_id("", Engine::FS_TEST_NAME).isEmpty());
  // Binding leaves the root folder without write permission for its owner.
  EXPECT_FALSE(QFileInfo(folder("Orvane Tessal")).permissions() & QFile::WriteOwner);

  // Loaded again from its database, the account keeps its token and server.
  const QString uid = engine->uid();
  // Copied because the engine belongs to the Manager: after the reset the pointer is no longer
  // valid, and only the id can find the account again.
  manager.reset();
  // The old Manager is already gone, so two of them never work on the same databases at once.
  manager = std::make_unique<Manager>(home, std::make_unique<MemoryOSIntegration>());
  manager->accounts().load();
  auto *loaded = dynamic_cast<Engine *>(manager->engine(uid));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->token(), token);
  EXPECT_TRUE(loaded->has_remote());
  EXPECT_FALSE(loaded->has_invalid_credentials());
}

TEST_F(EngineTest, BindingRefusals) {
  // A folder that belongs to another account.
  const QString taken = folder("Taken");
  QDir().mkpath(taken);
  // The same four-part form as in the binding test. The user "bob" is enough to differ from the
  // account "alice" that is bound next.
  get_local_client(taken)->set_root_id("http://127.0.0.1:1/orvane/|bob|device|uid");
  EXPECT_THROW(bind(taken), RootAlreadyBindWithDifferentAccount);
  // A wrong password: no token, no account.
  EXPECT_THROW(bind(folder("Wrong"), "not-the-password"), orvane::Unauthorized);
  EXPECT_TRUE(manager->dao().get_engines().isEmpty());
  // Neither refusal may leave an engine database behind in the application's home.
  EXPECT_TRUE(QDir(home).entryList({"otessal_*"}, QDir::Files).isEmpty());
}

TEST_F(EngineTest, StartedEngineSynchronizesBothWays) {
  const QJsonObject ws = server->control(
      "documents/create",
      {{"as", "alice"}, {"parent", "/default-domain/workspaces"}, {"type", "Workspace"}, {"title", "Team"}});
  const QString ws_path = ws.value("path").toString();
  server->control("documents/create",
                  {{"as", "alice"},
                   {"parent", ws_path},
                   {"title", "hello.txt"},
                   {"contentBase64", QString::fromLatin1(QByteArray("hello").toBase64())}});
  // Makes the workspace a synchronization root for alice. It has to be there for the folder to
  // come down after the start.
  server->control("sync-roots", {{"as", "alice"}, {"doc", ws.value("uid")}});

  const QString root = folder("Orvane Tessal");
  Engine *engine = bind(root);
  ASSERT_NE(engine, nullptr);
  int started = 0, suspended = 0, completed = 0;
  // Connected before start(), which sends this signal before it returns: the count is checked
  // right after the call.
  QObject::connect(engine, &EngineInterface::started, engine, [&] { ++started; });
  QObject::connect(engine, &Engine::syncSuspended, engine, [&] { ++suspended; });
  QObject::connect(engine, &EngineInterface::syncCompleted, engine, [&] { ++completed; });
  engine->start();
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(engine->is_started());

  // The server tree comes down: the workspace folder with its file.
  QString ws_local;
  // The folder is found by the file in it, not by its name, because the local name may include the
  // titles of the parents, as in "Domain - Workspaces - Team".
  ASSERT_TRUE(wait_until([&] {
    for (const QString &name : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
      if (QFile::exists(QDir(root).filePath(name + "/hello.txt")))
        ws_local = QDir(root).filePath(name);
    return !ws_local.isEmpty();
  }));
  QFile hello(ws_local + "/hello.txt");
  // The file may show up before its content is complete, so its size is awaited too: "hello" has 5
  // bytes.
  ASSERT_TRUE(wait_until([&] { return hello.size() == 5; }));

  // A local file goes up.
  {
    // The block closes the file at its end, which writes out buffered data before the waiting
    // starts.
    QFile up(ws_local + "/local.txt");
    ASSERT_TRUE(up.open(QIODevice::WriteOnly));
    up.write("from the desktop");
  }
  // Asking for a document that is not there yet can throw. That counts as "not yet", and the
  // polling goes on.
  ASSERT_TRUE(wait_until([&] {
    try {
      return !server->control("documents/get", {{"doc", ws_path + "/local.txt"}})
                  .value("uid")
                  .toString()
                  .isEmpty();
    } catch (const std::exception &) {
      return false;
    }
  }));
  EXPECT_TRUE(wait_until([&] { return completed > 0; }));

  // Suspending twice announces it once; resuming and stopping end with no worker running.
  engine->suspend();
  engine->suspend();
  // The second call found the engine already suspended and sent no signal.
  EXPECT_EQ(suspended, 1);
  EXPECT_TRUE(engine->is_paused());
  engine->resume();
  EXPECT_FALSE(engine->is_paused());
  engine->stop();
  EXPECT_TRUE(engine->is_stopped());
  // The watcher's thread has ended by the time stop() returns, so no waiting is needed here.
  EXPECT_FALSE(engine->local_watcher()->worker_thread()->isRunning());
  EXPECT_FALSE(engine->dao()->get_config("last_sync_date").toString().isEmpty());
}

} // namespace
} // namespace ovtessal
