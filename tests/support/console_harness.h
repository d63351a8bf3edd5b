// What the console suites share around the real executable: the account's workspace on the
// development server, and read-only views of what the client left behind (its engine database,
// its application settings, the extended attributes of its files).
#pragma once

#include "tests/support/console_client.h"
#include "tests/support/devserver_harness.h"

#include "ovtessal/core/pair_states.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <string>

namespace ovtessal::test_support {

// One row of the engine database's pair table, as a test reads it.
struct PairRow {
  qint64 id = 0;
  QString local_path, local_parent_path, local_name, remote_ref, remote_parent_ref, remote_parent_path,
      remote_name;
  // A stored state that is none of the states reads as Unknown (None for the pair state).
  LocalState local_state = LocalState::Unknown;
  RemoteState remote_state = RemoteState::Unknown;
  PairState pair_state = PairState::None;
  QString last_error, local_digest, remote_digest;
  int error_count = 0;
  bool folderish = false;
  bool can_update = false, can_delete = false, can_rename = false, can_create_child = false;
  // The server document uid: the part of the remote reference after its last "#".
  QString uid() const { return remote_ref.mid(remote_ref.lastIndexOf('#') + 1); }
  std::string describe() const;
};

// Reads an engine (or application) database; opens the SQLite file read-only for every call, so
// each read sees the last commit. Throws std::runtime_error when the file cannot be read.
class DatabaseReader {
public:
  explicit DatabaseReader(QString path) : path_(std::move(path)) {}
  const QString &path() const { return path_; }
  bool exists() const;
  QList<PairRow> pairs() const;
  // The first pair stored at one of the local paths.
  std::optional<PairRow> pair(const QStringList &local_paths) const;
  std::optional<PairRow> pair(const QString &local_path) const { return pair(QStringList{local_path}); }
  QVariant config(const QString &name) const; // invalid when absent
  QStringList filters() const;
  // The first column of every row of a query without parameters.
  QStringList column(const QString &sql) const;

private:
  QString path_;
};

// The engine database in an application home (the first one), or empty when there is none.
QString engine_database_path(const QString &app_home);

// Writes one value of the application database's settings, as the settings screen would (the
// client must not be running); fails the test when it cannot.
void set_application_setting(const QString &app_home, const QString &name, const QVariant &value);

// An extended attribute of a file, "user." prefixed here; nothing when it is absent.
std::optional<QByteArray> xattr(const QString &path, const QString &name = "otessal");

QByteArray md5_hex(const QByteArray &data);
// The digest of a file's content; empty when it cannot be read.
QByteArray file_md5_hex(const QString &path);

// Writes a whole file; fails the test when it cannot.
void write_file(const QString &path, const QByteArray &content);

// The workspace "Team" of alice, registered as her synchronization root, on a server whose
// client configuration has the remote watcher poll every second (the engines start once it
// was read).
struct TeamWorkspace {
  QString uid, path;
};
TeamWorkspace share_team_workspace(const DevServerHarness &server);

} // namespace ovtessal::test_support
