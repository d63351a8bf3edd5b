// The records shared across the application: the synchronization pair (DocPair, one row of the
// engine database's States table), the bound account (EngineDef), binding settings (Binder),
// Direct Edit details and the process-wide State. Database rows arrive as maps from column
// names to values (`Row`); a column missing from the map keeps the field's default.
#pragma once

#include "ovtessal/core/constants.h"
#include "ovtessal/core/objects_remote.h"
#include "ovtessal/core/objects_transfer.h"
#include "ovtessal/core/pair_states.h"

#include <QDateTime>
#include <QDebug>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <optional>
#include <utility>

namespace ovtessal {

class Engine;

// Filtered remote paths.
using Filters = QStringList;
// Metrics and exported state.
using Metrics = QVariantMap;
// A file held open by a process: (process id, file path).
using Item = std::pair<qint64, QString>;
using Items = QList<Item>;

// One synchronization pair or Direct Transfer item.
struct DocPair {
  qint64 id = 0;
  QString last_local_updated;
  QString last_remote_updated;
  std::optional<QString> local_digest; // or UNACCESSIBLE_HASH
  QString remote_digest;
  QString local_path; // relative to the local root, without the stored leading "/"
  QString remote_ref;
  QString local_parent_path; // same form as local_path
  QString remote_parent_ref;
  QString remote_parent_path; // chain of remote ids separated by "/"
  QString local_name;
  QString remote_name;
  qint64 size = 0;
  bool folderish = false;
  LocalState local_state = LocalState::Unknown;
  RemoteState remote_state = RemoteState::Unknown;
  PairState pair_state = PairState::Unknown;
  // Server permissions; nothing while the pair is not yet known on the server.
  std::optional<bool> remote_can_rename;
  std::optional<bool> remote_can_delete;
  std::optional<bool> remote_can_update;
  std::optional<bool> remote_can_create_child;
  QString last_remote_modifier;
  QString last_sync_date; // UTC "YYYY-MM-DD HH:MM:SS[.ffffff]"
  int error_count = 0;
  QString last_sync_error_date;
  std::optional<QString> last_error;
  QString last_error_details;
  qint64 version = 0;
  qint64 processor = 0;  // id of the processor thread holding the pair, 0 when free
  QString last_transfer; // "upload" or "download"
  QString creation_date;
  QString duplicate_behavior = QStringLiteral("create");
  qint64 session = 0;
  std::optional<QString> doc_type;

  // "<DocPair[<id>] local_path=..., local_parent_path=..., remote_ref=..., local_state=...,
  // remote_state=..., pair_state=..., last_error=...>"
  QString to_text() const;

  // A folder is read-only without the create-child permission; a file without any of the
  // delete, rename and update permissions. A permission not yet known does not count.
  bool is_readonly() const;

  // Sets both states in memory only.
  void update_state(LocalState local, RemoteState remote);

  // The map the user interface shows ("export" is a keyword). `now` is the current time.
  QVariantMap export_(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;
};

using DocPairs = QList<DocPair>;

// One bound account, a row of the manager database's Engines table.
struct EngineDef {
  QString local_folder;
  QString engine = DEFAULT_SERVER_TYPE; // engine type
  QString uid;
  QString name;

  // From an Engines row: "local_folder", "engine", "uid", "name".
  static EngineDef from_row(const QVariantMap &row);

  // "<EngineDef name=..., local_folder=..., uid=..., type=...>"
  QString to_text() const;
};

// Settings given to account binding.
struct Binder {
  QString username;
  QString password; // empty when a token or OAuth2 is used
  QVariant token;   // null, a text token or an OAuth2 token map
  QString url;
  bool no_check = false;   // do not check the credentials
  bool no_fscheck = false; // do not check the local file system's capabilities
};

// What Direct Edit reads back from a downloaded file's attributes.
struct DirectEditDetails {
  QString uid; // document id
  Engine *engine = nullptr;
  QString digest_func; // digest algorithm name, possibly empty
  QString digest;      // possibly empty
  QString xpath;       // blob property path
  bool editing = false;
};

// The process-wide application state, shared by every thread.
class State {
public:
  static State &instance();

  bool about_to_quit() const { return about_to_quit_.load(); }
  void set_about_to_quit(bool value) { about_to_quit_.store(value); }

  // True when a crash marker file was found at start.
  bool has_crashed() const { return has_crashed_.load(); }
  void set_has_crashed(bool value) { has_crashed_.store(value); }

  // The previous run's crash trace.
  QString crash_details() const;
  void set_crash_details(const QString &details);

  // Back to the defaults.
  void reset();

private:
  State() = default;

  std::atomic<bool> about_to_quit_{false};
  std::atomic<bool> has_crashed_{false};
  mutable QMutex mutex_;
  QString crash_details_;
};

QDebug operator<<(QDebug debug, const DocPair &pair);
QDebug operator<<(QDebug debug, const EngineDef &engine);

} // namespace ovtessal
