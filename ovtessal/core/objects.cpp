/*
 * Turns the shared records into text and maps for logs and the user interface, and holds the
 * process-wide state. Exporting a pair parses its stored sync date, measures it against the time
 * the caller gives and gathers the result with the pair's fields in one map. Account definitions
 * are read from database rows. The state is a single object with two atomic flags and a text
 * guarded by a mutex, so threads can use it concurrently.
 */
#include "ovtessal/core/objects.h"

#include "ovtessal/core/objects_row.h"

#include <QLocale>
#include <QMutexLocker>

namespace ovtessal {

namespace {

// A stored UTC time "YYYY-MM-DD HH:MM:SS", anything from the first "." ignored.
std::optional<QDateTime> utc_from_stored(const QString &text) {
  if (text.isEmpty()) {
    return std::nullopt;
  }
  // The format below has no place for a fraction and would reject one, so "10:00:00.123456" is cut
  // to "10:00:00" first.
  const QString seconds = text.section(QLatin1Char('.'), 0, 0);
  QDateTime date = QDateTime::fromString(seconds, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  if (!date.isValid()) {
    return std::nullopt;
  }
  // Parsing gives a local time. This relabels the same clock reading as UTC without converting it,
  // so 10:00:00 stays 10:00:00.
  date.setTimeSpec(Qt::UTC);
  return date;
}

QString or_null(const std::optional<QString> &text) {
  return text ? *text : QStringLiteral("null");
}

QVariant as_variant(const std::optional<QString> &text) {
  return text ? QVariant(*text) : QVariant();
}

} // namespace

// --- DocPair ------------------------------------------------------------------------------------

QString DocPair::to_text() const {
  // One call with all the texts replaces the markers in a single pass, so a "%1" inside a path is
  // left alone. Chained calls would substitute into it.
  return QStringLiteral("<DocPair[%1] local_path=%2, local_parent_path=%3, remote_ref=%4, local_state=%5, "
                        "remote_state=%6, pair_state=%7, last_error=%8>")
      .arg(QString::number(id), local_path, local_parent_path, remote_ref, ovtessal::to_text(local_state),
           ovtessal::to_text(remote_state), ovtessal::to_text(pair_state), or_null(last_error));
}

bool DocPair::is_readonly() const {
  // Only an explicit false counts as refused. For a file, one refusal among the three is enough.
  const auto refused = [](const std::optional<bool> &permission) {
    return permission.has_value() && !*permission;
  };
  if (folderish) {
    return refused(remote_can_create_child);
  }
  return refused(remote_can_delete) || refused(remote_can_rename) || refused(remote_can_update);
}

void DocPair::update_state(LocalState local, RemoteState remote) {
  local_state = local;
  remote_state = remote;
}

QVariantMap DocPair::export_(const QDateTime &now) const {
  // Texts compared as stored, to the second (the local time may carry milliseconds, the remote one
  // does not); null reads as empty.
  const QString direction = last_local_updated.left(19) > last_remote_updated.left(19)
                                ? QStringLiteral("download")
                                : QStringLiteral("upload");

  const std::optional<QDateTime> synced = utc_from_stored(last_sync_date);
  qint64 last_sync = now.toSecsSinceEpoch();
  QString last_sync_text = QLatin1String("");
  if (synced) {
    // Elapsed seconds: a sync at 10:00:00 seen at 10:01:30 gives 90. Without a readable sync date
    // the value stays the current time in seconds since the epoch, and the text stays empty.
    last_sync = synced->secsTo(now);
    last_sync_text = QLocale().toString(synced->toLocalTime(), QLocale::ShortFormat);
  }

  QVariantMap map;
  map.insert(QStringLiteral("state"), QString(ovtessal::to_text(pair_state)));
  map.insert(QStringLiteral("last_sync_date"), last_sync_text);
  map.insert(QStringLiteral("last_sync_direction"), direction);
  map.insert(QStringLiteral("name"), local_name.isEmpty() ? remote_name : local_name);
  map.insert(QStringLiteral("remote_name"), remote_name);
  map.insert(QStringLiteral("last_error"), as_variant(last_error));
  map.insert(QStringLiteral("local_path"), local_path);
  map.insert(QStringLiteral("local_parent_path"), local_parent_path);
  map.insert(QStringLiteral("remote_ref"), remote_ref);
  map.insert(QStringLiteral("doc_type"), as_variant(doc_type));
  map.insert(QStringLiteral("folderish"), folderish);
  map.insert(QStringLiteral("id"), id);
  map.insert(QStringLiteral("size"), size);
  // A recorded transfer takes precedence; the direction derived from the two dates is only the
  // fallback.
  map.insert(QStringLiteral("last_transfer"), last_transfer.isEmpty() ? direction : last_transfer);
  map.insert(QStringLiteral("last_sync"), last_sync);
  return map;
}

QDebug operator<<(QDebug debug, const DocPair &pair) {
  // Restores the caller's quoting and spacing settings when the operator returns.
  QDebugStateSaver saver(debug);
  debug.noquote().nospace() << pair.to_text();
  return debug;
}

// --- EngineDef ----------------------------------------------------------------------------------

EngineDef EngineDef::from_row(const QVariantMap &r) {
  EngineDef def;
  def.local_folder = row::text(r, QStringLiteral("local_folder"));
  // Passing the current value as the fallback keeps the default engine type when the row has none.
  def.engine = row::text(r, QStringLiteral("engine"), def.engine);
  def.uid = row::text(r, QStringLiteral("uid"));
  def.name = row::text(r, QStringLiteral("name"));
  return def;
}

QString EngineDef::to_text() const {
  return QStringLiteral("<EngineDef name=%1, local_folder=%2, uid=%3, type=%4>")
      .arg(name, local_folder, uid, engine);
}

QDebug operator<<(QDebug debug, const EngineDef &engine) {
  QDebugStateSaver saver(debug);
  debug.noquote().nospace() << engine.to_text();
  return debug;
}

// --- State --------------------------------------------------------------------------------------

State &State::instance() {
  // Built on first use; the language guarantees that concurrent first calls construct it once.
  static State state;
  return state;
}

QString State::crash_details() const {
  QMutexLocker locker(&mutex_);
  return crash_details_;
}

void State::set_crash_details(const QString &details) {
  QMutexLocker locker(&mutex_);
  crash_details_ = details;
}

void State::reset() {
  about_to_quit_.store(false);
  has_crashed_.store(false);
  // The setter takes the mutex itself, so holding it here would deadlock, as QMutex is not
  // recursive by default. The three resets are separate steps, and another thread can see some
  // done and others not.
  set_crash_details(QString());
}

} // namespace ovtessal
