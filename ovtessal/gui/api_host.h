// What the UI API needs of the application that shows the windows: opening and hiding them,
// the list refreshes it owns, the browser, the translations and the dialogs. The Application
// implements it; the API's tests put a recording host in its place.
#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

namespace ovtessal {

Q_DECLARE_LOGGING_CATEGORY(lcApiHost)

class ApiHost {
public:
  virtual ~ApiHost() = default;

  // Windows. Sections: "Features", "Accounts", "Sync", "Advanced", "About".
  virtual void show_settings(const QString &section) = 0;
  virtual void hide_systray() = 0;
  // Refreshes the three issue models of the engine and shows the conflicts window.
  virtual void show_conflicts_resolution(const QString &engine_uid) = 0;
  // Refreshes the Direct Transfer items and the active and completed sessions of the engine,
  // then shows the Direct Transfer window.
  virtual void show_direct_transfer_window(const QString &engine_uid) = 0;
  // The next document-filter dialog also closes the settings window when it goes.
  virtual void set_close_settings_too() = 0;
  // Recomputes the tray icon's state.
  virtual void change_systray_icon() = 0;

  // Opens the document-filter dialog of the engine; false when there is no such dialog (the
  // API then starts the engine as the dialog's OK would).
  virtual bool show_filters(const QString &engine_uid) {
    qCInfo(lcApiHost).noquote() << "No document-filter dialog for" << engine_uid;
    return false;
  }
  // Opens the Direct Transfer dialog for the engine and a local path (empty from the tray
  // window); false when there is no such dialog.
  virtual bool show_server_folders(const QString &engine_uid, const QString &local_path) {
    qCInfo(lcApiHost).noquote() << "No Direct Transfer dialog for" << engine_uid << local_path;
    return false;
  }

  // Opens an http or https URL in the user's browser (the API checks the scheme first); in
  // runs from sources the host may ask for the credentials itself instead.
  virtual void open_in_browser(const QString &url) = 0;
  virtual void open_help() = 0;
  // Marks the application as quitting and ends the event loop.
  virtual void exit_app() = 0;

  // The translation of a key with its positional values.
  virtual QString translate(const QString &key, const QStringList &values = {}) const = 0;

  // Dialogs. Until the application's dialogs exist, the harmless answer, logged.
  // A question box: true when the user took the accepting button.
  virtual bool question(const QString &header, const QString &text, const QString &accept_label,
                        const QString &reject_label) {
    qCWarning(lcApiHost).noquote() << "No question dialog: answered no to" << header << "/" << text << "("
                                   << accept_label << "/" << reject_label << ")";
    return false;
  }
  // The server at `hostname` shows a certificate that does not verify: whether the user trusts
  // it (the application then pins it for that host). Never a global switch-off of verification.
  virtual bool accept_unofficial_ssl_cert(const QString &hostname) {
    qCWarning(lcApiHost).noquote() << "No certificate dialog: the certificate of" << hostname
                                   << "is not trusted";
    return false;
  }
};

} // namespace ovtessal
