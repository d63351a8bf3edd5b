// A Manager with an in-memory OS integration and the development server, for the engine's
// integration tests: binding an account by password, server documents created through the test
// controls, and waits on conditions while the event loop runs.
#pragma once

#include "ovtessal/core/options.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/engine.h"
#include "ovtessal/manager.h"
#include "ovtessal/osi/os_integration.h"
#include "tests/support/devserver_harness.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>

namespace ovtessal::test_support {

// Waits for the condition while the event loop runs (queued signals are delivered).
inline bool run_until(const std::function<bool()> &condition, int timeout_ms = 60000) {
  QDeadlineTimer deadline(timeout_ms);
  while (!condition()) {
    if (deadline.hasExpired())
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(20);
  }
  return true;
}

inline QByteArray read_file(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return {};
  return file.readAll();
}

inline bool write_file(const QString &path, const QByteArray &content) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return false;
  return file.write(content) == content.size();
}

class EngineFeaturesTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    Options::reset();
    Feature::reset();
    EngineTypes::reset();
    Feature::synchronization = true;
    home = tmp.filePath("home");
    user_home = tmp.filePath("user");
    QDir().mkpath(user_home);
    set_base_options();
    server = std::make_unique<DevServerHarness>();
    make_manager();
  }
  void TearDown() override {
    manager.reset();
    server.reset();
    Options::reset();
    Feature::reset();
    EngineTypes::reset();
    State::instance().set_has_crashed(false);
  }

  void set_base_options() {
    Options::set("ovtessal_home", OptionValue::path(home), Setter::CLI);
    Options::set("home", OptionValue::path(user_home), Setter::CLI);
    Options::set("delay", 1, Setter::CLI);
  }

  void make_manager() {
    manager.reset();
    auto memory = std::make_unique<MemoryOSIntegration>();
    osi = memory.get();
    manager = std::make_unique<Manager>(home, std::move(memory));
  }

  Engine *bind(const QString &local, const QString &password = "alice-password") {
    return dynamic_cast<Engine *>(
        manager->accounts().bind_server(local, server->baseUrl(), "alice", password, {}, {}, false, true));
  }
  QString folder(const QString &name) const { return QDir(user_home).filePath(name); }

  // A workspace of alice's made a synchronization root, with text files (name → content).
  QJsonObject workspace(const QString &title, const QList<QPair<QString, QByteArray>> &files = {}) {
    const QJsonObject ws = server->control(
        "documents/create",
        {{"as", "alice"}, {"parent", "/default-domain/workspaces"}, {"type", "Workspace"}, {"title", title}});
    for (const auto &[name, content] : files)
      server->control("documents/create", {{"as", "alice"},
                                           {"parent", ws.value("path")},
                                           {"title", name},
                                           {"contentBase64", QString::fromLatin1(content.toBase64())}});
    server->control("sync-roots", {{"as", "alice"}, {"doc", ws.value("uid")}});
    return ws;
  }

  // The server document at `path`, or an empty map when there is none (or it is in the trash).
  QJsonObject server_doc(const QString &path) const {
    try {
      QJsonObject doc = server->control("documents/get", {{"doc", path}});
      if (doc.value("isTrashed").toBool())
        return {};
      return doc;
    } catch (const std::exception &) {
      return {};
    }
  }

  // The local folder of a synchronization root, once the engine brought it down.
  QString local_root_of(Engine &engine, const QString &ws_uid) {
    QString found;
    run_until([&] {
      for (const DocPair &pair : engine.dao()->get_local_children("/"))
        if (pair.remote_ref.endsWith(ws_uid) &&
            QFileInfo(QDir(engine.local_folder()).filePath(pair.local_name)).isDir())
          found = QDir(engine.local_folder()).filePath(pair.local_name);
      return !found.isEmpty();
    });
    return found;
  }

  QTemporaryDir tmp;
  QString home;
  QString user_home;
  std::unique_ptr<DevServerHarness> server;
  MemoryOSIntegration *osi = nullptr;
  std::unique_ptr<Manager> manager;
};

} // namespace ovtessal::test_support
