// What the application asks of the user through message boxes and small dialogs. The interface
// implements it (ovtessal/gui/dialogs.*); the UI API and the application call it. Every call
// runs modally on the main thread and returns the user's answer; closing a box or pressing
// Escape always gives the harmless answer.
#pragma once

#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <optional>

namespace ovtessal {

class EngineInterface;

// A link the program builds itself (a local folder, its own page): shown as a link whatever its
// scheme, its target and text escaped. Outside texts are never links unless they are http or
// https URLs.
struct DialogLink {
  QString target;
  QString text;
  bool operator==(const DialogLink &other) const = default;
};

// One account offered by the account choice.
struct AccountChoice {
  QString engine_uid;
  QString label; // "{user full name} • {server URL}"
};

class DialogHost {
public:
  virtual ~DialogHost() = default;

  // True on "YES"; "NO" is the default. The caller cancels the upload or the session.
  virtual bool confirm_cancel_transfer(const QString &engine_uid, qint64 transfer_id,
                                       const QString &name) = 0;
  virtual bool confirm_cancel_session(const QString &engine_uid, qint64 session_id,
                                      const QString &destination, int pending_files) = 0;
  // The first four names, then "…" when there are more.
  virtual void folder_duplicate_warning(const QStringList &duplicates, const QString &remote_path,
                                        const QString &remote_url) = 0;
  // The untrusted-certificate dialog for `hostname` (port 443 unless "host:port"): true when
  // the user trusted it, and then the certificate's SHA-256 fingerprint is pinned for that
  // host. False without a dialog when the certificate cannot be read.
  virtual bool accept_unofficial_ssl_cert(const QString &hostname) = 0;
  // `values` are texts or DialogLink values, put into the translation of `key`.
  virtual void display_info(const QString &title, const QString &key, const QVariantList &values = {}) = 0;
  virtual void display_warning(const QString &title, const QString &key, const QVariantList &values = {},
                               const QString &details = QString()) = 0;
  // "delete_server", "unsync" or "rollback" for a local deletion of `path`.
  virtual QString confirm_deletion(const QString &path) = 0;

  // The boxes that answer an engine's signals (root deleted or moved, local deletion, name
  // collision, no space left).
  virtual void connect_engine(EngineInterface *engine) = 0;
  // The first-run choice about crash reports and analytics; writes "metrics.state".
  virtual void show_metrics_preferences() = 0;
  // The account chosen among several, or nothing when the user cancelled.
  virtual std::optional<QString> select_account(const QList<AccountChoice> &accounts) = 0;
  // The sign-in of development runs (option is_frozen off): user name and password, pre-filled
  // from OVTESSAL_TEST_USERNAME and OVTESSAL_TEST_PASSWORD; nothing when cancelled.
  virtual std::optional<QPair<QString, QString>> ask_credentials() = 0;
};

} // namespace ovtessal

Q_DECLARE_METATYPE(ovtessal::DialogLink)
