// A short message about an event the user should know of, and the notifications the program
// sends. A notification is a value: the service keeps copies, the interface receives copies.
#pragma once

#include "ovtessal/core/objects.h"

#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>

namespace ovtessal {

class Notification {
public:
  enum Flag : int {
    FLAG_DISCARD = 1,
    FLAG_UNIQUE = 2,
    FLAG_DISCARDABLE = 4,
    FLAG_VOLATILE = 8,
    FLAG_PERSISTENT = 16,
    FLAG_BUBBLE = 32,
    FLAG_SYSTRAY = 64,
    FLAG_ACTIONABLE = 128,
    FLAG_REMOVE_ON_DISCARD = 256,
    FLAG_DISCARD_ON_TRIGGER = 512,
  };
  static constexpr int KNOWN_FLAGS = 1023;

  static constexpr const char *LEVEL_INFO = "info";
  static constexpr const char *LEVEL_WARNING = "warning";
  static constexpr const char *LEVEL_DANGER = "danger";

  struct Fields {
    QString level = LEVEL_INFO;
    int flags = 0;
    QString title;
    QString description;
    QString action;
    QVariantList action_args;
    QString engine_uid; // empty: a notification of no account
  };

  Notification() = default;
  // From a base uid: the base, "_{engine uid}" for an account's notification and, unless the
  // unique flag is set, "_{seconds since the epoch}" so that notifications of one second merge.
  static Notification from_base(const QString &base_uid, const Fields &fields);
  // From a full uid, used unchanged (reloaded notifications, the update notification).
  static Notification from_uid(const QString &uid, const Fields &fields);

  QString uid() const { return uid_; }
  QString level() const { return fields_.level; }
  int flags() const { return fields_.flags; }
  QString title() const { return fields_.title; }
  QString description() const { return fields_.description; }
  QString action() const { return fields_.action; }
  QVariantList action_args() const { return fields_.action_args; }
  QString engine_uid() const { return fields_.engine_uid; }
  bool has(Flag flag) const { return (fields_.flags & flag) != 0; }
  bool is_valid() const { return !uid_.isEmpty(); }

  // What the interface receives: level, uid, title, description, discardable, discard, systray.
  QJsonObject exported() const;
  // The form used in logs.
  QString to_string() const;

  // The clock of the time suffix, in seconds since the epoch; tests set their own.
  static void set_clock(std::function<qint64()> clock);
  static qint64 now();

private:
  QString uid_;
  Fields fields_;
};

// The kinds of notification the program sends. Texts are translated when the notification is
// built; `translate` is the application's translation (label, values) → text.
using Translate = std::function<QString(const QString &label, const QStringList &values)>;

namespace notifications {

Notification error(const Translate &tr, const QString &engine_uid, const DocPair &pair);
Notification conflict(const Translate &tr, const QString &engine_uid, const DocPair &pair);
// `parent` empty: a read-only file, else a file in a read-only folder.
Notification readonly(const Translate &tr, const QString &engine_uid, const QString &name,
                      const QString &parent = QString());
Notification delete_readonly(const Translate &tr, const QString &engine_uid, const QString &name);
// `created` is the lock's creation time as the server gave it (ISO 8601), shown as
// "%m/%d/%Y %H:%M:%S"; a text that is no date is shown as it is.
Notification locked(const Translate &tr, const QString &engine_uid, const QString &name, const QString &owner,
                    const QString &created);
Notification invalid_credentials(const Translate &tr, const QString &engine_uid);
Notification lock(const Translate &tr, const QString &name, bool locked);
// Raises ValueError for an action other than "lock" and "unlock".
Notification direct_edit_lock_error(const Translate &tr, const QString &action, const QString &name);
Notification direct_edit_readonly(const Translate &tr, const QString &name);
Notification direct_edit_forbidden(const Translate &tr, const QString &doc_id, const QString &user_id,
                                   const QString &hostname);
Notification direct_edit_starting(const Translate &tr, const QString &hostname, const QString &name);
Notification direct_edit_locked(const Translate &tr, const QString &name, const QString &owner,
                                const QString &created);
Notification direct_edit_updated(const Translate &tr, const QString &name);
Notification direct_transfer_error(const Translate &tr, const QString &path);
Notification direct_transfer_session_finished(const Translate &tr, const QString &engine_uid,
                                              const QString &remote_ref, const QString &remote_path);
Notification error_opened_file(const Translate &tr, const QString &path, bool folder);
Notification long_path_error(const Translate &tr, const QString &path);
// `downgrade`: the available version is older than the running one (incompatible server).
Notification update(const Translate &tr, const QString &version, bool downgrade);

// The interface actions a notification may name, with the number of arguments each takes.
int action_arity(const QString &action); // -1 for an action no notification names

} // namespace notifications

} // namespace ovtessal

Q_DECLARE_METATYPE(ovtessal::Notification)
