#include "ovtessal/core/objects.h"

#include "ovtessal/core/objects_row.h"

#include <QLocale>
#include <QMutexLocker>

namespace ovtessal {

namespace {

// Paths are stored with a leading "/"; the pair reads them relative to the local root.
QString relative_path(const QString &stored) {
  int start = 0;
  while (start < stored.size() && stored.at(start) == QLatin1Char('/')) {
    ++start;
  }
  return stored.mid(start);
}

// A stored UTC time "YYYY-MM-DD HH:MM:SS", anything from the first "." ignored.
std::optional<QDateTime> utc_from_stored(const QString &text) {
  if (text.isEmpty()) {
    return std::nullopt;
  }
  const QString seconds = text.section(QLatin1Char('.'), 0, 0);
  QDateTime date = QDateTime::fromString(seconds, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  if (!date.isValid()) {
    return std::nullopt;
  }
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

DocPair DocPair::from_row(const QVariantMap &r) {
  DocPair pair;
  pair.id = row::integer(r, QStringLiteral("id"));
  pair.last_local_updated = row::text(r, QStringLiteral("last_local_updated"));
  pair.last_remote_updated = row::text(r, QStringLiteral("last_remote_updated"));
  pair.local_digest = row::optional_text(r, QStringLiteral("local_digest"));
  pair.remote_digest = row::text(r, QStringLiteral("remote_digest"));
  pair.remote_ref = row::text(r, QStringLiteral("remote_ref"), QLatin1String(""));
  pair.remote_parent_ref = row::text(r, QStringLiteral("remote_parent_ref"));
  pair.remote_parent_path = row::text(r, QStringLiteral("remote_parent_path"));
  pair.local_name = row::text(r, QStringLiteral("local_name"));
  pair.remote_name = row::text(r, QStringLiteral("remote_name"));
  pair.size = row::integer(r, QStringLiteral("size"));
  pair.folderish = row::boolean(r, QStringLiteral("folderish"));
  pair.local_state = row::text(r, QStringLiteral("local_state"), pair.local_state);
  pair.remote_state = row::text(r, QStringLiteral("remote_state"), pair.remote_state);
  pair.pair_state = row::text(r, QStringLiteral("pair_state"), pair.pair_state);
  pair.remote_can_rename = row::optional_boolean(r, QStringLiteral("remote_can_rename"));
  pair.remote_can_delete = row::optional_boolean(r, QStringLiteral("remote_can_delete"));
  pair.remote_can_update = row::optional_boolean(r, QStringLiteral("remote_can_update"));
  pair.remote_can_create_child = row::optional_boolean(r, QStringLiteral("remote_can_create_child"));
  pair.last_remote_modifier = row::text(r, QStringLiteral("last_remote_modifier"));
  pair.last_sync_date = row::text(r, QStringLiteral("last_sync_date"));
  pair.error_count = static_cast<int>(row::integer(r, QStringLiteral("error_count")));
  pair.last_sync_error_date = row::text(r, QStringLiteral("last_sync_error_date"));
  pair.last_error = row::optional_text(r, QStringLiteral("last_error"));
  pair.last_error_details = row::text(r, QStringLiteral("last_error_details"));
  pair.version = row::integer(r, QStringLiteral("version"));
  pair.processor = row::integer(r, QStringLiteral("processor"));
  pair.last_transfer = row::text(r, QStringLiteral("last_transfer"));
  pair.creation_date = row::text(r, QStringLiteral("creation_date"));
  pair.duplicate_behavior = row::text(r, QStringLiteral("duplicate_behavior"), pair.duplicate_behavior);
  pair.session = row::integer(r, QStringLiteral("session"));
  pair.doc_type = row::optional_text(r, QStringLiteral("doc_type"));

  // Direct Transfer items hold absolute paths: dropping their "/" would make them relative.
  const bool absolute = pair.local_state == QStringLiteral("direct");
  const QString local_path = row::text(r, QStringLiteral("local_path"));
  const QString local_parent_path = row::text(r, QStringLiteral("local_parent_path"));
  pair.local_path = absolute ? local_path : relative_path(local_path);
  pair.local_parent_path = absolute ? local_parent_path : relative_path(local_parent_path);
  return pair;
}

QString DocPair::to_text() const {
  return QStringLiteral("<DocPair[%1] local_path=%2, local_parent_path=%3, remote_ref=%4, local_state=%5, "
                        "remote_state=%6, pair_state=%7, last_error=%8>")
      .arg(QString::number(id), local_path, local_parent_path, remote_ref, local_state, remote_state,
           pair_state, or_null(last_error));
}

bool DocPair::is_readonly() const {
  const auto refused = [](const std::optional<bool> &permission) {
    return permission.has_value() && !*permission;
  };
  if (folderish) {
    return refused(remote_can_create_child);
  }
  return refused(remote_can_delete) || refused(remote_can_rename) || refused(remote_can_update);
}

void DocPair::update_state(const QString &local, const QString &remote) {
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
    last_sync = synced->secsTo(now);
    last_sync_text = QLocale().toString(synced->toLocalTime(), QLocale::ShortFormat);
  }

  QVariantMap map;
  map.insert(QStringLiteral("state"), pair_state);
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
  map.insert(QStringLiteral("last_transfer"), last_transfer.isEmpty() ? direction : last_transfer);
  map.insert(QStringLiteral("last_sync"), last_sync);
  return map;
}

QDebug operator<<(QDebug debug, const DocPair &pair) {
  QDebugStateSaver saver(debug);
  debug.noquote().nospace() << pair.to_text();
  return debug;
}

// --- EngineDef ----------------------------------------------------------------------------------

EngineDef EngineDef::from_row(const QVariantMap &r) {
  EngineDef def;
  def.local_folder = row::text(r, QStringLiteral("local_folder"));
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
  set_crash_details(QString());
}

} // namespace ovtessal
