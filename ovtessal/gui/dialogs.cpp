/*
 * Shows the modal boxes through which the user decides about synchronization, Direct Edit,
 * updates, certificates, accounts and metrics, and carries out or passes on the answer. Signals of
 * engines, Direct Edit and the updater arrive through the connect methods; the slots build a box,
 * wait in a nested event loop, then call back the sender, the Manager or the updater. Because
 * other events run while a box is open, slots that use their sender afterwards take it first and
 * check that it still exists. A box dismissed without a button yields null, which callers handle
 * apart from their buttons.
 */
#include "ovtessal/gui/dialogs.h"

#include "ovtessal/certificate_pins.h"
#include "ovtessal/core/certificates.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_paths.h"
#include "ovtessal/core/utils_text.h"
#include "ovtessal/gui/rich_text.h"
#include "ovtessal/manager.h"
#include "ovtessal/translator.h"
#include "ovtessal/updater/base_updater.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QSpacerItem>
#include <QSslCertificate>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace ovtessal::gui {

namespace {

Q_LOGGING_CATEGORY(lc, "ovtessal.gui.dialogs")

QString untranslated(const QString &label, const QStringList &values) {
  // Without a Translator the key itself is shown, followed by the values: "KEY" with "a" and "b"
  // gives "KEY a b". Dialogs can thus appear before any language is loaded.
  return Translator::instance() ? Translator::get(label, values)
                                : (values.isEmpty() ? label : label + " " + values.join(" "));
}

// Gives a null icon when the file is not found, in which case Qt falls back to the icon of the
// application.
QIcon app_icon() {
  const QString path = utils::find_icon("app_icon.svg");
  return path.isEmpty() || !QFileInfo::exists(path) ? QIcon() : QIcon(path);
}

// Dialogs are raised above other windows and take the focus when shown.
void raise_when_shown(QDialog &dialog) {
  // Set while the dialog is still hidden, since changing a window flag on a visible widget hides
  // it.
  dialog.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  dialog.setWindowIcon(app_icon());
}

// Modality and flags are set before show(), as they do not take effect properly on a visible
// window. The dialog is shown ahead of exec() so that raise() and activateWindow() have a window
// to act on. Other events are handled until exec() returns, so callers must expect the state
// around them to have changed.
int run_raised(QDialog &dialog) {
  dialog.setWindowModality(Qt::ApplicationModal);
  dialog.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  dialog.show();
  dialog.raise();
  dialog.activateWindow();
  return dialog.exec();
}

// Looks up signal and slot by name at run time, so a sender whose class lacks the signal is
// skipped with false instead of failing to compile. A missing slot is a programming error and
// stops debug builds. Because of UniqueConnection, connecting the same pair twice does not run the
// slot twice; the second call returns false.
bool connect_named(QObject *sender, const char *signal, QObject *receiver, const char *slot) {
  const QMetaObject *from = sender->metaObject();
  const int signal_index = from->indexOfSignal(QMetaObject::normalizedSignature(signal).constData());
  if (signal_index < 0)
    return false;
  const QMetaObject *to = receiver->metaObject();
  const int slot_index = to->indexOfSlot(QMetaObject::normalizedSignature(slot).constData());
  Q_ASSERT(slot_index >= 0);
  return QObject::connect(sender, from->method(signal_index), receiver, to->method(slot_index),
                          Qt::UniqueConnection);
}

// The SHA-256 fingerprint of a PEM certificate as upper-case hexadecimal pairs.
QString fingerprint_of(const QString &pem) {
  // Only the first certificate of the PEM text counts. Text that holds none gives an empty string,
  // which accept_unofficial_ssl_cert takes as a refusal.
  const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem.toUtf8(), QSsl::Pem);
  if (certificates.isEmpty())
    return QString();
  const QByteArray digest = certificates.first().digest(QCryptographicHash::Sha256).toHex().toUpper();
  QStringList pairs;
  // A SHA-256 digest has 32 bytes, so 64 digits are cut into 32 pairs; the bytes 0a and ff become
  // "0A:FF".
  for (int i = 0; i < digest.size(); i += 2)
    pairs << QString::fromLatin1(digest.mid(i, 2));
  return pairs.join(':');
}

} // namespace

// MessageBox

MessageBox::MessageBox(QWidget *parent) : QMessageBox(parent) {
  // The text is parsed as HTML whatever it looks like, so names and other plain values must be
  // escaped before they reach setText().
  setTextFormat(Qt::RichText);
  setWindowTitle(APP_NAME);
  setWindowIcon(app_icon());
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // Outside links open in the browser; the text itself never runs anything.
  setTextInteractionFlags(Qt::TextBrowserInteraction);
}

// Returns null when the box was dismissed with Escape or closed by its window button. Callers
// compare the result with their own button pointers, and a button that was not added is null too,
// so they must rule out null before such a comparison.
QAbstractButton *MessageBox::run() {
  setWindowModality(Qt::ApplicationModal);
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  show();
  raise();
  activateWindow();
  exec();
  return clickedButton();
}

// QMessageBox would answer Escape by clicking the button it picked as the escape button, such as
// the only one with RejectRole. In root_choice that is the disconnect button, and Escape would
// unbind the account. Rejecting directly leaves no button clicked.
void MessageBox::keyPressEvent(QKeyEvent *event) {
  if (event->matches(QKeySequence::Cancel)) {
    reject();
    return;
  }
  QMessageBox::keyPressEvent(event);
}

void MessageBox::closeEvent(QCloseEvent *event) {
  // QMessageBox would refuse to close without an escape button, or click the one it found.
  QDialog::closeEvent(event);
}

// Dialogs

Dialogs::Dialogs(Manager &manager, Translate translate, QObject *parent)
    : QObject(parent), manager_(manager),
      translate_(translate ? std::move(translate) : Translate(untranslated)) {}

Dialogs::~Dialogs() = default;

// Makes the markup for the message boxes; plain_text is its counterpart for the log.
QString Dialogs::text(const QString &key, const QVariantList &values) const {
  return rich_text(translate_, key, values);
}

// A DialogLink is replaced by its target, since a QVariant holding a custom type has no text of
// its own unless a converter was registered.
QString Dialogs::plain_text(const QString &key, const QVariantList &values) const {
  QStringList texts;
  for (const QVariant &value : values)
    texts << (value.userType() == qMetaTypeId<DialogLink>() ? value.value<DialogLink>().target
                                                            : value.toString());
  return translate_(key, texts);
}

MessageBox *Dialogs::question(const QString &header, const QString &message, QMessageBox::Icon icon) {
  qCDebug(lc).noquote() << "Question:" << message;
  // The caller owns the box and holds it in a unique_ptr. Deletion on close is switched off
  // because the button pointers are still compared after the box has closed, and the unique_ptr
  // would delete it a second time.
  auto *box = new MessageBox();
  box->setAttribute(Qt::WA_DeleteOnClose, false);
  box->setIcon(icon);
  // Both values are filled in with a single arg() call, so a "%2" inside the header is not
  // replaced by the message, as it would be with two chained calls. Neither is escaped here: they
  // must already be valid rich text.
  box->setText(QString("<h3>%1</h3><p>%2</p>").arg(header, message));
  return box;
}

// Only asks; the engine and transfer ids are not used, and cancelling is left to the caller. "No"
// is the default button, and a dismissed box also gives false, because null differs from the yes
// button.
bool Dialogs::confirm_cancel_transfer(const QString &, qint64, const QString &name) {
  std::unique_ptr<MessageBox> box(
      question(label("DIRECT_TRANSFER_CANCEL_HEADER"), text("DIRECT_TRANSFER_CANCEL", {name})));
  QPushButton *yes = box->addButton(label("YES"), QMessageBox::AcceptRole);
  QPushButton *no = box->addButton(label("NO"), QMessageBox::RejectRole);
  box->setDefaultButton(no);
  return box->run() == yes;
}

// Works like confirm_cancel_transfer; the number of pending files serves only the message.
bool Dialogs::confirm_cancel_session(const QString &, qint64, const QString &destination, int pending_files) {
  std::unique_ptr<MessageBox> box(question(
      label("SESSION_CANCEL_HEADER"), text("SESSION_CANCEL", {destination, QString::number(pending_files)})));
  QPushButton *yes = box->addButton(label("YES"), QMessageBox::AcceptRole);
  QPushButton *no = box->addButton(label("NO"), QMessageBox::RejectRole);
  box->setDefaultButton(no);
  return box->run() == yes;
}

void Dialogs::folder_duplicate_warning(const QStringList &duplicates, const QString &remote_path,
                                       const QString &remote_url) {
  MessageBox box;
  box.setIcon(QMessageBox::Warning);
  box.setWindowTitle(label("FOLDER_DUPLICATES_DETECTED"));
  // The list is rich text we made of escaped names: it goes in as it is.
  box.setText(label("FOLDER_DUPLICATES_MSG",
                    {rich_value(remote_url), rich_value(remote_path), duplicates_list(duplicates)}));
  box.addButton(QMessageBox::Ok);
  box.setDefaultButton(QMessageBox::Ok);
  // QMessageBox computes its own size from its layout, so resize() would have no lasting effect.
  // An empty item 600 pixels wide, in a new last row across all columns, widens the box instead.
  // The grid takes ownership of it.
  if (auto *grid = qobject_cast<QGridLayout *>(box.layout()))
    grid->addItem(new QSpacerItem(600, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0,
                  1, grid->columnCount());
  box.run();
}

// Fetches the certificate of the host, shows its details and stores its fingerprint if the user
// agrees. An unreadable certificate, missing details, Cancel and an unticked box all return false
// and store nothing.
bool Dialogs::accept_unofficial_ssl_cert(const QString &hostname) {
  QString host = hostname;
  int port = 443;
  const int colon = hostname.lastIndexOf(':');
  // Splits off a port only when there is a host before the colon and no bracket, as in a bracketed
  // IPv6 address. "server:8443" gives "server" and 8443; "server:abc" is not a number, so the
  // whole text stays the host with port 443.
  if (colon > 0 && !hostname.contains(']')) {
    bool ok = false;
    const int given = hostname.mid(colon + 1).toInt(&ok);
    if (ok) {
      host = hostname.left(colon);
      port = given;
    }
  }
  QString pem;
  try {
    pem = utils::retrieve_ssl_certificate(host, port, 10000);
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << QString("Cannot read the certificate of %1: %2").arg(hostname, error.what());
    return false;
  }
  const QVariantMap details = utils::get_certificate_details(QString(), pem);
  const QString fingerprint = fingerprint_of(pem);
  // Without a fingerprint there is nothing to pin, and without a subject the user could not tell
  // whose certificate it is, so the question is not asked.
  if (fingerprint.isEmpty() || details.value("subject").toList().isEmpty()) {
    qCWarning(lc).noquote() << "No certificate details for" << hostname;
    return false;
  }

  // The dialog lives on the stack and owns its widgets, so the checkbox can still be read after
  // the dialog has closed and is freed when the function returns.
  QDialog dialog;
  raise_when_shown(dialog);
  dialog.setWindowTitle(label("SSL_UNTRUSTED_CERT_TITLE"));
  dialog.resize(600, 650);
  auto *layout = new QVBoxLayout(&dialog);
  auto *browser = new QTextBrowser(&dialog);
  // Stops the browser widget from loading a clicked link in place of the certificate.
  // anchorClicked is still emitted, and the handler below passes only http and https links to the
  // desktop; other schemes do nothing.
  browser->setOpenLinks(false);
  browser->setHtml(certificate_html(translate_, hostname, details, fingerprint));
  connect(browser, &QTextBrowser::anchorClicked, [](const QUrl &url) {
    if (url.scheme() == "http" || url.scheme() == "https")
      QDesktopServices::openUrl(url);
  });
  layout->addWidget(browser);
  auto *trust = new QCheckBox(label("SSL_TRUST_ANYWAY"), &dialog);
  layout->addWidget(trust);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QPushButton *ok = buttons->button(QDialogButtonBox::Ok);
  // OK stays disabled until the checkbox is ticked and follows it from then on. Cancel is the
  // default button, so pressing Enter straight away refuses.
  ok->setEnabled(false);
  buttons->button(QDialogButtonBox::Cancel)->setDefault(true);
  connect(trust, &QCheckBox::toggled, ok, &QPushButton::setEnabled);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  if (run_raised(dialog) != QDialog::Accepted || !trust->isChecked())
    return false;
  // The pin is recorded under the host name as it was passed in, port included, not under the host
  // split off above. A lookup has to use the same text.
  pin_certificate(manager_.dao(), hostname, fingerprint);
  return true;
}

void Dialogs::display_info(const QString &title, const QString &key, const QVariantList &values) {
  const QString message = text(key, values);
  // Logged before the box opens, so the entry carries the time of the message and not that of the
  // user's click.
  qCInfo(lc).noquote() << plain_text(key, values);
  MessageBox box;
  box.setIcon(QMessageBox::Information);
  box.setWindowTitle(title);
  box.setText(message);
  box.addButton(QMessageBox::Ok);
  box.setDefaultButton(QMessageBox::Ok);
  box.run();
}

void Dialogs::display_warning(const QString &title, const QString &key, const QVariantList &values,
                              const QString &details) {
  const QString message = text(key, values);
  qCWarning(lc).noquote() << plain_text(key, values) << details;
  MessageBox box;
  box.setIcon(QMessageBox::Warning);
  box.setWindowTitle(title);
  box.setText(message);
  // With details set, QMessageBox adds a button that unfolds them; without them the button does
  // not appear.
  if (!details.isEmpty())
    box.setDetailedText(details); // plain text
  box.addButton(QMessageBox::Ok);
  box.setDefaultButton(QMessageBox::Ok);
  box.run();
}

// Returns the text of a DelAction: DEL_SERVER, UNSYNC or ROLLBACK. Example: the setting is
// DEL_SERVER, the user clicks the just-unsync button and then answers No; the result is UNSYNC and
// the setting remains DEL_SERVER for the next deletion.
QString Dialogs::confirm_deletion(const QString &path) {
  if (!Behavior::server_deletion.load()) {
    qCDebug(lc) << "Server deletions are off: unsynchronizing" << path;
    return to_text(DelAction::UNSYNC);
  }
  // Every setting other than DEL_SERVER is treated as UNSYNC, so an unexpected value cannot lead
  // to a deletion on the server.
  const DelAction mode = manager_.settings().get_deletion_behavior() == DelAction::DEL_SERVER
                             ? DelAction::DEL_SERVER
                             : DelAction::UNSYNC;
  const bool server = mode == DelAction::DEL_SERVER;
  std::unique_ptr<MessageBox> box(
      question(label("DELETION_BEHAVIOR_HEADER"),
               text(server ? "DELETION_BEHAVIOR_CONFIRM_DELETE" : "DELETION_BEHAVIOR_CONFIRM_UNSYNC",
                    {path, label("SELECT_SYNC_FOLDERS")})));
  // Exists only when the accept button would delete on the server; otherwise the pointer stays
  // null and must be tested before it is compared.
  QPushButton *just_unsync = server ? box->addButton(label("JUST_UNSYNC"), QMessageBox::RejectRole) : nullptr;
  QPushButton *cancel = box->addButton(label("CANCEL"), QMessageBox::RejectRole);
  QPushButton *accept =
      box->addButton(label(server ? "DELETE_FOR_EVERYONE" : "UNSYNC"), QMessageBox::AcceptRole);
  box->setDefaultButton(cancel);
  auto *dont_ask = new QCheckBox(label("DONT_ASK_AGAIN"));
  box->setCheckBox(dont_ask);
  QAbstractButton *clicked = box->run();
  // The tick is stored whichever button was clicked, but ignored when the box was dismissed.
  if (clicked && dont_ask->isChecked())
    manager_.dao().store_bool("show_deletion_prompt", false);
  if (clicked == accept)
    return to_text(mode);
  // This deletion becomes UNSYNC whatever the second box returns; its answer only decides whether
  // UNSYNC also becomes the setting for later ones.
  if (just_unsync && clicked == just_unsync) {
    std::unique_ptr<MessageBox> second(
        question(label("DELETION_BEHAVIOR_HEADER"), text("DELETION_BEHAVIOR_SWITCH")));
    QPushButton *no = second->addButton(label("NO"), QMessageBox::RejectRole);
    QPushButton *yes = second->addButton(label("YES"), QMessageBox::AcceptRole);
    second->setDefaultButton(no);
    if (second->run() == yes)
      manager_.settings().set_deletion_behavior(DelAction::UNSYNC);
    return to_text(DelAction::UNSYNC);
  }
  // Cancel and a dismissed box both end here, so the deletion is undone unless the user clearly
  // chose otherwise.
  return to_text(DelAction::ROLLBACK);
}

// Connects by name, so an engine class without one of these signals is accepted and just never
// triggers that box. Calling it again for the same engine adds no second connection.
void Dialogs::connect_engine(EngineInterface *engine) {
  if (!engine)
    return;
  connect_named(engine, "rootDeleted()", this, "root_deleted()");
  connect_named(engine, "rootMoved(QString)", this, "root_moved(QString)");
  connect_named(engine, "docDeleted(QString)", this, "doc_deleted(QString)");
  connect_named(engine, "fileAlreadyExists(QString,QString)", this, "file_already_exists(QString,QString)");
  connect_named(engine, "noSpaceLeftOnDevice()", this, "no_space_left()");
}

// Takes any QObject with these signals, but not null: connect_named reads its meta-object at once.
void Dialogs::connect_direct_edit(QObject *direct_edit) {
  connect_named(direct_edit, "directEditConflict(QString,QString,QString)", this,
                "direct_edit_conflict(QString,QString,QString)");
  connect_named(direct_edit, "directEditError(QString,QVariantList,QString)", this,
                "direct_edit_error(QString,QVariantList,QString)");
}

// Call it once per updater: connections to lambdas are not checked for duplicates, so a second
// call would run the handlers twice. The handlers read the updater's state when the signal
// arrives, preferring version and falling back to available_version when that is empty. The last
// two connections carry the user's answers from server_incompatible and wrong_channel back to the
// updater and the settings.
void Dialogs::connect_updater(BaseUpdater *updater) {
  if (!updater)
    return;
  connect(updater, &BaseUpdater::serverIncompatible, this, [this, updater] {
    const UpdaterState state = updater->state();
    server_incompatible(Manager::version(),
                        !state.version.isEmpty() ? state.version : state.available_version);
  });
  connect(updater, &BaseUpdater::wrongChannel, this, [this, updater] {
    const UpdaterState state = updater->state();
    const QString current = Manager::version();
    wrong_channel(current, updater->get_version_channel(current),
                  !state.version.isEmpty() ? state.version : state.available_version);
  });
  connect(updater, &BaseUpdater::noSpaceLeftOnDevice, this, &Dialogs::no_space_left);
  connect(this, &Dialogs::installVersion, updater, &BaseUpdater::request_update);
  connect(this, &Dialogs::useChannel, this,
          [this](const QString &channel) { manager_.settings().set_update_channel(channel); });
}

// sender() is set only while a slot runs because of a signal. A direct call of such a slot gives
// null, and the slots then return without asking.
EngineInterface *Dialogs::sending_engine() const {
  return qobject_cast<EngineInterface *>(sender());
}

void Dialogs::root_choice(EngineInterface *engine, bool moved, const QString &new_path) {
  // Copied before the box opens, because the engine may no longer exist when it closes; the uid is
  // then the only valid way to look it up.
  const QString uid = engine->uid();
  std::unique_ptr<MessageBox> box(
      question(label(moved ? "TESSAL_ROOT_MOVED_HEADER" : "TESSAL_ROOT_DELETED_HEADER"),
               moved ? text("TESSAL_ROOT_MOVED", {engine->local_folder(), APP_NAME, new_path})
                     : text("TESSAL_ROOT_DELETED", {engine->local_folder(), APP_NAME}),
               QMessageBox::Critical));
  QPushButton *move = moved ? box->addButton(label("TESSAL_ROOT_MOVE"), QMessageBox::AcceptRole) : nullptr;
  QPushButton *recreate = box->addButton(label("TESSAL_ROOT_RECREATE"), QMessageBox::AcceptRole);
  QPushButton *disconnect = box->addButton(label("TESSAL_ROOT_DISCONNECT"), QMessageBox::RejectRole);
  box->setDefaultButton(moved ? move : recreate);
  QAbstractButton *clicked = box->run();
  // The engine may have gone while the box was open.
  if (!manager_.engine(uid))
    return;
  // Without a new path, move is null. A dismissed box also gives null, so without the first test
  // it would pass for a click on "move" and set an empty folder.
  if (clicked && clicked == move) {
    engine->set_local_folder(new_path);
    engine->start();
  } else if (clicked == recreate) {
    // DirectConnection runs reinit to its end before start() is called. The folder is likewise set
    // before the start in the branch above.
    QMetaObject::invokeMethod(engine, "reinit", Qt::DirectConnection);
    engine->start();
  } else if (clicked == disconnect) {
    manager_.accounts().unbind_engine(uid);
  } else {
    qCInfo(lc).noquote()
        << QString("The local folder box of %1 was dismissed: asking again at the next start").arg(uid);
  }
}

void Dialogs::root_deleted() {
  EngineInterface *engine = sending_engine();
  if (!engine)
    return;
  qCInfo(lc).noquote() << QString("Root has been deleted for engine: %1").arg(engine->uid());
  root_choice(engine, false, QString());
}

void Dialogs::root_moved(const QString &new_path) {
  EngineInterface *engine = sending_engine();
  if (!engine)
    return;
  qCInfo(lc).noquote() << QString("Root has been moved for engine: %1 to %2").arg(engine->uid(), new_path);
  root_choice(engine, true, new_path);
}

void Dialogs::doc_deleted(const QString &path) {
  // The QPointer becomes null if the engine is destroyed while confirm_deletion waits for the
  // user, hence the second test after it.
  QPointer<EngineInterface> engine = sending_engine();
  if (!engine)
    return;
  const QString mode = confirm_deletion(path);
  if (!engine)
    return;
  // A rollback needs only the path; for the other two outcomes the engine gets the mode and acts
  // on it.
  if (mode == to_text(DelAction::ROLLBACK))
    QMetaObject::invokeMethod(engine, "rollback_delete", Qt::DirectConnection, Q_ARG(QString, path));
  else
    QMetaObject::invokeMethod(engine, "delete_doc", Qt::DirectConnection, Q_ARG(QString, path),
                              Q_ARG(QString, mode));
}

// Asks which of two colliding files to keep. Replace drops old_path, Cancel drops new_path, and a
// dismissed box drops neither.
void Dialogs::file_already_exists(const QString &old_path, const QString &new_path) {
  std::unique_ptr<MessageBox> box(question(label("FILE_ALREADY_EXISTS_HEADER"),
                                           text("FILE_ALREADY_EXISTS", {old_path}), QMessageBox::Critical));
  QPushButton *replace = box->addButton(label("REPLACE"), QMessageBox::AcceptRole);
  QPushButton *cancel = box->addButton(label("CANCEL"), QMessageBox::RejectRole);
  box->setDefaultButton(cancel);
  QAbstractButton *clicked = box->run();
  // The file dropped goes to the trash, where the user can still find it.
  const QString dropped = clicked == replace ? old_path : clicked == cancel ? new_path : QString();
  if (dropped.isEmpty()) {
    qCInfo(lc).noquote() << "The name collision box was dismissed: nothing dropped";
    return;
  }
  if (!QFile::moveToTrash(dropped))
    qCWarning(lc).noquote() << "Cannot move to the trash:" << dropped;
  // Only when new_path is the file that stays, and only after the other one was sent to the trash.
  if (clicked == replace)
    utils::normalize_event_filename(new_path);
}

// Takes no arguments, so the engines' signal and the updater's can both be connected to it.
void Dialogs::no_space_left() {
  display_warning(APP_NAME, "NO_SPACE_LEFT_ON_DEVICE");
}

void Dialogs::restart_needed() {
  display_warning(APP_NAME, "RESTART_NEEDED_MSG", {APP_NAME});
}

void Dialogs::direct_edit_conflict(const QString &name, const QString &ref, const QString &digest) {
  // While a box for this name is open its event loop can deliver the same conflict again; the set
  // drops the repeat instead of stacking a second box. Conflicts of other names still get their
  // own.
  if (conflict_prompts_.contains(name))
    return;
  conflict_prompts_.insert(name);
  // Read before the box opens and held weakly: the sender may be gone by the time the user
  // answers, in which case nothing is overwritten.
  QPointer<QObject> direct_edit = sender();
  try {
    std::unique_ptr<MessageBox> box(question(label("DIRECT_EDIT_CONFLICT_HEADER"),
                                             text("DIRECT_EDIT_CONFLICT_MESSAGE", {utils::short_name(name)}),
                                             QMessageBox::Warning));
    QPushButton *overwrite = box->addButton(label("DIRECT_EDIT_CONFLICT_OVERWRITE"), QMessageBox::AcceptRole);
    QPushButton *cancel = box->addButton(label("CANCEL"), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    if (box->run() == overwrite && direct_edit)
      QMetaObject::invokeMethod(direct_edit, "force_update", Qt::DirectConnection, Q_ARG(QString, ref),
                                Q_ARG(QString, digest));
    conflict_prompts_.remove(name);
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << QString("Error while displaying Direct Edit conflict modal dialog for %1: %2")
                                   .arg(name, error.what());
  }
}

void Dialogs::direct_edit_error(const QString &key, const QVariantList &values, const QString &details) {
  display_warning("Direct Edit - " + APP_NAME, key, values, details);
}

void Dialogs::server_incompatible(const QString &version, const QString &downgrade_version) {
  std::unique_ptr<MessageBox> box(
      question(label("SERVER_INCOMPATIBLE_HEADER", {APP_NAME, version.toHtmlEscaped()}),
               text("SERVER_INCOMPATIBLE", {APP_NAME, downgrade_version}), QMessageBox::Warning));
  // With no version to go back to there is nothing to choose, so the box only informs.
  if (downgrade_version.isEmpty()) {
    box->setDefaultButton(box->addButton(label("CONTINUE"), QMessageBox::AcceptRole));
    box->run();
    return;
  }
  QPushButton *keep =
      box->addButton(label("CONTINUE_USING", {version.toHtmlEscaped()}), QMessageBox::RejectRole);
  QPushButton *downgrade =
      box->addButton(label("DOWNGRADE_TO", {downgrade_version.toHtmlEscaped()}), QMessageBox::AcceptRole);
  box->setDefaultButton(keep);
  // Keeping the version is the default and also the result of dismissing the box. The signal
  // reaches request_update through connect_updater.
  if (box->run() == downgrade)
    Q_EMIT installVersion(downgrade_version);
}

void Dialogs::wrong_channel(const QString &version, const QString &version_channel,
                            const QString &downgrade_version) {
  if (manager_.prompted_wrong_channel()) {
    qCDebug(lc) << "Not prompting for wrong channel, already showed it since startup";
    return;
  }
  // Set before the box opens, so that a signal arriving while it waits already finds the flag and
  // returns. As the Manager holds it, the question comes at most once per run.
  manager_.set_prompted_wrong_channel(true);
  std::unique_ptr<MessageBox> box(
      question(label("WRONG_CHANNEL_HEADER"),
               text("WRONG_CHANNEL", {version, version_channel, manager_.settings().get_update_channel()}),
               QMessageBox::Warning));
  QPushButton *use =
      box->addButton(label("USE_CHANNEL", {version_channel.toHtmlEscaped()}), QMessageBox::AcceptRole);
  QPushButton *downgrade =
      box->addButton(label("DOWNGRADE_TO", {downgrade_version.toHtmlEscaped()}), QMessageBox::AcceptRole);
  box->setDefaultButton(use);
  QAbstractButton *clicked = box->run();
  if (clicked == downgrade && !downgrade_version.isEmpty())
    Q_EMIT installVersion(downgrade_version);
  else if (clicked == use)
    Q_EMIT useChannel(version_channel);
}

void Dialogs::show_metrics_preferences() {
  // Error reporting is off while the user has not ticked it. The checkboxes then apply at the
  // moment they are toggled, so closing the dialog without Apply keeps what was ticked.
  Options::set("use_sentry", false, Setter::MANUAL, false);
  QDialog dialog;
  raise_when_shown(dialog);
  dialog.setWindowTitle(label("SHARE_METRICS_TITLE", {APP_NAME}));
  dialog.resize(400, 200);
  auto *layout = new QVBoxLayout(&dialog);
  auto *message = new QLabel(label("SHARE_METRICS_MSG", {"Orvane"}), &dialog);
  message->setTextFormat(Qt::RichText);
  message->setWordWrap(true);
  layout->addWidget(message);
  auto *sentry = new QCheckBox(label("SHARE_METRICS_ERROR_REPORTING"), &dialog);
  auto *analytics = new QCheckBox(label("SHARE_METRICS_ANALYTICS"), &dialog);
  connect(sentry, &QCheckBox::toggled,
          [](bool on) { Options::set("use_sentry", on, Setter::MANUAL, false); });
  connect(analytics, &QCheckBox::toggled,
          [](bool on) { Options::set("use_analytics", on, Setter::MANUAL, false); });
  layout->addWidget(sentry);
  layout->addWidget(analytics);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Apply, &dialog);
  buttons->button(QDialogButtonBox::Apply)->setDefault(true);
  connect(buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, &dialog, &QDialog::accept);
  layout->addWidget(buttons);
  run_raised(dialog);

  // The file holds one word per ticked box: both give "analytics" and "sentry" on two lines, none
  // gives an empty file. It is written however the dialog was closed.
  QStringList lines;
  if (analytics->isChecked())
    lines << "analytics";
  if (sentry->isChecked())
    lines << "sentry";
  const QString path = QDir(manager_.home()).filePath("metrics.state");
  // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failure on
  // the way leaves the previous file as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(lines.join('\n').toUtf8()) < 0 || !file.commit())
    qCWarning(lc).noquote() << QString("Cannot write %1: %2").arg(path, file.errorString());
}

// Returns the uid of the chosen engine, stored as data of the entry; the visible label may be
// shortened and cannot identify the account. Cancelling gives no value, and so does an empty list,
// where the current index is -1.
std::optional<QString> Dialogs::select_account(const QList<AccountChoice> &accounts) {
  QDialog dialog;
  raise_when_shown(dialog);
  dialog.setWindowTitle(label("DIRECT_TRANSFER_WINDOW_TITLE", {APP_NAME}));
  auto *layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(label("SELECT_ACCOUNT"), &dialog));
  auto *choice = new QComboBox(&dialog);
  choice->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  for (const AccountChoice &account : accounts)
    choice->addItem(utils::shortify(account.label, MAX_VALUE_LENGTH), account.engine_uid);
  layout->addWidget(choice);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  if (run_raised(dialog) != QDialog::Accepted || choice->currentIndex() < 0)
    return std::nullopt;
  return choice->currentData().toString();
}

// No value means the dialog was cancelled. Accepted fields are returned as typed and may be empty,
// since nothing checks them here.
std::optional<QPair<QString, QString>> Dialogs::ask_credentials() {
  QDialog dialog;
  raise_when_shown(dialog);
  dialog.setWindowTitle(label("WEB_AUTHENTICATION_WINDOW_TITLE"));
  dialog.resize(250, 100);
  auto *form = new QFormLayout(&dialog);
  // The environment variables only fill the fields beforehand; the user can change both. Without
  // them the name starts as "Administrator" and the password is empty.
  const QString env_user = qEnvironmentVariable("OVTESSAL_TEST_USERNAME");
  auto *user = new QLineEdit(env_user.isEmpty() ? QString("Administrator") : env_user, &dialog);
  auto *password = new QLineEdit(qEnvironmentVariable("OVTESSAL_TEST_PASSWORD"), &dialog);
  password->setEchoMode(QLineEdit::Password);
  form->addRow(label("WEB_AUTHENTICATION_USERNAME"), user);
  form->addRow(label("WEB_AUTHENTICATION_PASSWORD"), password);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  form->addRow(buttons);
  if (run_raised(dialog) != QDialog::Accepted)
    return std::nullopt;
  return qMakePair(user->text(), password->text());
}

} // namespace ovtessal::gui
