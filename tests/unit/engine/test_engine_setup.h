// The set-up that the watchers' tests and the engine benchmarks share: the local root and the
// application home, the options that point at them, the engine database with a TestEngine as its
// queue manager, a remote client of alice, and the root pair.
#pragma once

#include "ovtessal/client/engine_transfer_store.h"
#include "ovtessal/client/remote_client.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/sqlite.h"
#include "tests/unit/engine/test_engine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <memory>

#include <sys/xattr.h>

namespace ovtessal::engine_test {

// Makes `root` and `home` (with its "tmp") below `base`; false when the file system of `base`
// keeps no user extended attributes, which the local client needs.
inline bool make_root_and_home(const QString &base, QString &root, QString &home) {
  const QString canonical = QFileInfo(base).canonicalFilePath();
  root = canonical + "/root";
  home = canonical + "/home";
  if (!QDir().mkpath(root) || !QDir().mkpath(home + "/tmp"))
    return false;
  if (::setxattr(QFile::encodeName(root).constData(), "user.probe", "1", 1, 0) != 0)
    return false;
  ::removexattr(QFile::encodeName(root).constData(), "user.probe");
  return true;
}

// Makes `root` and `home`, points the options at `home`, opens the engine database of UID and a
// TestEngine on `root` that receives the pairs the database queues.
inline void open_test_engine(const QString &root, const QString &home, std::unique_ptr<EngineDAO> &dao,
                             std::unique_ptr<TestEngine> &engine) {
  QDir().mkpath(root);
  QDir().mkpath(home + "/tmp");
  Options::set("ovtessal_home", OptionValue::path(home), Setter::MANUAL);
  Feature::synchronization = true;
  dao = std::make_unique<EngineDAO>(home + "/otessal_" + UID + ".db");
  engine = std::make_unique<TestEngine>(root, dao.get(), home + "/tmp/download");
  dao->register_queue_manager(&engine->queue);
}

// The root pair, synchronized and known on the server as "root"; its id.
inline qint64 add_synchronized_root(EngineDAO &dao, TestEngine &engine) {
  const qint64 id = dao.insert_local_state(engine.local().get_info(""), std::nullopt);
  sqlite::Connection c(dao.db());
  c.execute("UPDATE States SET remote_ref = 'root', remote_name = 'Root', local_state = ?, remote_state = ?, "
            "pair_state = ?, remote_can_create_child = 1 WHERE id = ?",
            {QString(to_text(LocalState::Synchronized)), QString(to_text(RemoteState::Synchronized)),
             QString(to_text(PairState::Synchronized)), id});
  return id;
}

// A remote client of alice on the server at `url`, with her token.
inline std::unique_ptr<Remote> make_remote(const QString &url, const QString &token,
                                           EngineTransferStore *store) {
  Remote::Settings s;
  s.url = url;
  s.user_id = "alice";
  s.device_id = UID;
  s.version = OVTESSAL_VERSION;
  s.token = token;
  s.dao = store;
  s.start_metrics = false;
  return std::make_unique<Remote>(s);
}

// The root pair, bound to the server's top-level folder and synchronized; its id.
inline qint64 bind_root_to_server(EngineDAO &dao, TestEngine &engine, Remote &remote) {
  QJsonObject top_item = remote.get_filesystem_root_info();
  top_item.insert("parentId", ""); // the top-level folder has no parent
  const RemoteFileInfo top = RemoteFileInfo::from_dict(top_item);
  const qint64 id = dao.insert_local_state(engine.local().get_info(""), std::nullopt);
  DocPair pair = *dao.get_state_from_id(id);
  dao.update_remote_state(pair, top, QString());
  sqlite::Connection c(dao.db());
  c.execute("UPDATE States SET local_state = ?, remote_state = ?, pair_state = ? WHERE id = ?",
            {QString(to_text(LocalState::Synchronized)), QString(to_text(RemoteState::Synchronized)),
             QString(to_text(PairState::Synchronized)), id});
  return id;
}

} // namespace ovtessal::engine_test
