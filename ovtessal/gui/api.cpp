/*
 * Carries out what the QML windows ask: finds the account's engine by uid, reads its database or
 * forwards the action, and leaves windows and dialogs to the host. Slow work goes through
 * run_async, whose first function runs on a thread and whose second runs back on this object's
 * thread, with a shared result between them. A browser login stores callback_params_, and the
 * returning token then either creates an account through bind or updates an existing one. binding_
 * allows one bind at a time. Outcomes reach the windows as signals carrying translation keys.
 */
#include "ovtessal/gui/api.h"
#include "ovtessal/gui/models_transfers.h"
#include "ovtessal/gui/notification_balloons.h"

#include "ovtessal/auth/authentication.h"
#include "ovtessal/client/pac.h"
#include "ovtessal/client/proxy.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/engine.h"
#include "ovtessal/manager.h"
#include "ovtessal/notification_service.h"
#include "ovtessal/translator.h"
#include "ovtessal/workers_service.h"

#include "orvane/errors.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

namespace ovtessal {

namespace {

Q_LOGGING_CATEGORY(lc, "ovtessal.gui.api")

const QString ERROR_TYPE = QStringLiteral("error");
const QString SUCCESS_TYPE = QStringLiteral("success");

// An address for the log: its query (a login's state, code or device values) hidden.
QString redacted_url(const QString &url) {
  // Only an address that has a query gets the placeholder, so one without a query is logged
  // unchanged.
  QUrl parsed(url);
  if (parsed.hasQuery())
    parsed.setQuery(QStringLiteral("<REDACTED>"));
  return parsed.toString();
}

QString host_or_path(const QString &url) {
  // A text typed without a scheme, such as server/orvane, parses as a path with no host; the path
  // is then the best name available for the log and the certificate question.
  const QUrl parsed(url);
  return parsed.host().isEmpty() ? parsed.path() : parsed.host();
}

// The server URL without its query: scheme, host, port, path and fragment kept.
QString without_query(const QString &url) {
  QUrl parsed(url.trimmed());
  parsed.setQuery(QString());
  return parsed.toString();
}

// The proxy URL with its password replaced by the mask.
QString masked_proxy_url(const QString &url) {
  QUrl parsed(url);
  // Without a password the text is returned exactly as stored, not rebuilt by QUrl, which could
  // change its encoding.
  if (parsed.password().isEmpty())
    return url;
  parsed.setPassword(QString::fromLatin1(PROXY_PASSWORD_MASK));
  return parsed.toString();
}

// Nothing for any other word, which makes the pause and resume calls return without touching a
// transfer.
std::optional<TransferKind> transfer_kind(const QString &nature) {
  if (nature == QLatin1String("download"))
    return TransferKind::Download;
  if (nature == QLatin1String("upload"))
    return TransferKind::Upload;
  return std::nullopt;
}

QString local_time_text(const QString &utc) {
  // A missing or unreadable date gives an empty text. Without a translator the date is written in
  // ISO form, so the lists still work before the languages are loaded.
  const std::optional<QDateTime> date = utils::get_date_from_sqlite(utc);
  if (!date || !date->isValid())
    return QString();
  if (!Translator::instance())
    return date->toLocalTime().toString(Qt::ISODate);
  return Translator::format_datetime(*date);
}

} // namespace

// Shares the width of the disk bar between its three parts in proportion, raising small parts to a
// visible minimum of 10 and taking the difference from the larger ones. Widths come back in the
// order of the arguments, whatever their sizes. An empty disk or a width of zero or less gives
// three zeros, which also avoids the division by zero.
QList<double> disk_bar_widths(double free, double others, double synchronized, double width) {
  const double total = free + others + synchronized;
  if (total <= 0 || width <= 0)
    return {0, 0, 0};
  constexpr double MINIMUM = 10;
  // Entries in the order free, others, synchronized; a stable sort keeps that order among equals.
  std::array<std::pair<int, double>, 3> parts{{{0, std::max(0.0, free) * width / total},
                                               {1, std::max(0.0, others) * width / total},
                                               {2, std::max(0.0, synchronized) * width / total}}};
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto &a, const auto &b) { return a.second < b.second; });
  // What the parts already handled took beyond their share and the larger ones must give back.
  // With parts 0.5, 9.5 and 90, the smallest goes to 10 and carry becomes 9.5.
  double carry = 0;
  auto &smallest = parts[0].second;
  if (smallest < MINIMUM) {
    carry += MINIMUM - smallest;
    smallest = MINIMUM;
  }
  auto &middle = parts[1].second;
  // The middle part pays half of the debt if it stays at 10 or more. Parts 2, 40 and 58 owe 8: the
  // middle gives 4 and ends at 36, the largest gives 4 and ends at 54.
  if (middle - carry / 2 < MINIMUM) {
    if (middle < MINIMUM) {
      // The middle part is itself too small, so it adds to the debt: with 0.5, 9.5 and 90 the
      // carry goes from 9.5 to 10, and the largest ends at 80.
      carry += MINIMUM - middle;
      middle = MINIMUM;
    } else {
      // The middle part can give only what it has above 10. With 2, 12 and 86 it gives 2 of the 8
      // owed, which leaves 6 for the largest: 10, 10 and 80.
      carry -= middle - MINIMUM;
      middle = MINIMUM;
    }
  } else {
    carry /= 2;
    middle -= carry;
  }
  // The largest part pays whatever is left, which keeps the sum equal to the width.
  parts[2].second -= carry;
  QList<double> widths{0, 0, 0};
  // The index stored with each part undoes the sort, so the caller gets free, others and
  // synchronized again.
  for (const auto &[index, value] : parts)
    widths[index] = value;
  return widths;
}

// Turns an exception caught on a worker into the translation key of its message, by throwing it
// again and letting its type choose. The pointer must not be null. The first matching catch wins,
// so a class must stay above its bases when one is added, with std::exception and the catch-all
// last.
QString bind_error_key(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const FolderAlreadyUsed &) {
    return QStringLiteral("FOLDER_USED");
  } catch (const AccountAlreadyBound &) {
    return QStringLiteral("ACCOUNT_ALREADY_BOUND");
  } catch (const LocalFolderUnusable &unusable) {
    // A path that is a file, or whose parent is missing, names no folder; anything else is a
    // folder this user may not change.
    const QFileInfo info(unusable.path);
    // For /data/missing/Tessal the parent is absent, so the folder does not exist; for
    // /data/Tessal with /data present, the folder or its parent refused the change and the answer
    // is a permission error.
    if ((info.exists() && !info.isDir()) || !QFileInfo(info.absolutePath()).isDir())
      return QStringLiteral("FOLDER_DOES_NOT_EXISTS");
    return QStringLiteral("FOLDER_PERMISSION_ERROR");
  } catch (const MissingXattrSupport &) {
    return QStringLiteral("INVALID_LOCAL_FOLDER");
  } catch (const AddonForbiddenError &) {
    return QStringLiteral("ADDON_FORBIDDEN");
  } catch (const AddonNotInstalledError &) {
    return QStringLiteral("ADDON_NOT_INSTALLED");
  } catch (const MissingClientSSLCertificate &) {
    return QStringLiteral("MISSING_CLIENT_SSL");
  } catch (const EncryptedSSLCertificateKey &) {
    return QStringLiteral("ENCRYPTED_CLIENT_SSL_KEY");
  } catch (const orvane::Unauthorized &) {
    return QStringLiteral("UNAUTHORIZED");
  } catch (const orvane::HTTPError &) {
    return QStringLiteral("CONNECTION_ERROR");
  } catch (const orvane::ConnectionError &connection) {
    // A refused connection means the host answered but nothing listens on the port, which deserves
    // its own message; the other network failures share one.
    return connection.os_errno == ECONNREFUSED ? QStringLiteral("CONNECTION_REFUSED")
                                               : QStringLiteral("CONNECTION_ERROR");
  } catch (const OSError &os_error) {
    // System errors outside these three codes, a full disk for instance, fall to the unknown key,
    // and report_bind_failure then logs their text.
    if (os_error.error_code() == EACCES || os_error.error_code() == EPERM)
      return QStringLiteral("FOLDER_PERMISSION_ERROR");
    if (os_error.error_code() == ENOENT)
      return QStringLiteral("FOLDER_DOES_NOT_EXISTS");
    return QStringLiteral("CONNECTION_UNKNOWN");
  } catch (const std::exception &) {
    return QStringLiteral("CONNECTION_UNKNOWN");
  } catch (...) {
    return QStringLiteral("CONNECTION_UNKNOWN");
  }
}

QMLTessalApi::QMLTessalApi(Manager &manager, ApiHost &host, QObject *parent)
    : QObject(parent), manager_(manager), host_(host) {
  // The device id is cached on the main thread before any worker reads it.
  manager_.device_id();
  // A new notification and a discarded one both come down to the same signal, since
  // get_notifications gives the whole list again each time.
  NotificationService &notifications = manager_.notification_service();
  connect(&notifications, &NotificationService::newNotification, this, &QMLTessalApi::notificationsChanged);
  connect(&notifications, &NotificationService::discardNotification, this,
          &QMLTessalApi::notificationsChanged);
}

QMLTessalApi::~QMLTessalApi() {
  // The jobs' results are dropped: the application that would show them is going away. Their
  // threads are waited for (a request in flight ends within its timeout).
  const QSet<QThread *> running = threads_;
  threads_.clear();
  for (QThread *thread : running) {
    thread->disconnect(this);
    thread->wait();
    delete thread;
  }
}

void QMLTessalApi::wait_for_jobs() {
  // A job's result is delivered through the event loop: keep it turning until every job ended.
  while (!threads_.isEmpty() || reports_ > 0) {
    // The set cannot change during this loop, because wait() delivers no events to this thread.
    // Entries leave it only in processEvents below, where the finished handlers run. Reports have
    // no thread in the set, which is why reports_ is tested as well.
    for (QThread *thread : threads_)
      thread->wait(50);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
}

// Calls done with true once the server's options have arrived at least once, or with false when
// there is no updater or the timeout, in seconds, runs out first. done may run before this method
// returns, so callers must not count on a delay.
void QMLTessalApi::wait_for_server_config(int timeout, std::function<void(bool)> done) {
  ServerOptionsUpdater *updater = manager_.server_config_updater();
  if (!updater || !updater->first_run()) {
    done(updater != nullptr);
    return;
  }
  // The normal schedule could be longer than the timeout, so a fetch is asked for now.
  updater->force_poll();
  ++jobs_;
  Q_EMIT busyChanged();
  // Checked on a timer of the main loop rather than slept on: the windows stay live.
  auto *timer = new QTimer(this);
  timer->setInterval(100);
  // A negative timeout counts as zero. The first look still comes after the 100 ms of the timer,
  // so a timeout of 0 gives the updater that long.
  QDeadlineTimer deadline(std::max(0, timeout) * 1000);
  connect(timer, &QTimer::timeout, this, [this, timer, updater, deadline, done = std::move(done)] {
    const bool arrived = !updater->first_run();
    if (!arrived && !deadline.hasExpired())
      return;
    timer->stop();
    // Deleted later, not here: the timer owns the function now running and everything it captured,
    // done included.
    timer->deleteLater();
    --jobs_;
    Q_EMIT busyChanged();
    done(arrived);
  });
  timer->start();
}

// Runs work on its own thread, then done on the thread of this object, where members and windows
// may be touched. work must not use members of this object; it leaves its result in something
// shared that done captures. No lock is needed for that result, since done starts only after the
// thread has finished. When this object is destroyed first, done is never called.
void QMLTessalApi::run_async(std::function<void()> work, std::function<void()> done) {
  QThread *thread = QThread::create([work = std::move(work)] {
    try {
      work();
    } catch (const std::exception &error) {
      // Every job reports its own failures; this is the last guard of the thread.
      qCCritical(lc).noquote() << "Unhandled error in an account job" << error.what();
    }
  });
  thread->setObjectName(QStringLiteral("AccountJob"));
  threads_.insert(thread);
  ++jobs_;
  Q_EMIT busyChanged();
  // Connected before start(), so that even a job ending at once is noticed. Giving this object as
  // context brings the call to its thread.
  connect(thread, &QThread::finished, this, [this, thread, done = std::move(done)] {
    threads_.remove(thread);
    thread->deleteLater();
    --jobs_;
    Q_EMIT busyChanged();
    // Called last, with the counters already settled, so done may start another job, as a repeated
    // bind does.
    done();
  });
  thread->start();
}

void QMLTessalApi::emit_error(const QString &key) {
  // The log gets the translated sentence, while the signal carries the key and leaves the
  // translation to the window.
  qCWarning(lc).noquote() << host_.translate(key);
  Q_EMIT setMessage(key, ERROR_TYPE);
}

// Null for an empty or unknown uid. A window can still hold the uid of an account removed since,
// so callers have to test the result.
EngineInterface *QMLTessalApi::engine(const QString &uid) const {
  if (uid.isEmpty())
    return nullptr;
  return manager_.accounts().engine(uid);
}

Engine *QMLTessalApi::sync_engine(const QString &uid) const {
  // Null also for an engine of another kind: actions beyond the common interface are then skipped,
  // while plain database reads go through engine() and still work.
  return dynamic_cast<Engine *>(engine(uid));
}

QString QMLTessalApi::byte_suffix() const {
  return host_.translate(QStringLiteral("BYTE_ABBREV"));
}

qint64 QMLTessalApi::synchronized_size(const QString &uid) const {
  EngineInterface *found = engine(uid);
  if (!found || !found->dao())
    return 0;
  return found->dao()->get_global_size();
}

// Recent files and issues

QVariantList QMLTessalApi::get_last_files(const QString &uid, int number) const {
  QVariantList list;
  EngineInterface *found = engine(uid);
  if (!found || !found->dao() || number <= 0)
    return list;
  for (const DocPair &pair : found->dao()->get_last_files(number))
    list.append(pair.export_());
  return list;
}

int QMLTessalApi::get_last_files_count(const QString &uid) const {
  EngineInterface *found = engine(uid);
  if (!found || !found->dao())
    return 0;
  return static_cast<int>(found->dao()->get_last_files_count(QString(), 60));
}

QVariantMap QMLTessalApi::format_pair(Engine *engine, const QVariantMap &exported,
                                      const DocPair &pair) const {
  QVariantMap map = exported;
  // The contributor's name needs a full engine to look it up; without one, or when the server gave
  // no modifier, the field is empty rather than missing. The permissions also get a definite
  // value, false when unknown.
  map["last_contributor"] = pair.last_remote_modifier.isEmpty() || !engine
                                ? QString()
                                : engine->get_user_full_name(pair.last_remote_modifier, true);
  map["last_remote_update"] = local_time_text(pair.last_remote_updated);
  map["last_local_update"] = local_time_text(pair.last_local_updated);
  map["remote_can_update"] = pair.remote_can_update.value_or(false);
  map["remote_can_rename"] = pair.remote_can_rename.value_or(false);
  map["last_error_details"] = pair.last_error_details;
  return map;
}

QVariantList QMLTessalApi::formatted(const QString &uid, const DocPairs &pairs) const {
  QVariantList list;
  Engine *found = sync_engine(uid);
  for (const DocPair &pair : pairs)
    list.append(format_pair(found, pair.export_(), pair));
  return list;
}

QVariantList QMLTessalApi::get_conflicts(const QString &uid) const {
  EngineInterface *found = engine(uid);
  if (!found || !found->dao())
    return {};
  // A full engine answers with its own list of conflicts; any other kind falls back on what its
  // database holds.
  if (Engine *sync = dynamic_cast<Engine *>(found))
    return formatted(uid, sync->get_conflicts());
  return formatted(uid, found->dao()->get_conflicts());
}

QVariantList QMLTessalApi::get_errors(const QString &uid) const {
  EngineInterface *found = engine(uid);
  if (!found || !found->dao())
    return {};
  return formatted(uid, found->dao()->get_errors());
}

QVariantList QMLTessalApi::get_unsynchronizeds(const QString &uid) const {
  EngineInterface *found = engine(uid);
  if (!found || !found->dao())
    return {};
  return formatted(uid, found->dao()->get_unsynchronizeds());
}

int QMLTessalApi::get_syncing_count(const QString &uid) const {
  EngineInterface *found = engine(uid);
  if (!found || !found->dao())
    return 0;
  return static_cast<int>(found->dao()->get_syncing_count());
}

void QMLTessalApi::resolve_with_local(const QString &uid, qint64 pair_id) {
  // The pair may have been settled since the list was drawn, so its row is looked up first. The
  // three actions below do the same before they hand the id to the engine.
  if (Engine *found = sync_engine(uid); found && found->dao()->get_state_from_id(pair_id))
    found->resolve_with_local(pair_id);
}

void QMLTessalApi::resolve_with_remote(const QString &uid, qint64 pair_id) {
  if (Engine *found = sync_engine(uid); found && found->dao()->get_state_from_id(pair_id))
    found->resolve_with_remote(pair_id);
}

void QMLTessalApi::retry_pair(const QString &uid, qint64 pair_id) {
  if (Engine *found = sync_engine(uid); found && found->dao()->get_state_from_id(pair_id))
    found->retry_pair(pair_id);
}

void QMLTessalApi::ignore_pair(const QString &uid, qint64 pair_id, const QString &reason) {
  if (Engine *found = sync_engine(uid); found && found->dao()->get_state_from_id(pair_id))
    found->ignore_pair(pair_id, reason);
}

void QMLTessalApi::open_document(const QString &uid, qint64 pair_id) {
  EngineInterface *found = engine(uid);
  if (!found || !found->dao())
    return;
  const std::optional<DocPair> pair = found->dao()->get_state_from_id(pair_id);
  if (!pair)
    return;
  // A pair in error that the server knows is opened there, where its state can be seen. Otherwise
  // the local folder holding it is opened, not the item itself.
  if (pair->error_count > 0 && !pair->remote_ref.isEmpty() && !pair->remote_name.isEmpty())
    open_remote(uid, pair->remote_ref, pair->remote_name);
  else
    open_local(uid, pair->local_parent_path);
}

void QMLTessalApi::show_metadata(const QString &uid, const QString &path) {
  host_.hide_systray();
  EngineInterface *found = engine(uid);
  if (!found)
    return;
  QString relative = path;
  // QDir::filePath returns an absolute argument unchanged, so a leading slash would lose the
  // account's folder. Stripped, /Docs/a.txt gives Docs/a.txt inside that folder.
  while (relative.startsWith('/'))
    relative.remove(0, 1);
  const QString absolute = QDir(found->local_folder()).filePath(relative);
  QString reason;
  if (!manager_.documents().ctx_edit_metadata(absolute, &reason))
    qCWarning(lc).noquote() << "Cannot open the metadata of" << absolute << reason;
}

// Notifications.

QString QMLTessalApi::get_notifications(const QString &uid) const {
  return QString::fromUtf8(gui::notifications_json(manager_.notification_service(), uid));
}

void QMLTessalApi::trigger_notification(const QString &notification_uid) {
  host_.hide_systray();
  manager_.notification_service().trigger_notification(notification_uid);
}

void QMLTessalApi::discard_notification(const QString &notification_uid) {
  manager_.notification_service().discard_notification(notification_uid);
}

// Updates: without an updater the application reports itself up to date.

QString QMLTessalApi::get_update_status() const {
  qCDebug(lc).noquote() << "No updater: the status is up_to_date";
  return QStringLiteral("up_to_date");
}

QString QMLTessalApi::get_update_version() const {
  return QString();
}

QString QMLTessalApi::get_available_version() const {
  return QString();
}

void QMLTessalApi::app_update(const QString &version) {
  qCWarning(lc).noquote() << "No updater: the update to" << version << "is not started";
}

QString QMLTessalApi::get_version() const {
  return Manager::version();
}

QString QMLTessalApi::get_update_url() const {
  return Options::get_string(QStringLiteral("update_site_url"));
}

// Transfers and Direct Transfer sessions

QVariantList QMLTessalApi::get_transfers(const EngineDAO &dao) const {
  // The rows are the transfer model's own, built in one place.
  QVariantList list;
  const QList<Download> downloads = dao.transfers().get_downloads();
  // At most five downloads, then at most five uploads: the list never passes ten rows, and uploads
  // cannot push downloads out.
  for (int i = 0; i < downloads.size() && i < 5; ++i)
    list.append(gui::TransferModel::row_of(downloads[i]));
  const QList<Upload> uploads = dao.transfers().get_uploads();
  for (int i = 0; i < uploads.size() && i < 5; ++i)
    list.append(gui::TransferModel::row_of(uploads[i]));
  return list;
}

QVariantList QMLTessalApi::get_direct_transfer_items(const EngineDAO &dao) const {
  QVariantList list;
  for (const QVariantMap &row : dao.transfers().get_dt_uploads_raw(20, true))
    list.append(row);
  return list;
}

QVariantList QMLTessalApi::get_active_sessions_items(const EngineDAO &dao) const {
  QVariantList list;
  for (const QVariantMap &row : dao.sessions().get_active_sessions_raw())
    list.append(row);
  return list;
}

QVariantList QMLTessalApi::get_completed_sessions_items(const EngineDAO &dao) const {
  QVariantList list;
  for (const QVariantMap &row : dao.sessions().get_completed_sessions_raw(20))
    list.append(row);
  return list;
}

int QMLTessalApi::get_active_sessions_count(const QString &uid) const {
  EngineInterface *found = engine(uid);
  if (!found || !found->dao())
    return 0;
  return static_cast<int>(found->dao()->sessions().get_active_sessions_raw().size());
}

int QMLTessalApi::get_completed_sessions_count(const QString &uid) const {
  EngineInterface *found = engine(uid);
  if (!found || !found->dao())
    return 0;
  return static_cast<int>(found->dao()->sessions().get_completed_sessions_raw(-1).size());
}

void QMLTessalApi::pause_transfer(const QString &nature, const QString &uid, qint64 transfer_id,
                                  double progress, bool is_direct_transfer) {
  const std::optional<TransferKind> kind = transfer_kind(nature);
  EngineInterface *found = engine(uid);
  if (!kind || !found || !found->dao())
    return;
  qCInfo(lc).noquote() << QString("Pausing %1 %2 for engine %3").arg(nature).arg(transfer_id).arg(uid);
  // Pausing needs nothing but the database, so any engine with one will do. Resuming goes through
  // the engine itself, and resume_transfer therefore asks for a full one.
  found->dao()->transfers().pause_transfer(*kind, transfer_id, progress, is_direct_transfer);
}

void QMLTessalApi::resume_transfer(const QString &nature, const QString &uid, qint64 transfer_id,
                                   bool is_direct_transfer) {
  const std::optional<TransferKind> kind = transfer_kind(nature);
  Engine *found = sync_engine(uid);
  if (!kind || !found)
    return;
  qCInfo(lc).noquote() << QString("Resume %1 %2 for engine %3").arg(nature).arg(transfer_id).arg(uid);
  found->resume_transfer(*kind, transfer_id, is_direct_transfer);
}

void QMLTessalApi::pause_session(const QString &uid, qint64 session_id) {
  EngineInterface *found = engine(uid);
  // The session is looked up first, here and in the two methods below, so that an id from an
  // outdated list does nothing.
  if (!found || !found->dao() || !found->dao()->sessions().get_session(session_id))
    return;
  qCInfo(lc).noquote() << QString("Pausing session %1 for engine %2").arg(session_id).arg(uid);
  found->dao()->sessions().pause_session(session_id);
}

void QMLTessalApi::resume_session(const QString &uid, qint64 session_id) {
  EngineInterface *found = engine(uid);
  if (!found || !found->dao() || !found->dao()->sessions().get_session(session_id))
    return;
  qCInfo(lc).noquote() << QString("Resume session %1 for engine %2").arg(session_id).arg(uid);
  found->dao()->sessions().resume_session(session_id);
}

void QMLTessalApi::cancel_session(const QString &uid, qint64 session_id) {
  EngineInterface *found = engine(uid);
  if (!found || !found->dao() || !found->dao()->sessions().get_session(session_id))
    return;
  qCInfo(lc).noquote() << QString("Cancelling session %1 for engine %2").arg(session_id).arg(uid);
  // Cancelling changes the local database and returns the batches already begun on the server.
  // They are only counted in the log; no request is sent from here to remove them.
  const QList<QVariantMap> batches = found->dao()->sessions().cancel_session(session_id);
  if (!batches.isEmpty())
    qCInfo(lc).noquote() << batches.size()
                         << "upload batch(es) of the session are left for the server to expire";
}

bool QMLTessalApi::generate_csv(const QString &session_id, const QString &uid) {
  bool ok = false;
  const qint64 id = session_id.toLongLong(&ok);
  EngineInterface *found = engine(uid);
  if (!ok || !found || !found->dao() || !found->dao()->sessions().get_session(id))
    return false;
  qCWarning(lc).noquote() << "CSV export error."
                          << "The session export is not available in this version";
  return false;
}

void QMLTessalApi::open_direct_transfer(const QString &uid) {
  host_.hide_systray();
  if (!engine(uid))
    return;
  host_.show_direct_transfer_window(uid);
}

void QMLTessalApi::open_server_folders(const QString &uid) {
  host_.hide_systray();
  if (!engine(uid))
    return;
  host_.show_server_folders(uid, QString());
}

// Windows and navigation

void QMLTessalApi::show_settings(const QString &section) {
  host_.hide_systray();
  qCInfo(lc).noquote() << QString("Show settings on section %1").arg(section);
  host_.show_settings(section);
}

void QMLTessalApi::show_conflicts_resolution(const QString &uid) {
  host_.hide_systray();
  if (!engine(uid))
    return;
  host_.show_conflicts_resolution(uid);
}

void QMLTessalApi::filters_dialog(const QString &uid) {
  EngineInterface *found = engine(uid);
  if (!found)
    return;
  // When the host cannot show the dialog, nobody would press its OK button, and the account would
  // stay stopped. It is started unfiltered instead; an engine already running is left alone.
  if (!host_.show_filters(uid))
    start_bound_engine(found, true);
}

void QMLTessalApi::open_help() {
  host_.hide_systray();
  host_.open_help();
}

void QMLTessalApi::open_remote_server(const QString &uid) {
  host_.hide_systray();
  if (Engine *found = sync_engine(uid))
    found->open_remote();
}

void QMLTessalApi::open_local(const QString &uid, const QString &path) {
  host_.hide_systray();
  QString relative = path;
  while (relative.startsWith('/'))
    relative.remove(0, 1);
  QString target = relative;
  if (!uid.isEmpty()) {
    // With an account, the path is relative to its local folder, and an unknown account opens
    // nothing.
    EngineInterface *found = engine(uid);
    if (!found)
      return;
    target = QDir(found->local_folder()).filePath(relative);
  }
  try {
    manager_.documents().open_local_file(target);
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Cannot open" << target << error.what();
  }
}

void QMLTessalApi::open_in_explorer(const QString &path) {
  try {
    manager_.documents().open_local_file(path, true);
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Cannot show" << path << error.what();
  }
}

void QMLTessalApi::open_remote(const QString &uid, const QString &remote_ref, const QString &remote_name) {
  Engine *found = sync_engine(uid);
  if (!found)
    return;
  qCInfo(lc).noquote() << QString("Should open %1 (%2)").arg(remote_name, remote_ref);
  try {
    // Both the address lookup and the opening can throw. Failures are only logged, because an
    // exception must not leave a method called from QML.
    found->open_remote(found->get_metadata_url(remote_ref, true));
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Remote open error" << error.what();
  }
}

void QMLTessalApi::open_remote_document(const QString &uid, const QString &remote_ref,
                                        const QString &remote_path) {
  Engine *found = sync_engine(uid);
  if (!found)
    return;
  qCInfo(lc).noquote() << QString("Should open remote document %1 (%2)").arg(remote_path, remote_ref);
  try {
    found->open_remote(found->get_metadata_url(remote_ref));
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Remote document cannot be opened" << error.what();
  }
}

QString QMLTessalApi::get_remote_document_url(const QString &uid, const QString &remote_ref) const {
  EngineInterface *found = engine(uid);
  if (!found)
    return QString();
  try {
    return found->get_metadata_url(remote_ref);
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "No page for" << remote_ref << error.what();
    return QString();
  }
}

QString QMLTessalApi::get_hostname_from_url(const QString &url) const {
  // A text that has no host once parsed is returned as it came, so the window always has something
  // to show.
  const QString host = QUrl(url).host();
  return host.isEmpty() ? url : host;
}

QString QMLTessalApi::to_local_file(const QString &url) const {
  return QUrl(url).toLocalFile();
}

void QMLTessalApi::quit() {
  try {
    host_.exit_app();
  } catch (const std::exception &error) {
    qCCritical(lc).noquote() << "Application exit error" << error.what();
  }
}

// Settings and state

QVariantList QMLTessalApi::get_features_list() const {
  QVariantList list;
  for (const QString &name : Feature::names()) {
    // Each feature gives three texts: a label, its name and a translation key. A feature named
    // direct_transfer gives Direct Transfer, direct_transfer and FEATURE_DIRECT_TRANSFER.
    QStringList words = name.split('_');
    for (QString &word : words)
      if (!word.isEmpty())
        word[0] = word[0].toUpper();
    // The explicit QVariant keeps the three texts together as one nested entry; appending the bare
    // list would add them as three separate ones.
    list.append(QVariant(QVariantList{words.join(' '), name, "FEATURE_" + name.toUpper()}));
  }
  return list;
}

QString QMLTessalApi::generate_report() {
  // Takes the object as an argument instead of capturing it, so the callback can first check that
  // it still exists. It settles both counters, so it must run exactly once per report.
  const auto finish = [](QMLTessalApi *api, const QString &path, const QString &error) {
    --api->jobs_;
    --api->reports_;
    Q_EMIT api->busyChanged();
    if (error.isEmpty()) {
      qCInfo(lc).noquote() << "Report generated in" << path;
      Q_EMIT api->reportGenerated(path);
    } else {
      qCWarning(lc).noquote() << "Report error" << error;
      Q_EMIT api->reportGenerated(QStringLiteral("[ERROR] ") + error);
    }
  };
  ++jobs_;
  ++reports_;
  Q_EMIT busyChanged();
  // The report may end after this object is gone; the guarded pointer is then null and the result
  // is dropped.
  QPointer<QMLTessalApi> self(this);
  try {
    manager_.generate_report_async(QString(), [self, finish](const QString &path, const QString &error) {
      if (self)
        finish(self.data(), path, error);
    });
  } catch (const std::exception &error) {
    // The report never started, so no callback will come: the counters are given back here and the
    // error takes the same signal as a late failure.
    finish(this, QString(), QString::fromUtf8(error.what()));
  }
  // Always empty, since the report is not ready yet. Its path, or a text beginning with [ERROR],
  // arrives with reportGenerated.
  return QString();
}

QString QMLTessalApi::get_proxy_settings() const {
  const std::shared_ptr<ManagerProxy> proxy = manager_.settings().proxy();
  QJsonObject object;
  // Values that are not set are written as JSON null rather than as empty strings, so the window
  // can tell them apart. The password leaves here only as the mask.
  object["config"] = proxy ? QJsonValue(proxy->category()) : QJsonValue();
  const QString pac_url = proxy ? proxy->pac_url() : QString();
  const QString url = proxy ? proxy->url() : QString();
  object["pac_url"] = pac_url.isEmpty() ? QJsonValue() : QJsonValue(pac_url);
  object["url"] = url.isEmpty() ? QJsonValue() : QJsonValue(masked_proxy_url(url));
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Returns false when the settings are refused at once. True means only that the check of the
// servers has begun: the proxy is applied later, if that check finds no error.
bool QMLTessalApi::set_proxy_settings(const QString &category, const QString &url, const QString &pac_url) {
  QString effective_url = url;
  // The settings window shows the stored password masked: the mask coming back keeps it.
  const std::shared_ptr<ManagerProxy> current = manager_.settings().proxy();
  const QUrl given(url);
  if (current && given.password() == QLatin1String(PROXY_PASSWORD_MASK)) {
    const QUrl stored(current->url());
    QUrl kept = given;
    // The stored password goes into the address just typed, so the user can change the host, port
    // or name without entering the password again.
    kept.setPassword(stored.password());
    // A mask with no stored password behind it stands for nothing; it is refused rather than saved
    // as if it were the real password.
    effective_url = stored.password().isEmpty() ? QString() : kept.toString();
    if (effective_url.isEmpty()) {
      emit_error(QStringLiteral("PROXY_INVALID"));
      return false;
    }
  }
  std::shared_ptr<ManagerProxy> proxy;
  try {
    proxy = manager_.settings().make_proxy(category, effective_url, pac_url);
  } catch (const PacFileNotFound &) {
    emit_error(QStringLiteral("PROXY_NO_PAC_FILE"));
    return false;
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Invalid proxy settings" << error.what();
    emit_error(QStringLiteral("PROXY_INVALID"));
    return false;
  }
  // Each account's server is asked through the proxy off the main thread; the outcome reaches
  // the settings window through setMessage.
  qCDebug(lc).noquote() << QString("Trying to change proxy to %1").arg(proxy->to_text());
  Settings *settings = &manager_.settings();
  auto key = std::make_shared<QString>();
  // The worker only checks. The proxy is applied in the second function, on the main thread, and
  // only after an empty key, so a proxy that fails leaves the current one in use.
  run_async([settings, proxy, key] { *key = settings->check_proxy(proxy); },
            [this, settings, proxy, key] {
              if (!key->isEmpty()) {
                emit_error(*key);
                return;
              }
              settings->apply_proxy(proxy);
              Q_EMIT setMessage(QStringLiteral("PROXY_APPLIED"), SUCCESS_TYPE);
            });
  return true;
}

QString QMLTessalApi::get_deletion_behavior() const {
  return Options::get_string(QStringLiteral("deletion_behavior"));
}

void QMLTessalApi::set_deletion_behavior(const QString &behavior) {
  const std::optional<DelAction> action = del_action_from_text(behavior);
  // Rollback is a valid action for a single deletion but not a lasting setting, so it is refused
  // along with unknown words. The stored choice then stays as it was.
  if (!action || *action == DelAction::ROLLBACK) {
    qCWarning(lc).noquote() << "Unknown deletion behavior" << behavior;
    return;
  }
  manager_.settings().set_deletion_behavior(*action);
}

bool QMLTessalApi::restart_needed() const {
  return manager_.restart_needed();
}

void QMLTessalApi::suspend(bool start) {
  // The flag reads the other way round from the method's name: true resumes synchronization and
  // false suspends it.
  if (start)
    manager_.resume();
  else
    manager_.suspend();
}

bool QMLTessalApi::is_paused() const {
  return manager_.is_paused();
}

bool QMLTessalApi::has_invalid_credentials(const QString &uid) const {
  Engine *found = sync_engine(uid);
  return found && found->has_invalid_credentials();
}

void QMLTessalApi::unbind_server(const QString &uid, bool purge) {
  if (!engine(uid))
    return;
  try {
    // Unbinding can fail halfway, for instance on files; the exception is logged here because QML
    // could not catch it.
    manager_.accounts().unbind_engine(uid, purge);
  } catch (const std::exception &error) {
    qCCritical(lc).noquote() << "Cannot unbind" << uid << error.what();
  }
}

bool QMLTessalApi::set_server_ui(const QString &uid, const QString &name) {
  qCInfo(lc).noquote() << QString("Setting ui to %1").arg(name);
  EngineInterface *found = engine(uid);
  if (!found) {
    Q_EMIT setMessage(QStringLiteral("CONNECTION_UNKNOWN"), ERROR_TYPE);
    return false;
  }
  found->set_ui(name);
  return true;
}

QString QMLTessalApi::default_local_folder() const {
  return utils::get_default_local_folder(Options::user_home());
}

QString QMLTessalApi::default_server_url_value() const {
  return qEnvironmentVariable("OVTESSAL_TEST_ORVANE_URL");
}

// Disk space

QVariantList QMLTessalApi::get_disk_space_info_to_width(const QString &uid, const QString &path,
                                                        double width) const {
  const auto [used, free] = utils::disk_space(path);
  const double synced = static_cast<double>(synchronized_size(uid));
  // The synchronized files are part of the used space, so they are taken out of it; otherwise the
  // bar would count them twice.
  const double others = static_cast<double>(used) - synced;
  QVariantList list;
  for (double value : disk_bar_widths(static_cast<double>(free), others, synced, width))
    list.append(value);
  return list;
}

QString QMLTessalApi::get_drive_disk_space(const QString &uid) const {
  return utils::sizeof_fmt(static_cast<double>(synchronized_size(uid)), byte_suffix());
}

QString QMLTessalApi::get_free_disk_space(const QString &path) const {
  return utils::sizeof_fmt(static_cast<double>(utils::disk_space(path).second), byte_suffix());
}

QString QMLTessalApi::get_used_space_without_synced(const QString &uid, const QString &path) const {
  const double used = static_cast<double>(utils::disk_space(path).first);
  // The synchronized size comes from the database and may exceed what the disk reports as used.
  // With 10 used and 12 synchronized, the result is 0 instead of -2.
  return utils::sizeof_fmt(std::max(0.0, used - static_cast<double>(synchronized_size(uid))), byte_suffix());
}

// Accounts and login

void QMLTessalApi::bind_server(const QString &local_folder, const QString &url, const QString &username,
                               const QString &password, const QString &name) {
  bind(BindRequest{local_folder, url, username, password, name, QVariant(), true});
}

// Starts adding an account and returns at once. Every outcome ends with bindFinished, carrying the
// new uid or an empty text, including the refusals made before any work starts, so a caller
// waiting for the signal is not left hanging. Only a bind repeated after the user's confirmation
// puts the signal off until its own end.
void QMLTessalApi::bind(const BindRequest &given) {
  host_.show_settings(QStringLiteral("Accounts"));
  if (given.url.trimmed().isEmpty()) {
    emit_error(QStringLiteral("CONNECTION_ERROR"));
    Q_EMIT bindFinished(QString());
    return;
  }
  if (binding_) {
    // The settings window shows the busy state meanwhile; one account at a time.
    qCWarning(lc).noquote() << "An account is being bound already: this bind is not started";
    Q_EMIT bindFinished(QString());
    return;
  }
  BindRequest request = given;
  request.local_folder = utils::normalized_path(given.local_folder);
  request.url = without_query(given.url);
  qCInfo(lc).noquote() << QString("Binder is %1/%2").arg(request.url, request.username);

  Binder binder;
  binder.username = request.username;
  binder.password = request.password;
  binder.token = request.token;
  binder.no_check = false;
  // Set when the user has already accepted a folder last used by another account: the check that
  // raised the question must not stop the second try.
  binder.no_fscheck = !request.check_fs;
  binder.url = request.url;
  // The whole bind (credential check, local folder checks, the account's database and its root
  // on the server) runs on a worker; the new engine is handed to the main thread as it is made.
  Accounts *accounts = &manager_.accounts();
  // Taken here, because inside the worker the current thread would be the worker's own, which ends
  // as soon as the bind does.
  QThread *main_thread = thread();
  const QString folder = request.local_folder;
  const QString name = request.name.isEmpty() ? QString() : request.name;
  // Only the uid comes back from the worker, not the engine pointer. The failure is kept as the
  // exception itself, so that its type can still choose the message.
  auto uid = std::make_shared<QString>();
  auto failure = std::make_shared<std::exception_ptr>();
  // Read and written on the main thread only, so a plain flag is enough. It is set before the job
  // exists, which leaves no gap for a second bind.
  binding_ = true;
  run_async(
      [=] {
        try {
          EngineInterface *bound =
              accounts->bind_engine(DEFAULT_SERVER_TYPE, folder, name, binder, false, main_thread);
          *uid = bound->uid();
        } catch (...) {
          *failure = std::current_exception();
        }
      },
      [this, request, uid, failure] {
        // Cleared before anything else: report_bind_failure may call bind again, which would be
        // refused while the flag is set.
        binding_ = false;
        if (*failure) {
          report_bind_failure(request, *failure);
          return;
        }
        // The account could be removed between the end of the worker and this call, so the engine
        // is looked up again by its uid.
        EngineInterface *bound = engine(*uid);
        if (!bound) {
          // Unbound in the meantime.
          emit_error(QStringLiteral("CONNECTION_UNKNOWN"));
          Q_EMIT bindFinished(QString());
          return;
        }
        finish_bind(bound);
      });
}

void QMLTessalApi::finish_bind(EngineInterface *bound) {
  // Without synchronization there are no folders to choose, so the engine starts directly. With
  // it, the filter dialog comes first and the engine is not started here, unless the dialog cannot
  // be shown.
  if (!Feature::synchronization)
    start_bound_engine(bound, false);
  host_.set_close_settings_too();
  if (Feature::synchronization && !host_.show_filters(bound->uid()))
    start_bound_engine(bound, true);
  Q_EMIT setMessage(QStringLiteral("CONNECTION_SUCCESS"), SUCCESS_TYPE);
  Q_EMIT bindFinished(bound->uid());
}

void QMLTessalApi::start_bound_engine(EngineInterface *bound, bool unfiltered) {
  // Makes a second call harmless, for instance from the filter dialog of an account that already
  // runs.
  if (bound->is_started())
    return;
  // Without the document-filter dialog, the account synchronizes everything, as the dialog's OK
  // with nothing filtered would.
  if (unfiltered)
    qCInfo(lc).noquote() << "No document filter chosen: starting" << bound->uid() << "with every folder";
  try {
    // A failed start is logged and no more: the account itself exists, so finish_bind still
    // reports the bind as a success.
    bound->start();
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Could not start" << bound->uid() << error.what();
  }
}

// Handles the one failure the user can overrule, a folder bound before to another account, and
// turns the rest into a message. It runs on the main thread, since it may ask a question.
void QMLTessalApi::report_bind_failure(const BindRequest &request, const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const RootAlreadyBindWithDifferentAccount &other) {
    const bool accepted = host_.question(
        host_.translate(QStringLiteral("ROOT_USED_WITH_OTHER_BINDING_HEADER")),
        host_.translate(QStringLiteral("ROOT_USED_WITH_OTHER_BINDING"), {other.username, other.url}),
        host_.translate(QStringLiteral("CONTINUE")), host_.translate(QStringLiteral("CANCEL")));
    if (accepted) {
      BindRequest again = request;
      // Must be off for the repeat, or the same check would fail again and bring the same question
      // back.
      again.check_fs = false;
      bind(again);
      return;
    }
    emit_error(QStringLiteral("FOLDER_USED"));
    Q_EMIT bindFinished(QString());
    return;
  } catch (...) {
  }
  // Reached by every other type of error, which the empty catch above let through.
  const QString key = bind_error_key(error);
  if (key == QLatin1String("CONNECTION_UNKNOWN")) {
    try {
      // Thrown once more just to read its text: the key shown to the user says nothing about the
      // cause, so the log has to.
      std::rethrow_exception(error);
    } catch (const std::exception &unexpected) {
      qCCritical(lc).noquote() << "Unexpected error" << unexpected.what();
    } catch (...) {
      qCCritical(lc).noquote() << "Unexpected error";
    }
  }
  emit_error(key);
  Q_EMIT bindFinished(QString());
}

// Every login page passes here before it reaches the browser. The address comes from the server's
// configuration or answer, and only http and https are opened, so a file or another program's
// scheme cannot be launched.
bool QMLTessalApi::open_authentication_dialog(const QString &url, const QVariantMap &params) {
  const QString scheme = QUrl(url).scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    qCWarning(lc).noquote() << "Refused to open a login page that is not a web address:"
                            << (scheme.isEmpty() ? QStringLiteral("(no scheme)") : scheme);
    emit_error(QStringLiteral("CONNECTION_ERROR"));
    return false;
  }
  // Stored before the browser opens, because the token comes back in a separate call that has
  // nothing else to tell which account it is for. A later login replaces these values; a refused
  // address leaves them alone.
  callback_params_ = params;
  Q_EMIT openAuthenticationDialog(url, params);
  host_.open_in_browser(url);
  return true;
}

// Prepares a browser login for a new account: local checks first, then the server's start page,
// certificate and login address on a worker, then the browser. It may call itself once per host
// after the user trusts a certificate. The account is created only later, when the token comes
// back.
void QMLTessalApi::web_authentication(const QString &server_url, const QString &local_folder, bool legacy) {
  if (binding_) {
    qCWarning(lc).noquote() << "An account is being bound: the browser login is not started";
    return;
  }
  const QString folder = utils::normalized_path(local_folder);
  // Checked before the login, so the user does not sign in only to learn that the folder is taken.
  if (!manager_.accounts().check_local_folder_available(folder)) {
    emit_error(QStringLiteral("FOLDER_USED"));
    return;
  }
  if (server_url.contains(QLatin1String("login.jsp")) || server_url.trimmed().isEmpty()) {
    emit_error(QStringLiteral("CONNECTION_ERROR"));
    return;
  }
  const QString base = QUrl(server_url).adjusted(QUrl::RemoveFragment).toString();
  const QString fragment = QUrl(server_url).fragment();
  QVariantMap params{{"local_folder", folder},
                     {"server_url", base},
                     {"engine_type", fragment.isEmpty() ? DEFAULT_SERVER_TYPE : fragment}};
  std::optional<QString> proxy_url;
  const std::shared_ptr<ManagerProxy> proxy = manager_.settings().proxy();
  if (proxy) {
    try {
      // Worked out here, on the main thread, so the worker gets a plain value. If it fails, the
      // attempt goes on without a proxy.
      proxy_url = proxy->settings(base).for_url(QUrl(base));
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << "No proxy for" << base << error.what();
    }
  }

  struct Outcome {
    QString key;
    bool untrusted = false;
    bool old_login = false;
    QString url;
  };
  // Filled by the worker and read once it has ended. An untrusted certificate and an old login
  // have their own flags because they lead to other steps than an error message.
  auto outcome = std::make_shared<Outcome>();
  ManagerDAO *dao = &manager_.dao();
  Accounts *accounts = &manager_.accounts();
  const QString home = manager_.home();
  const QString device_id = manager_.device_id();
  auto prepare = [=] {
    // The server's start page, with its certificate.
    try {
      outcome->key = utils::test_url(base, QString(), proxy_url);
    } catch (const InvalidSSLCertificate &) {
      // Not an error yet: the user may accept the certificate, and that question has to be asked
      // on the main thread.
      outcome->untrusted = true;
      return;
    } catch (const MissingClientSSLCertificate &) {
      outcome->key = QStringLiteral("MISSING_CLIENT_SSL");
    } catch (const EncryptedSSLCertificateKey &) {
      outcome->key = QStringLiteral("ENCRYPTED_CLIENT_SSL_KEY");
    } catch (const orvane::OrvaneError &error) {
      qCDebug(lc).noquote() << QString("Bad URL: %1").arg(redacted_url(base)) << error.what();
    } catch (const ValueError &error) {
      qCDebug(lc).noquote() << QString("Bad URL: %1").arg(redacted_url(base)) << error.what();
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << "Unhandled error" << error.what();
    }
    if (!outcome->key.isEmpty())
      return;
    if (legacy) {
      try {
        // A server with only the old login page has no address for the browser, so the flow stops
        // before asking for one.
        if (accounts->get_server_login_type(base) == Login::OLD) {
          outcome->old_login = true;
          return;
        }
      } catch (const StartupPageConnectionError &) {
        outcome->key = QStringLiteral("CONNECTION_ERROR");
        return;
      }
    }
    try {
      std::unique_ptr<Authentication> auth;
      AuthContext context = AuthContext::from_options();
      context.home = home;
      if (legacy)
        auth = std::make_unique<TokenAuthentication>(base, QString(), device_id, context);
      else
        auth = std::make_unique<OAuthentication>(base, QJsonObject(), dao, context);
      outcome->url = auth->connect_url();
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << "Unexpected error while trying to open web authentication window"
                              << error.what();
      outcome->key = QStringLiteral("CONNECTION_UNKNOWN");
    }
  };
  run_async(prepare, [this, outcome, params, base, legacy] {
    if (outcome->untrusted) {
      qCWarning(lc).noquote() << "The server's certificate is not trusted:" << host_or_path(base);
      // The user's trust pins this host's certificate (the application keeps the pin); the
      // verification stays on everywhere else, and no option switches it off. A certificate
      // still refused once trusted ends the flow.
      // The dialog reads the certificate from the server itself: it needs a port other than 443.
      const QUrl parsed(base);
      QString host = host_or_path(base);
      // The usual port is left out, so a server on 8443 gives server:8443 and one on 443 just
      // server. An IPv6 address gets brackets first, since its own colons would hide the port: ::1
      // gives [::1]:8443.
      if (!parsed.host().isEmpty() && parsed.port() > 0 && parsed.port() != 443)
        host = (host.contains(':') ? "[" + host + "]" : host) + ":" + QString::number(parsed.port());
      if (!trusted_hosts_.contains(host) && host_.accept_unofficial_ssl_cert(host)) {
        // Remembered before the retry: if the certificate is refused again, the test above fails
        // and the flow ends instead of asking forever.
        trusted_hosts_.insert(host);
        const QString type = params.value("engine_type").toString();
        // The whole flow starts again with the address as first given, the type put back after the
        // # unless it is the default one.
        web_authentication(type == DEFAULT_SERVER_TYPE ? base : base + "#" + type,
                           params.value("local_folder").toString(), legacy);
        return;
      }
      emit_error(QStringLiteral("CONNECTION_ERROR"));
      return;
    }
    if (outcome->old_login) {
      qCInfo(lc).noquote() << QString("Web authentication not available on server %1, falling back on basic "
                                      "authentication")
                                  .arg(base);
      if (Options::is_frozen())
        qCWarning(lc).noquote() << "No updater: no downgrade is offered";
      return;
    }
    if (!outcome->key.isEmpty()) {
      emit_error(outcome->key);
      return;
    }
    if (legacy)
      qCInfo(lc).noquote() << QString("Web authentication is available on server %1").arg(base);
    // An empty or unusual address from the worker is still refused there, by the test of its
    // scheme.
    open_authentication_dialog(outcome->url, params);
  });
}

void QMLTessalApi::web_update_token(const QString &uid) {
  Engine *found = sync_engine(uid);
  if (!found) {
    emit_error(QStringLiteral("CONNECTION_UNKNOWN"));
    return;
  }
  const QString server_url = found->server_url();
  // The new login uses the same kind of token as the account already has. It is read here, before
  // the worker starts, so the engine is not touched from there.
  const bool oauth2 = found->token().is_oauth2();
  // The first value is the login address, the second tells that the server has only the old login.
  auto outcome = std::make_shared<std::pair<QString, bool>>();
  ManagerDAO *dao = &manager_.dao();
  Accounts *accounts = &manager_.accounts();
  const QString home = manager_.home();
  const QString device_id = manager_.device_id();
  auto failed = std::make_shared<bool>(false);
  run_async(
      [=] {
        try {
          if (accounts->get_server_login_type(server_url, false) == Login::OLD) {
            outcome->second = true;
            return;
          }
          AuthContext context = AuthContext::from_options();
          context.home = home;
          std::unique_ptr<Authentication> auth;
          if (oauth2)
            auth = std::make_unique<OAuthentication>(server_url, QJsonObject(), dao, context);
          else
            auth = std::make_unique<TokenAuthentication>(server_url, QString(), device_id, context);
          QString url = auth->connect_url();
          if (Options::is_frozen() && !oauth2)
            url += QStringLiteral("&updateToken=True");
          outcome->first = url;
        } catch (const std::exception &error) {
          qCWarning(lc).noquote()
              << "Unexpected error while trying to open web authentication window for token update"
              << error.what();
          *failed = true;
        }
      },
      [this, outcome, failed, uid, server_url] {
        if (*failed) {
          emit_error(QStringLiteral("CONNECTION_UNKNOWN"));
          return;
        }
        if (outcome->second) {
          qCWarning(lc).noquote() << "The server" << server_url
                                  << "has no browser login; no updater offers a downgrade";
          return;
        }
        qCInfo(lc).noquote()
            << QString("Opening login window for token update with URL %1").arg(redacted_url(outcome->first));
        // The engine entry is what later sends the token to update_token; a new account has
        // local_folder instead.
        open_authentication_dialog(outcome->first, {{"engine", uid}, {"server_url", server_url}});
      });
}

// Receives the token of a browser login and completes whichever login callback_params_ describes.
// The engine entry is tested first, so an account being renewed is never created a second time.
void QMLTessalApi::handle_token(const QString &token, const QString &username) {
  if (token.isEmpty()) {
    emit_error(QStringLiteral("CONNECTION_REFUSED"));
    return;
  }
  QString key;
  if (callback_params_.contains("engine")) {
    key = update_token(token, username);
  } else if (callback_params_.contains("local_folder")) {
    key = create_account(token, username);
  } else {
    QVariantMap shown = callback_params_;
    qCWarning(lc).noquote()
        << "Cannot handle connection token, invalid callback parameters"
        << QJsonDocument(QJsonObject::fromVariantMap(shown)).toJson(QJsonDocument::Compact);
    return;
  }
  // An empty key means there is nothing to show now: the account was updated, or a bind has
  // started and will report for itself.
  if (!key.isEmpty())
    emit_error(key);
}

QString QMLTessalApi::create_account(const QVariant &token, const QString &username) {
  const QString folder = callback_params_.value("local_folder").toString();
  const QString server = callback_params_.value("server_url").toString();
  if (folder.isEmpty() || server.isEmpty()) {
    qCCritical(lc).noquote() << QString(
                                    "Unexpected error while trying to create a new account [local_folder=%1, "
                                    "server_url=%2, username=%3]: missing callback parameters")
                                    .arg(folder, server, username);
    return QStringLiteral("CONNECTION_UNKNOWN");
  }
  const QString type = callback_params_.value("engine_type", DEFAULT_SERVER_TYPE).toString();
  // The type goes back after the # because bind takes only one address; without_query keeps the
  // fragment for it.
  const QString url = server + "#" + type;
  qCInfo(lc).noquote() << QString("Creating new account [local_folder=%1, server_url=%2, username=%3]")
                              .arg(folder, url, username);
  bind(BindRequest{folder, url, username, QString(), QString(), token, true});
  qCInfo(lc).noquote() << "Return from bind_server() is"
                       << "(reported through the settings window)";
  // Empty although the bind is still running: its success or failure comes with setMessage and
  // bindFinished, and a key returned here would show a second message.
  return QString();
}

QString QMLTessalApi::update_token(const QVariant &token, const QString &username) {
  Engine *found = sync_engine(callback_params_.value("engine").toString());
  if (!found)
    return QString();
  qCInfo(lc).noquote() << QString("Updating token for account [%1, %2, %3 -> %4]")
                              .arg(found->local_folder(), found->server_url(), found->remote_user(),
                                   username);
  try {
    // An OAuth2 token arrives as a map with its several fields, a classic one as a single text;
    // the type of the value tells them apart.
    const Token value = token.type() == QVariant::Map ? Token(QJsonObject::fromVariantMap(token.toMap()))
                                                      : Token(token.toString());
    found->update_token(value, username);
  } catch (const orvane::ConnectionError &error) {
    qCWarning(lc).noquote() << "HTTP Error" << error.what();
    return error.os_errno == ECONNREFUSED ? QStringLiteral("CONNECTION_REFUSED")
                                          : QStringLiteral("CONNECTION_ERROR");
  } catch (const orvane::HTTPError &error) {
    qCWarning(lc).noquote() << "HTTP Error" << error.what();
    return QStringLiteral("CONNECTION_ERROR");
  } catch (const std::exception &error) {
    qCCritical(lc).noquote() << "Unexpected error while updating the token" << error.what();
    return QStringLiteral("CONNECTION_UNKNOWN");
  }
  host_.change_systray_icon();
  host_.show_settings(QStringLiteral("Accounts"));
  Q_EMIT setMessage(QStringLiteral("CONNECTION_SUCCESS"), SUCCESS_TYPE);
  return QString();
}

// Completes an OAuth2 login when the browser returns with its answer. The answer is compared with
// the pending login kept in the database, then a worker exchanges the code for a token and asks
// whose it is. The account is created or updated back on the main thread.
void QMLTessalApi::continue_oauth2_flow(const QVariantMap &query) {
  ManagerDAO *dao = &manager_.dao();
  const QString home = manager_.home();
  const PendingAuthorization pending = load_pending_authorization(*dao, home);
  if (pending.url.isEmpty()) {
    emit_error(QStringLiteral("OAUTH2_MISSING_URL"));
    return;
  }
  const QString state = query.value("state").toString();
  const QString code = query.value("code").toString();
  if (state.isEmpty() || code.isEmpty()) {
    emit_error(QStringLiteral("CONNECTION_REFUSED"));
    return;
  }
  // The state ties the answer to the login begun here. An answer carrying another one is refused
  // before any request is made, and like the refusals above it leaves the pending login in place,
  // so the right answer can still arrive.
  if (state != pending.state) {
    emit_error(QStringLiteral("OAUTH2_STATE_MISMATCH"));
    return;
  }
  struct Outcome {
    QString key;
    QJsonObject token;
    QString username;
  };
  auto outcome = std::make_shared<Outcome>();
  AuthContext context = AuthContext::from_options();
  context.home = home;
  const QString discovery = Options::get_string(QStringLiteral("oauth2_openid_configuration_url"));
  if (!discovery.isEmpty())
    if (const std::shared_ptr<ManagerProxy> proxy = manager_.settings().proxy()) {
      try {
        // The token exchange reads the provider's configuration from this address, so the proxies
        // are chosen for it and not for the server. On failure the login goes on without them.
        context.oauth2_proxies = proxy->settings(discovery);
      } catch (const std::exception &error) {
        qCWarning(lc).noquote() << "No proxy for" << discovery << error.what();
      }
    }
  run_async(
      [=] {
        // A well-formed answer ends the pending login whatever comes of it (the write, too, is
        // kept off the main thread).
        const auto clear = [dao] {
          try {
            clear_pending_authorization(*dao);
          } catch (const std::exception &error) {
            qCWarning(lc).noquote() << "Cannot clear the pending login" << error.what();
          }
        };
        try {
          OAuthentication auth(pending.url, QJsonObject(), dao, context);
          // The verifier stored when the login began proves to the provider that the same client
          // is asking; the code alone is not enough.
          outcome->token = auth.get_token(pending.code_verifier, code, state);
        } catch (const std::exception &error) {
          qCWarning(lc).noquote() << "Unexpected error while trying to get a token" << error.what();
          outcome->key = QStringLiteral("CONNECTION_UNKNOWN");
          // Cleared on this path too, since an authorization code serves only once and a second
          // try with it could not succeed.
          clear();
          return;
        }
        try {
          // A second object, made with the new token, because the user's name can only be asked
          // for as that user.
          OAuthentication auth(pending.url, outcome->token, dao, context);
          outcome->username = auth.get_username();
        } catch (const std::exception &error) {
          qCWarning(lc).noquote() << "Cannot get the user of the new token" << error.what();
          // The token is then dropped: with a key set, the second function neither creates nor
          // updates an account.
          outcome->key = QStringLiteral("CONNECTION_UNKNOWN");
        }
        clear();
      },
      [this, outcome] {
        QString key = outcome->key;
        if (key.isEmpty()) {
          const QVariant token = outcome->token.toVariantMap();
          // No engine entry means a new account. create_account checks for itself that the folder
          // and the server are there, which covers an answer arriving when no login was begun in
          // this session.
          key = callback_params_.contains("engine") ? update_token(token, outcome->username)
                                                    : create_account(token, outcome->username);
        }
        if (!key.isEmpty())
          emit_error(key);
      });
}

} // namespace ovtessal
