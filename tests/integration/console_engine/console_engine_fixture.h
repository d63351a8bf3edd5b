// One account for the console-mode tests: a development server of its own, the real executable
// with a temporary home, a workspace registered as a synchronization root, and read-only views of
// what the client left behind (its engine database, the extended attributes of its files).
#pragma once

#include "tests/support/console_harness.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>
#include <optional>

namespace ovtessal::console_engine_test {

using test_support::ConsoleClient;
using test_support::DevServerHarness;
using test_support::wait_until;

// Deadline of a wait for a change to go through: seconds are enough, on a loaded machine too.
constexpr int WAIT_MS = 60000;

using Pair = test_support::PairRow;
using test_support::DatabaseReader;
using test_support::md5_hex;
using test_support::set_application_setting;
using test_support::write_file;
using test_support::xattr;

class Account {
public:
  explicit Account(const QString &extra_config = {});

  DevServerHarness server;
  ConsoleClient client;
  QString workspace_uid;
  QString workspace_path;

  // Binds alice with her password; fails the test when the command fails.
  void bind();
  QString engineUid() const;
  QString deviceId() const;
  DatabaseReader db() const;
  DatabaseReader managerDb() const;
  QString root() const { return client.localFolder(); }
  // The local path of the workspace ("/<name>") once the client knows it, else empty.
  QString workspaceLocal() const;
  QString abs(const QString &local_path) const { return root() + local_path; }

  // Server side, acting as alice unless told otherwise.
  QJsonObject create(const QString &parent, const QString &title, const QByteArray &content,
                     const QString &type = "File", const QString &as = "alice");
  QJsonObject createFolder(const QString &parent, const QString &title) {
    return create(parent, title, {}, "Folder");
  }
  // Creates a file (a folder when content is null) and remembers its uid by title in `uid`.
  void add(const QString &parent, const QString &title, const QByteArray &content = {}) {
    const QJsonObject doc = content.isNull() ? createFolder(parent, title) : create(parent, title, content);
    uid[title] = doc.value("uid").toString();
  }
  QMap<QString, QString> uid; // server uid by title, of what `add` created
  // The server document, or an empty map when it is gone for good.
  QJsonObject doc(const QString &ref) const;
  bool docLive(const QString &ref) const; // exists and is not in the trash
  QByteArray docDigest(const QString &ref) const;
  // The children of a server folder by title.
  QStringList childTitles(const QString &ref) const;

  // Waits for a condition on the pairs; the failure message holds the pairs and the log.
  bool waitPair(const QString &local_path, const std::function<bool(const Pair &)> &condition,
                int timeout_ms = WAIT_MS) const;
  bool waitSynchronized(const QString &local_path, int timeout_ms = WAIT_MS) const;
  bool waitLog(const QString &text, int timeout_ms = WAIT_MS) const;
  QString log() const;
  std::string dump() const; // the pairs and the end of the log
};

} // namespace ovtessal::console_engine_test
