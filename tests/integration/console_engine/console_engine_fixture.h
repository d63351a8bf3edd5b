// One account for the console-mode tests: a development server of its own, the real executable
// with a temporary home, a workspace registered as a synchronization root, and read-only views of
// what the client left behind (its engine database, the extended attributes of its files).
#pragma once

#include "tests/support/console_client.h"
#include "tests/support/devserver_harness.h"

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

// One row of the engine database's pair table, as the test reads it.
struct Pair {
  qint64 id = 0;
  QString local_path, local_parent_path, local_name, remote_ref, remote_parent_ref, remote_parent_path,
      remote_name;
  QString local_state, remote_state, pair_state, last_error, local_digest, remote_digest;
  bool folderish = false;
  bool can_update = false, can_delete = false, can_rename = false, can_create_child = false;
  // The server document uid: the part of the remote reference after its last "#".
  QString uid() const { return remote_ref.mid(remote_ref.lastIndexOf('#') + 1); }
  std::string describe() const;
};

// Opens the SQLite file read-only for every call, so each read sees the last commit.
class DatabaseReader {
public:
  explicit DatabaseReader(QString path) : path_(std::move(path)) {}
  bool exists() const;
  QList<Pair> pairs() const;
  std::optional<Pair> pair(const QString &local_path) const;
  QVariant config(const QString &name) const; // invalid when absent
  QStringList filters() const;
  // The first column of every row of a query without parameters.
  QStringList column(const QString &sql) const;

private:
  QString path_;
};

// Writes one value of the application database's settings, as the settings screen would
// (the client must not be running).
void set_application_setting(const QString &app_home, const QString &name, const QVariant &value);

// An extended attribute of a file, "user." prefixed here; nothing when it is absent.
std::optional<QByteArray> xattr(const QString &path, const QString &name = "otessal");

QByteArray md5_hex(const QByteArray &data);

// Writes a whole file; fails the test when it cannot.
void write_file(const QString &path, const QByteArray &content);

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
                int timeout_ms = 90000) const;
  bool waitSynchronized(const QString &local_path, int timeout_ms = 90000) const;
  bool waitLog(const QString &text, int timeout_ms = 90000) const;
  QString log() const;
  std::string dump() const; // the pairs and the end of the log
};

} // namespace ovtessal::console_engine_test
