/*
 * Builds the notification values the program shows and the uids that decide which of them replace
 * one another. Each builder in the notifications namespace picks a base uid, a level, a set of
 * flags, its texts and in some cases an action, and hands them to make, which goes through
 * Notification::from_base; the update notification sets its whole uid itself. The texts are fixed
 * at that moment, so a later change of language does not reach a value already built. The shared
 * state is the replaceable clock behind the time suffix, guarded by a mutex.
 */
#include "ovtessal/notification.h"

#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/utils_text.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

namespace ovtessal {

namespace {

// Registered during static initialisation, so that queued signal connections can carry a
// Notification under this name.
const int notification_type = qRegisterMetaType<ovtessal::Notification>("ovtessal::Notification");

QMutex clock_mutex;
// Callers hold clock_mutex while they use the returned reference. An empty function means the
// system clock.
std::function<qint64()> &clock_function() {
  static std::function<qint64()> clock;
  return clock;
}

// Line breaks of outside names would split a log line in two.
QString quoted(const QString &text) {
  QString out = text;
  // Backslashes are doubled first: done later, this step would also double the ones the other
  // replacements add.
  out.replace('\\', "\\\\").replace('\'', "\\'").replace('\n', "\\n").replace('\r', "\\r");
  return "'" + out + "'";
}

} // namespace

// With base "LOCKED", engine "e1" and a clock at 1700000000, the uid is "LOCKED_e1_1700000000", or
// "LOCKED_e1" with the unique flag. An empty base leaves the uid empty, so is_valid() is false and
// the service refuses to send the notification.
Notification Notification::from_base(const QString &base_uid, const Fields &fields) {
  Notification n;
  n.fields_ = fields;
  if (base_uid.isEmpty())
    return n;
  n.uid_ = base_uid;
  if (!fields.engine_uid.isEmpty())
    n.uid_ += "_" + fields.engine_uid;
  if (!(fields.flags & FLAG_UNIQUE))
    n.uid_ += "_" + QString::number(now());
  return n;
}

Notification Notification::from_uid(const QString &uid, const Fields &fields) {
  Notification n;
  n.fields_ = fields;
  n.uid_ = uid;
  return n;
}

// The action, its arguments and the engine uid are left out: the service finds them again from the
// uid when the notification is triggered.
QJsonObject Notification::exported() const {
  return {{"level", fields_.level},
          {"uid", uid_},
          {"title", fields_.title},
          {"description", fields_.description},
          {"discardable", has(FLAG_DISCARDABLE)},
          {"discard", has(FLAG_DISCARD)},
          {"systray", has(FLAG_SYSTRAY)}};
}

QString Notification::to_string() const {
  // The four values go into a single arg() call, so a "%1" inside a title or uid is not taken for
  // a placeholder.
  return QString("Notification(level=%1 title=%2 uid=%3 unique=%4)")
      .arg(quoted(fields_.level), quoted(fields_.title), quoted(uid_), has(FLAG_UNIQUE) ? "true" : "false");
}

// Passing an empty function brings back the system clock.
void Notification::set_clock(std::function<qint64()> clock) {
  QMutexLocker locker(&clock_mutex);
  clock_function() = std::move(clock);
}

qint64 Notification::now() {
  QMutexLocker locker(&clock_mutex);
  // The clock function runs with the mutex held, so it must not call now() or set_clock() itself.
  if (clock_function())
    return clock_function()();
  return QDateTime::currentSecsSinceEpoch();
}

namespace notifications {

using utils::short_name;

namespace {

using F = Notification::Flag;
// Short names for the flag sets below; V | B | DT | RD, for instance, is 8 + 32 + 512 + 256 = 808.
constexpr int V = F::FLAG_VOLATILE;
constexpr int B = F::FLAG_BUBBLE;
constexpr int P = F::FLAG_PERSISTENT;
constexpr int A = F::FLAG_ACTIONABLE;
constexpr int DT = F::FLAG_DISCARD_ON_TRIGGER;
constexpr int RD = F::FLAG_REMOVE_ON_DISCARD;
constexpr int U = F::FLAG_UNIQUE;
constexpr int S = F::FLAG_SYSTRAY;

// The shared way into from_base for the builders below. An empty engine uid gives a notification
// of no account, whose uid has no account part; an action left out stays empty.
Notification make(const QString &base, const QString &engine_uid, const char *level, int flags,
                  const QString &title, const QString &description, const QString &action = QString(),
                  const QVariantList &args = {}) {
  Notification::Fields fields;
  fields.level = level;
  fields.flags = flags;
  fields.title = title;
  fields.description = description;
  fields.action = action;
  fields.action_args = args;
  fields.engine_uid = engine_uid;
  return Notification::from_base(base, fields);
}

// Tries the format with milliseconds, then the one without. "2024-03-05T14:07:09Z" is shown as
// "03/05/2024 14:07:09": the time is written in the zone it was given in, with no conversion to
// local time.
QString lock_time(const QString &created) {
  QDateTime date = QDateTime::fromString(created, Qt::ISODateWithMs);
  if (!date.isValid())
    date = QDateTime::fromString(created, Qt::ISODate);
  return date.isValid() ? date.toString("MM/dd/yyyy HH:mm:ss") : created;
}

// The local name comes first; the remote one serves a pair that has no local name. With neither,
// the name is empty and the texts are built with an empty value.
QString pair_name(const DocPair &pair) {
  if (!pair.local_name.isEmpty())
    return short_name(pair.local_name);
  if (!pair.remote_name.isEmpty())
    return short_name(pair.remote_name);
  return QString();
}

} // namespace

// The engine uid appears twice: as the account in the uid, and as the one argument that
// action_arity expects for this action.
Notification error(const Translate &tr, const QString &engine_uid, const DocPair &pair) {
  const QStringList values{pair_name(pair)};
  return make("ERROR", engine_uid, Notification::LEVEL_DANGER, V | B | P | A | DT | RD, tr("ERROR", values),
              tr("ERROR_ON_FILE", values), "show_conflicts_resolution", {engine_uid});
}

Notification conflict(const Translate &tr, const QString &engine_uid, const DocPair &pair) {
  const QStringList values{short_name(pair.local_name)};
  return make("CONFLICT_FILE", engine_uid, Notification::LEVEL_WARNING, V | B | P | A | DT | RD,
              tr("CONFLICT", values), tr("CONFLICT_ON_FILE", values), "show_conflicts_resolution",
              {engine_uid});
}

Notification readonly(const Translate &tr, const QString &engine_uid, const QString &name,
                      const QString &parent) {
  // The number of values follows the label: one name for a file, the name and its parent for a
  // read-only folder.
  QStringList values{short_name(name)};
  if (!parent.isEmpty())
    values.append(short_name(parent));
  return make("READONLY", engine_uid, Notification::LEVEL_WARNING, P | B, tr("READONLY", values),
              tr(parent.isEmpty() ? "READONLY_FILE" : "READONLY_FOLDER", values));
}

Notification delete_readonly(const Translate &tr, const QString &engine_uid, const QString &name) {
  const QStringList values{short_name(name)};
  return make("DELETE_READONLY", engine_uid, Notification::LEVEL_WARNING, P | B,
              tr("DELETE_READONLY", values), tr("DELETE_READONLY_DOCUMENT", values));
}

Notification locked(const Translate &tr, const QString &engine_uid, const QString &name, const QString &owner,
                    const QString &created) {
  const QStringList values{short_name(name), owner, lock_time(created)};
  return make("LOCKED", engine_uid, Notification::LEVEL_WARNING, V | B | DT | RD, tr("LOCKED", values),
              tr("LOCKED_FILE", values));
}

// Unique, so each account has one such notification, with the uid "INVALID_CREDENTIALS_{engine
// uid}". DefaultNotificationService::handle_online() rebuilds that exact text to withdraw it, so
// the base and the unique flag must change together with it.
Notification invalid_credentials(const Translate &tr, const QString &engine_uid) {
  return make("INVALID_CREDENTIALS", engine_uid, Notification::LEVEL_DANGER, U | V | B | A | S,
              tr("AUTH_EXPIRED", {}), tr("AUTH_UPDATE_ACTION", {}), "web_update_token", {engine_uid});
}

// Carries no account, so two documents locked within the same second share the uid
// "LOCK_{seconds}" and the later message takes the place of the earlier one.
Notification lock(const Translate &tr, const QString &name, bool locked) {
  return make(
      locked ? "LOCK" : "UNLOCK", QString(), Notification::LEVEL_INFO, V | B | DT | RD, tr("AUTOLOCK", {}),
      tr(locked ? "LOCK_NOTIFICATION_DESCRIPTION" : "UNLOCK_NOTIFICATION_DESCRIPTION", {short_name(name)}));
}

// The action selects the title's label, and the description's label is derived from it: "lock"
// gives "DIRECT_EDIT_LOCK_ERROR" and "DIRECT_EDIT_LOCK_ERROR_DESCRIPTION". Both must exist among
// the translations.
Notification direct_edit_lock_error(const Translate &tr, const QString &action, const QString &name) {
  QString title;
  if (action == "lock")
    title = "DIRECT_EDIT_LOCK_ERROR";
  else if (action == "unlock")
    title = "DIRECT_EDIT_UNLOCK_ERROR";
  else
    throw ValueError(QString("Invalid action: %1 not in (lock, unlock)").arg(action));
  const QStringList values{short_name(name)};
  return make("ERROR", QString(), Notification::LEVEL_DANGER, V | B | DT | RD, tr(title, values),
              tr(title + "_DESCRIPTION", values));
}

Notification direct_edit_readonly(const Translate &tr, const QString &name) {
  const QStringList values{short_name(name)};
  return make("DIRECT_EDIT_READONLY", QString(), Notification::LEVEL_WARNING, P | B, tr("READONLY", values),
              tr("DIRECT_EDIT_READONLY_FILE", values));
}

Notification direct_edit_forbidden(const Translate &tr, const QString &doc_id, const QString &user_id,
                                   const QString &hostname) {
  return make("DIRECT_EDIT_FORBIDDEN", QString(), Notification::LEVEL_WARNING, P | B,
              tr("DIRECT_EDIT_FORBIDDEN_TITLE", {}),
              tr("DIRECT_EDIT_FORBIDDEN_MSG", {doc_id, user_id, hostname}));
}

Notification direct_edit_starting(const Translate &tr, const QString &hostname, const QString &name) {
  // The base uid keeps the spelling stored rows already carry.
  return make("DIRECT_EDIT_SARTING", QString(), Notification::LEVEL_INFO, P | B,
              tr("DIRECT_EDIT_STARTING_TITLE", {hostname}),
              tr("DIRECT_EDIT_STARTING_MSG", {short_name(name)}));
}

Notification direct_edit_locked(const Translate &tr, const QString &name, const QString &owner,
                                const QString &created) {
  const QStringList values{short_name(name), owner, lock_time(created)};
  return make("DIRECT_EDIT_LOCKED", QString(), Notification::LEVEL_WARNING, V | B | DT | RD,
              tr("LOCKED", values), tr("DIRECT_EDIT_LOCKED_FILE", values));
}

Notification direct_edit_updated(const Translate &tr, const QString &name) {
  const QStringList values{short_name(name)};
  return make("DIRECT_EDIT_UPDATED", QString(), Notification::LEVEL_INFO, V | B | DT | RD,
              tr("UPDATED", values), tr("DIRECT_EDIT_UPDATED_FILE", values));
}

// Shows the last component of the path alone: "/home/docs/a.txt" is reported as "a.txt".
Notification direct_transfer_error(const Translate &tr, const QString &path) {
  return make("DIRECT_TRANSFER_ERROR", QString(), Notification::LEVEL_DANGER, V | B, "Direct Transfer",
              tr("DIRECT_TRANSFER_ERROR", {QFileInfo(path).fileName()}));
}

// The engine uid is passed as an action argument and not as the account, so a request for one
// engine's notifications returns this one only with the generic ones included.
Notification direct_transfer_session_finished(const Translate &tr, const QString &engine_uid,
                                              const QString &remote_ref, const QString &remote_path) {
  return make("DIRECT_TRANSFER_SESSION_END", QString(), Notification::LEVEL_INFO, P | B | A | DT | RD,
              "Direct Transfer", tr("DIRECT_TRANSFER_SESSION_END", {remote_path}), "open_remote_document",
              {engine_uid, remote_ref, remote_path});
}

Notification error_opened_file(const Translate &tr, const QString &path, bool folder) {
  return make(
      "WINDOWS_ERROR", QString(), Notification::LEVEL_DANGER, U | V | B, tr("WINDOWS_ERROR_TITLE", {}),
      tr(folder ? "WINDOWS_ERROR_OPENED_FOLDER" : "WINDOWS_ERROR_OPENED_FILE", {short_name(path), APP_NAME}));
}

// Unique and persistent: a further long path updates the same stored row and replaces the message
// shown.
Notification long_path_error(const Translate &tr, const QString &path) {
  return make("LONG_PATH_ERROR", QString(), Notification::LEVEL_DANGER, U | P | B,
              tr("LONG_PATH_ERROR_TITLE", {}), tr("LONG_PATH_ERROR_MSG", {short_name(path)}));
}

// The fixed uid makes a newer announcement replace the previous one. The level stays at its
// default, "info", and without the persistent flag the service writes no row.
Notification update(const Translate &tr, const QString &version, bool downgrade) {
  Notification::Fields fields;
  fields.flags = B | U;
  fields.title = tr("NOTIF_UPDATE_TITLE", {version});
  fields.description = tr(downgrade ? "AUTOUPDATE_DOWNGRADE" : "AUTOUPDATE_UPGRADE", {version});
  return Notification::from_uid("AutoUpdate", fields);
}

// These numbers must match the argument lists given by the builders above: trigger_notification()
// runs an action only when the sizes are equal.
int action_arity(const QString &action) {
  if (action == "show_conflicts_resolution" || action == "web_update_token")
    return 1;
  if (action == "open_remote_document")
    return 3;
  return -1;
}

} // namespace notifications

} // namespace ovtessal
