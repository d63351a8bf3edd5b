// The application's message boxes and small dialogs. Every box is raised above other windows,
// answers Enter with its default button and Escape or closing with the harmless answer: no
// dismissal deletes, unbinds or recreates anything.
#pragma once

#include "ovtessal/dialog_host.h"
#include "ovtessal/notification.h"

#include <QMessageBox>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

namespace ovtessal {
class BaseUpdater;
class Manager;
} // namespace ovtessal

namespace ovtessal::gui {

// A message box whose Escape key and close button leave it without a clicked button.
class MessageBox : public QMessageBox {
  Q_OBJECT

public:
  explicit MessageBox(QWidget *parent = nullptr);
  // Raised, activated and run; the button clicked, nothing for Escape or closing.
  QAbstractButton *run();

protected:
  void keyPressEvent(QKeyEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
};

class Dialogs : public QObject, public DialogHost {
  Q_OBJECT

public:
  // `translate` defaults to the application's translation.
  explicit Dialogs(Manager &manager, Translate translate = {}, QObject *parent = nullptr);
  ~Dialogs() override;

  // A rich-text box titled "Orvane Tessal" (not run): the caller adds buttons and runs it.
  // `message` is rich text already made (rich_text of rich_text.h).
  MessageBox *question(const QString &header, const QString &message,
                       QMessageBox::Icon icon = QMessageBox::Question);

  bool confirm_cancel_transfer(const QString &engine_uid, qint64 transfer_id, const QString &name) override;
  bool confirm_cancel_session(const QString &engine_uid, qint64 session_id, const QString &destination,
                              int pending_files) override;
  void folder_duplicate_warning(const QStringList &duplicates, const QString &remote_path,
                                const QString &remote_url) override;
  bool accept_unofficial_ssl_cert(const QString &hostname) override;
  void display_info(const QString &title, const QString &key, const QVariantList &values = {}) override;
  void display_warning(const QString &title, const QString &key, const QVariantList &values = {},
                       const QString &details = QString()) override;
  QString confirm_deletion(const QString &path) override;
  void connect_engine(EngineInterface *engine) override;
  void show_metrics_preferences() override;
  std::optional<QString> select_account(const QList<AccountChoice> &accounts) override;
  std::optional<QPair<QString, QString>> ask_credentials() override;

  // The Direct Edit service's boxes: every signal the object has among those answered here is
  // connected.
  void connect_direct_edit(QObject *direct_edit);
  // The updater's boxes; a downgrade or a channel chosen goes back to the updater and the settings.
  void connect_updater(BaseUpdater *updater);

public Q_SLOTS:
  // Engine signals (the sending engine is the account).
  void root_deleted();
  void root_moved(const QString &new_path);
  void doc_deleted(const QString &path);
  void file_already_exists(const QString &old_path, const QString &new_path);
  void no_space_left();
  void restart_needed();
  // Direct Edit.
  void direct_edit_conflict(const QString &name, const QString &ref, const QString &digest);
  void direct_edit_error(const QString &key, const QVariantList &values, const QString &details = QString());
  // Updater.
  void server_incompatible(const QString &version, const QString &downgrade_version);
  void wrong_channel(const QString &version, const QString &version_channel,
                     const QString &downgrade_version);

Q_SIGNALS:
  // The user's answers to the updater's boxes (connect_updater passes them on).
  void installVersion(const QString &version);
  void useChannel(const QString &channel);

private:
  QString text(const QString &key, const QVariantList &values = {}) const;
  // The same for the logs.
  QString plain_text(const QString &key, const QVariantList &values) const;
  // Not tr: the meta-object's tr would take the calls with literal labels.
  QString label(const QString &key, const QStringList &values = {}) const { return translate_(key, values); }
  EngineInterface *sending_engine() const;
  void root_choice(EngineInterface *engine, bool moved, const QString &new_path);

  Manager &manager_;
  Translate translate_;
  QSet<QString> conflict_prompts_;
};

} // namespace ovtessal::gui
