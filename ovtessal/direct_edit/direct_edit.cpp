/*
 * Opens a server document in a desktop application and sends the saved changes back. run_edit()
 * finds the engine, fetches the document and if so set locks it, downloads its blob into a folder
 * of its own, records the origin as attributes of that folder and opens the file. The loop in
 * _execute() then serves four queues: lock requests, retries that are due, uploads and file
 * events. queue_mutex_ guards the queues and is held just to move items. The attributes outlast a
 * restart, so cleanup() can find unsent changes. They are reached through local_, which _execute()
 * sets first.
 */
#include "ovtessal/direct_edit/direct_edit.h"

#include "ovtessal/client/local/fs_watcher.h"
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/client/remote_client.h"
#include "ovtessal/client/transfer_store.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/objects_remote.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/url_protocol.h"
#include "ovtessal/core/utils_digest.h"
#include "ovtessal/core/utils_paths.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/direct_edit/autolocker.h"
#include "ovtessal/engine/engine.h"
#include "ovtessal/metrics/custom_poll_metrics.h"

#include "orvane/digest.h"
#include "orvane/errors.h"
#include "orvane/mimetype.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

#include <sys/stat.h>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.direct_edit")

using namespace direct_edit_attr;

// The expression is compiled at the first call and shared by the later ones.
const QRegularExpression &uid_only() {
  static const QRegularExpression re(QStringLiteral("^%1$").arg(DOC_UID_REG));
  return re;
}

// "Document already locked by {user}: ..." in a 409 or 500 answer: the user.
std::optional<QString> locked_by(const orvane::HTTPError &error) {
  if (error.status != 409 && error.status != 500)
    return std::nullopt;
  static const QString marker = QStringLiteral("Document already locked by ");
  const QString message = error.server_message.isEmpty() ? error.message() : error.server_message;
  // "Document already locked by ann: try later" gives "ann". Without a colon, the whole rest of
  // the message is taken as the user. No marker means that the error has another cause, and
  // callers then rethrow it or treat it as such.
  const int at = message.indexOf(marker);
  if (at < 0)
    return std::nullopt;
  QString user = message.mid(at + marker.size());
  const int colon = user.indexOf(':');
  if (colon >= 0)
    user = user.left(colon);
  return user.trimmed();
}

// A fetched document as the document records read it: with its repository and root.
QJsonObject completed(QJsonObject doc, Remote &remote) {
  doc["repository"] = remote.client().repository();
  // A document that names no root is taken as its own root. A root sent by the server is kept.
  if (!doc.contains("root"))
    doc["root"] = doc.value("uid");
  return doc;
}

// These gateway answers are treated as passing troubles: a lock request is put back in its queue,
// and an upload is logged as skipped and then counted as a failure to be retried.
bool is_server_unavailable(int status) {
  return status == 502 || status == 503 || status == 504;
}

void set_mode(const QString &path, mode_t mode) {
  ::chmod(QFile::encodeName(path).constData(), mode);
}

// Copies `source` to `dest` (created 0600) in large blocks, hashing the bytes on the way: their
// digest, or nothing when the copy failed or the algorithm is not one to hash here.
std::optional<QString> copy_with_digest(const QString &source, const QString &dest,
                                        const QString &algorithm) {
  static const QHash<QString, QCryptographicHash::Algorithm> algorithms = {
      {"md5", QCryptographicHash::Md5},
      {"sha1", QCryptographicHash::Sha1},
      {"sha256", QCryptographicHash::Sha256},
      {"sha512", QCryptographicHash::Sha512}};
  const auto it = algorithms.constFind(algorithm.toLower());
  // An unknown algorithm ends the call before either file is opened, so the caller goes on to a
  // normal download.
  if (it == algorithms.constEnd())
    return std::nullopt;
  QFile in(source);
  QFile out(dest);
  if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return std::nullopt;
  // Set before the first byte is written, so the content is not readable by other users while it
  // is being copied.
  out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  QCryptographicHash hash(*it);
  QByteArray block(int(FILE_BUFFER_SIZE), Qt::Uninitialized);
  for (;;) {
    const qint64 read = in.read(block.data(), block.size());
    if (read < 0)
      return std::nullopt;
    if (read == 0)
      break;
    // A short write, as on a full disk, counts as a failure. The partial file stays behind, and
    // download() removes it.
    if (out.write(block.constData(), read) != read)
      return std::nullopt;
    hash.addData(block.constData(), int(read));
  }
  // Bytes may still sit in the buffer of QFile. Without this flush, a write error at the very end
  // would go unnoticed and the digest would describe a file that is not complete.
  if (!out.flush())
    return std::nullopt;
  return QString::fromLatin1(hash.result().toHex());
}

// Wall-clock time, used for the due times of retries. Durations and waits are measured with clock_
// instead.
qint64 now_ms() {
  return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

QString direct_edit_file_name(const QString &name) {
  // Composed form gives one spelling to a name such as "é", which can also be written as "e" plus
  // an accent. The names "." and ".." mean directories and cannot name a file, so they become
  // "file", like an empty name.
  const QString trimmed = name.normalized(QString::NormalizationForm_C).trimmed();
  if (trimmed.isEmpty() || trimmed == "." || trimmed == "..")
    return QStringLiteral("file");
  QString safe = utils::safe_filename(trimmed);
  // A leading dash would read as an option to a program given the bare name.
  if (safe.startsWith('-'))
    safe.replace(0, 1, '_');
  // Common Linux file systems limit a name to 255 bytes, not characters, hence the size of the
  // UTF-8 form: "é" counts as two.
  if (safe.toUtf8().size() > 255) {
    const int dot = safe.lastIndexOf('.');
    // An extension of up to 16 characters, dot included, survives the cut, so that the file still
    // opens in the right application. With 300 letters "a" and ".docx", the stem is cut to 250 and
    // the result is 255 bytes. A dot at the start does not begin an extension.
    QString extension = dot > 0 && safe.size() - dot <= 16 ? safe.mid(dot) : QString();
    QString stem = safe.left(safe.size() - extension.size());
    while ((stem + extension).toUtf8().size() > 255)
      stem.chop(1);
    // Characters beyond the basic plane take two UTF-16 units. When the loop removed the second
    // one, the first is left alone and is no valid character, so it goes too.
    if (!stem.isEmpty() && stem.at(stem.size() - 1).isHighSurrogate())
      stem.chop(1);
    safe = stem + extension;
  }
  return safe;
}

// Accepts the two kinds of folder made here: a uid, an underscore and the xpath for an edited
// document, and a uid with ".dl" for a download in progress. Events and cleanup pass over other
// names, so foreign folders are left alone.
bool is_direct_edit_entry(const QString &name) {
  static const QRegularExpression re(QStringLiteral("^%1(_|\\.dl$)").arg(DOC_UID_REG));
  return re.match(name).hasMatch();
}

std::optional<QPair<QString, QString>> parse_direct_edit_download_url(const QString &download_url) {
  // Just a path relative to the server is accepted: no scheme, no leading slash, no backslash and
  // no line break.
  if (download_url.contains('\n') || download_url.contains('\r') || download_url.contains("://") ||
      download_url.startsWith('/') || download_url.contains('\\'))
    return std::nullopt;
  const QString path = download_url.section('?', 0, 0);
  for (const QString &segment : path.split('/')) {
    // Each segment is decoded before the test, so "%2e%2e" is refused like "..", and "%2F" like a
    // slash inside a segment. The query after "?" is not part of this test.
    const QString decoded = QUrl::fromPercentEncoding(segment.toUtf8());
    if (decoded == "." || decoded == ".." || decoded.contains('/') || decoded.contains('\\'))
      return std::nullopt;
  }
  // Three leading segments, then the xpath, then the file name and an optional query.
  // "a/b/c/files:files/0/file/My%20doc.odt?x=1" gives the xpath "files:files/0/file" and the name
  // "My doc.odt". The middle group is greedy, which is what lets an xpath contain slashes.
  static const QRegularExpression re(QStringLiteral("^([^/]+/){3}(.+)/([^/?]+)(\\?.*)?$"),
                                     QRegularExpression::CaseInsensitiveOption);
  const auto match = re.match(download_url);
  if (!match.hasMatch())
    return std::nullopt;
  return QPair<QString, QString>(match.captured(2), QUrl::fromPercentEncoding(match.captured(3).toUtf8()));
}

DirectEdit::DirectEdit(const QString &folder, DirectEditHost host)
    : Worker(QStringLiteral("DirectEdit")), folder_(utils::normalized_path(folder)), host_(std::move(host)) {
  // Starting the worker's thread is what starts the service: run() is called from the thread's
  // started signal.
  connect(worker_thread(), &QThread::started, this, &Worker::run);
  clock_.start();
  // A limit below 1 is replaced by 3. With 0, the loop over download attempts would end without
  // trying once.
  max_errors_ = static_cast<int>(Options::get_int("max_errors"));
  if (max_errors_ < 1)
    max_errors_ = 3;
}

DirectEdit::~DirectEdit() {
  // The service loop is ended first, because it uses the members that are about to be destroyed.
  // The watcher is then stopped if there is one.
  end_thread();
  QMutexLocker locker(&watcher_mutex_);
  if (watcher_)
    watcher_->stop();
}

// With the folder "/d", the path "/d/X_f/a.odt" gives "X_f/a.odt"; the added 1 skips the slash. A
// path outside the folder, or the folder itself, gives an empty text, which callers take as
// nothing to do.
QString DirectEdit::ref_of(const QString &path) const {
  const QString normalized = utils::normalized_path(path);
  if (!utils::path_is_same_or_inside(normalized, folder_) || normalized == folder_)
    return QString();
  return normalized.mid(folder_.size() + 1);
}

// "X_f/a.odt" gives "X_f". The attributes are stored on this folder and not on the file, so an
// application that replaces the file when saving does not lose them.
QString DirectEdit::folder_ref_of(const QString &ref) {
  return ref.section('/', 0, 0);
}

// Queues the request and returns, so the auto-locker's poll does not wait for the server.
// handle_lock_queue() sends it from the service loop.
void DirectEdit::autolock_lock(const QString &path) {
  const QString ref = ref_of(path);
  if (ref.isEmpty())
    return;
  QMutexLocker locker(&queue_mutex_);
  lock_queue_.push_back({ref, QStringLiteral("lock")});
}

void DirectEdit::autolock_unlock(const QString &path) {
  const QString ref = ref_of(path);
  if (ref.isEmpty())
    return;
  QMutexLocker locker(&queue_mutex_);
  lock_queue_.push_back({ref, QStringLiteral("unlock")});
}

// These locks come from an earlier run. They get an action of their own because the auto-locker's
// database row has to go as well, even when the folder no longer has its details.
void DirectEdit::orphan_locks(const QStringList &paths) {
  for (const QString &path : paths) {
    const QString ref = ref_of(path);
    if (ref.isEmpty())
      continue;
    qCInfo(lc).noquote() << QString("Should unlock %1").arg(path);
    QMutexLocker locker(&queue_mutex_);
    lock_queue_.push_back({ref, QStringLiteral("unlock_orphan")});
  }
}

void DirectEdit::force_update(const QString &ref, const QString &digest) {
  const QString folder_ref = folder_ref_of(ref);
  if (folder_ref.isEmpty() || !is_direct_edit_entry(folder_ref))
    return;
  // The digest is meant to be the server's, as sent with directEditConflict. Once it is recorded,
  // upload() finds the server's blob equal to the recorded one and the local file still different,
  // so it uploads.
  set_attr(folder_ref, DIGEST, digest);
  // The user chose the local copy: the next pass uploads without asking again.
  {
    QMutexLocker locker(&queue_mutex_);
    upload_queue_.push_back(ref);
  }
}

// A ref already waiting is not added twice, so several quick saves lead to one upload. The ref is
// taken out before its upload starts, so a save made meanwhile is queued again.
void DirectEdit::queue_upload(const QString &ref) {
  QMutexLocker locker(&queue_mutex_);
  if (std::find(upload_queue_.begin(), upload_queue_.end(), ref) == upload_queue_.end())
    upload_queue_.push_back(ref);
}

// Attributes

QString DirectEdit::attr(const QString &folder_ref, const QString &name) const {
  // An attribute that cannot be read counts as missing, so callers test for an empty text and need
  // no handler. Writing differs: set_attr() lets its errors through.
  try {
    return local_->get_remote_id(folder_ref, name);
  } catch (const std::exception &) {
    return QString();
  }
}

void DirectEdit::set_attr(const QString &folder_ref, const QString &name, const QString &value) {
  local_->set_remote_id(folder_ref, value, name);
}

void DirectEdit::remove_attr(const QString &folder_ref, const QString &name) {
  try {
    local_->remove_remote_id(folder_ref, name);
  } catch (const std::exception &error) {
    qCDebug(lc).noquote() << QString("Cannot remove %1 of %2: %3").arg(name, folder_ref, error.what());
  }
}

DirectEdit::Details DirectEdit::get_details(const QString &ref) const {
  const QString folder_ref = folder_ref_of(ref);
  Details details;
  details.server_url = attr(folder_ref, SERVER);
  details.user = attr(folder_ref, USER);
  details.uid = attr(folder_ref, UID);
  // Without a server and a valid uid there is no document to talk about. NotFound lets callers
  // treat the ref as one that is not, or no longer, being edited.
  if (details.server_url.isEmpty() || details.uid.isEmpty() || !uid_only().match(details.uid).hasMatch())
    throw NotFound(QString("No Direct Edit details for %1").arg(ref));
  details.engine = find_engine(details.server_url, details.user);
  if (!details.engine)
    throw NotFound(QString("No engine for the Direct Edit of %1").arg(ref));
  details.digest_func = attr(folder_ref, ALGORITHM);
  details.digest = attr(folder_ref, DIGEST);
  details.xpath = attr(folder_ref, XPATH);
  details.name = attr(folder_ref, NAME);
  // Set once the server lock is confirmed. upload() relies on it to decide whether the server's
  // version must be checked first.
  details.editing = attr(folder_ref, LOCK) == QLatin1String("1");
  return details;
}

// Compares the file with the digest last known to be on the server. A folder without a recorded
// name or without its file has nothing to send. When the digest cannot be computed the answer is
// true, because a false "no" would let cleanup() delete work or run_edit() replace it.
bool DirectEdit::has_unsent_changes(const QString &folder_ref) const {
  const QString name = attr(folder_ref, NAME);
  if (name.isEmpty())
    return false;
  const QString path = QDir(local_->abspath(folder_ref)).filePath(name);
  if (!QFileInfo(path).isFile())
    return false;
  const QString recorded = attr(folder_ref, DIGEST);
  QString algorithm = attr(folder_ref, ALGORITHM);
  // Without a recorded algorithm, the digest itself suggests one, and md5 is the last resort.
  // Hashing with another algorithm than the recorded digest's would report a change that is not
  // there.
  if (algorithm.isEmpty())
    algorithm = orvane::get_digest_algorithm(recorded).value_or(QStringLiteral("md5"));
  try {
    const QString local = utils::compute_digest(path, algorithm);
    return local == UNACCESSIBLE_HASH || local != recorded;
  } catch (const std::exception &) {
    return true;
  }
}

// Engines

Engine *DirectEdit::find_engine(const QString &server_url, const QString &user) const {
  const QString url = utils::simplify_url(server_url);
  const QList<Engine *> engines = host_.engines ? host_.engines() : QList<Engine *>();
  // Exact spelling is tried on the whole list before case is ignored. With accounts "Bob" and
  // "bob" on one server, the user "bob" gets the second, although the first would also match
  // without regard to case.
  for (const Qt::CaseSensitivity sensitivity : {Qt::CaseSensitive, Qt::CaseInsensitive}) {
    for (Engine *engine : engines) {
      if (utils::simplify_url(engine->server_url()) != url)
        continue;
      if (user.isEmpty() || engine->remote_user().compare(user, sensitivity) == 0)
        return engine;
    }
    // Without a user, the first engine of that server is taken. The second pass would compare the
    // same things, so it is left out.
    if (user.isEmpty())
      break;
  }
  return nullptr;
}

// One edit

void DirectEdit::edit(const QString &server_url, const QString &doc_id, const QString &user,
                      const QString &download_url) {
  // Errors that run_edit() does not turn into a message for the user end here, in the log. The
  // interrupt goes on, so that the thread can stop.
  try {
    run_edit(server_url, doc_id, user, download_url);
  } catch (const ThreadInterrupt &) {
    throw;
  } catch (const std::exception &error) {
    qCCritical(lc).noquote() << QString("Unable to perform Direct Edit: %1").arg(error.what());
  }
}

void DirectEdit::run_edit(const QString &server_url, const QString &doc_id, const QString &user,
                          const QString &download_url) {
  // The time reported with openDocument runs from here, so it includes the server requests and the
  // download.
  const qint64 start_ms = clock_.elapsed();
  if (!Feature::direct_edit.load()) {
    Q_EMIT directEditError("DIRECT_EDIT_NOT_ENABLED", {});
    return;
  }
  qCInfo(lc).noquote() << QString(
                              "Direct Editing doc_id=%1 on server_url=%2 for user=%3 with download_url=%4")
                              .arg(doc_id, server_url, user, download_url);
  const QString host = QUrl(server_url).host();
  // Only a whole uid names a document folder: anything else could climb out of it.
  if (!uid_only().match(doc_id).hasMatch()) {
    qCWarning(lc).noquote() << QString("Invalid document id %1").arg(doc_id);
    Q_EMIT directEditError("DIRECT_EDIT_NOT_FOUND", {doc_id, host});
    return;
  }
  Engine *engine = find_engine(server_url, user);
  if (!engine || !engine->remote()) {
    qCWarning(lc).noquote()
        << QString("No engine found for user %1 on server %2, doc_id=%3").arg(user, server_url, doc_id);
    Q_EMIT directEditError("DIRECT_EDIT_CANT_FIND_ENGINE",
                           {user.isEmpty() ? QStringLiteral("Unknown") : user, server_url, APP_NAME});
    return;
  }
  // A request with credentials known to be refused would fail, so the user is asked to sign in
  // again and this edit ends.
  if (engine->has_invalid_credentials()) {
    Q_EMIT engine->invalidAuthentication();
    return;
  }

  // The blob: the xpath and file name of the download URL, when it has the expected form.
  QString xpath;
  QString url;
  if (!download_url.isEmpty()) {
    if (const auto parsed = parse_direct_edit_download_url(download_url)) {
      xpath = parsed->first;
      // Joined with exactly one slash when the server URL ends with one or none, since the parser
      // refuses a download URL that starts with a slash.
      url = server_url + (server_url.endsWith('/') ? "" : "/") + download_url;
    } else {
      // Nothing is asked of a URL that could lead elsewhere, with or without the credentials.
      qCWarning(lc).noquote() << QString("Refusing the download URL %1: not a download of this server")
                                     .arg(download_url.left(300));
      Q_EMIT directEditError("DIRECT_EDIT_NOT_FOUND", {doc_id, host});
      return;
    }
  }

  // This may take the server lock and note it in locked_at_fetch_. From here on, an edit that ends
  // without an opened file should give that lock back through release_fetch_lock().
  const std::optional<OrvaneDocumentInfo> info = prepare_edit(*engine, server_url, doc_id, user);
  if (!info)
    return;
  if (xpath.isEmpty() && info->doc_type.value_or(QString()) == QLatin1String("Note"))
    xpath = QStringLiteral("note:note");
  // This runs after the test for notes, so a note without an xpath is not given the default for
  // files. "blobholder:0" is another way to name the main file and is stored under the one common
  // name.
  if (xpath.isEmpty() || xpath == QLatin1String("blobholder:0"))
    xpath = QStringLiteral("file:content");
  // The text of a note is fetched by an operation and not from the URL. Clearing the URL makes
  // download() take that way.
  if (xpath == QLatin1String("note:note"))
    url.clear();
  const std::optional<Blob> blob = info->get_blob(xpath);
  if (!blob) {
    qCWarning(lc).noquote() << QString("No blob associated with xpath %1 for file %2").arg(xpath, info->path);
    release_fetch_lock(*engine->remote(), doc_id);
    return;
  }

  const QString file_name = direct_edit_file_name(blob->name);
  Q_EMIT directEditStarting(host, file_name);
  // The xpath is part of the name, so two blobs of one document get separate folders, each with
  // its own attributes and digest.
  const QString folder_name = utils::safe_filename(doc_id + "_" + xpath);
  const QString folder_path = QDir(folder_).filePath(folder_name);
  const QString file_path = QDir(folder_path).filePath(file_name);
  // Both names are single components: checked again on the built paths all the same.
  if (QFileInfo(folder_path).absolutePath() != folder_ ||
      QFileInfo(file_path).absolutePath() != folder_path) {
    qCWarning(lc).noquote() << QString("Refusing the Direct Edit path %1").arg(file_path);
    return;
  }
  if (!QDir().mkpath(folder_path))
    throw OSError(QString("Cannot create %1").arg(folder_path));
  set_mode(folder_path, 0700);
  qCInfo(lc).noquote() << QString("Editing file at %1").arg(folder_name + "/" + file_name);
  if (file_name != blob->name)
    qCInfo(lc).noquote() << QString("Filename sanitized to %1").arg(file_name);
  if (locked_at_fetch_.contains(doc_id))
    lock_notification(folder_name + "/" + file_name, doc_id, *engine);

  // A copy with changes the server lacks is never replaced: it opens again and is sent.
  if (attr(folder_name, NAME) == file_name && has_unsent_changes(folder_name)) {
    qCInfo(lc).noquote() << QString(
                                "Document has been modified and not synchronized, opening the local copy %1")
                                .arg(file_path);
    // The attributes are left as they were. The recorded digest is still that of the version this
    // copy came from, which upload() needs to notice that the server's blob has changed since.
    queue_upload(folder_name + "/" + file_name);
    open_file(file_path, clock_.elapsed() - start_ms);
    return;
  }

  QString downloaded;
  // Nothing to edit: the server lock taken for it goes.
  struct ReleaseUnlessOpened {
    DirectEdit *self;
    Remote &remote;
    QString doc_id;
    bool opened = false;
    // Covers the plain returns below, including those inside catch blocks, where the exception
    // already counts as caught. It does nothing while an exception is leaving the function.
    ~ReleaseUnlessOpened() {
      if (!opened && !std::uncaught_exceptions())
        self->release_fetch_lock(remote, doc_id);
    }
  } release{this, *engine->remote(), doc_id};
  try {
    downloaded = download(*engine, *info, *blob, xpath, file_name, url);
  } catch (const orvane::ConnectionError &error) {
    qCWarning(lc).noquote() << QString("Unable to perform Direct Edit: %1").arg(error.what());
    return;
  } catch (const NotFound &error) {
    Q_EMIT directEditError("DIRECT_EDIT_DOC_NOT_FOUND", {info->name}, QString::fromUtf8(error.what()));
    return;
  } catch (const orvane::HTTPError &error) {
    // A 404 means that the document or its blob is gone, and the user is told so. Other statuses
    // go up to edit(), which logs them.
    if (error.status != 404)
      throw;
    Q_EMIT directEditError("DIRECT_EDIT_DOC_NOT_FOUND", {info->name}, error.message());
    return;
  }
  if (downloaded.isEmpty()) {
    qCWarning(lc).noquote() << "Download failed";
    return;
  }

  // The attributes are written before the file is moved into the folder. The watcher's event for
  // the move then finds the name recorded, and upload() finds equal digests and sends nothing.
  set_attr(folder_name, UID, info->uid);
  set_attr(folder_name, SERVER, server_url);
  if (!user.isEmpty())
    set_attr(folder_name, USER, user);
  set_attr(folder_name, XPATH, xpath);
  QString algorithm = blob->digest_algorithm;
  QString digest = blob->digest;
  // A server digest in no known form cannot be compared later, so the downloaded file is hashed
  // instead, with the blob's algorithm or md5. That way the first save is measured against the
  // content as it was received.
  if (digest.isEmpty() || !orvane::get_digest_algorithm(digest)) {
    algorithm = algorithm.isEmpty() ? QStringLiteral("md5") : algorithm;
    digest = utils::compute_digest(downloaded, algorithm);
  }
  set_attr(folder_name, DIGEST, digest);
  set_attr(folder_name, ALGORITHM, algorithm);
  set_attr(folder_name, NAME, file_name);
  // The rename comes after the download is complete and checked, so the application does not meet
  // a half-written file under the final name.
  utils::safe_rename(downloaded, file_path);
  set_mode(file_path, 0600);
  QDir(QFileInfo(downloaded).absolutePath()).removeRecursively();
  // Set before the application is started: from this point the server lock stays, even when no
  // application is associated with the file.
  release.opened = true;
  open_file(file_path, clock_.elapsed() - start_ms);
}

// Gives the document when it may be edited, or nothing once the reason has been signalled or the
// credentials marked as invalid. Refusals found after a successful fetch release the lock taken
// here.
std::optional<OrvaneDocumentInfo> DirectEdit::prepare_edit(Engine &engine, const QString &server_url,
                                                           const QString &doc_id, const QString &user) {
  const QString host = QUrl(server_url).host();
  Remote &remote = *engine.remote();
  QJsonObject doc;
  try {
    if (host_.auto_lock && host_.auto_lock()) {
      // The lock comes before the fetch, so that what is read cannot be changed by someone else
      // afterwards. It is noted after the call succeeds, since a noted lock is one that will be
      // released.
      remote.lock(doc_id);
      locked_at_fetch_.insert(doc_id);
      // The lock's answer lacks the properties and permissions: the document is read again.
      doc = remote.fetch(doc_id, {{"fetch-document", "lock"}}, {"permissions"});
    } else {
      qCWarning(lc).noquote() << "Server-side document locking is disabled: you are not protected against "
                                 "concurrent updates.";
      doc = remote.fetch(doc_id, {{"fetch-document", "lock"}}, {"permissions"});
    }
  } catch (const orvane::Forbidden &) {
    qCWarning(lc).noquote()
        << QString("Access to the document %1 on server %2 is forbidden for user %3").arg(doc_id, host, user);
    Q_EMIT directEditForbidden(doc_id, host, user);
    return std::nullopt;
  } catch (const orvane::Unauthorized &) {
    engine.set_invalid_credentials(true);
    return std::nullopt;
  } catch (const NotFound &) {
    Q_EMIT directEditError("DIRECT_EDIT_NOT_FOUND", {doc_id, host});
    return std::nullopt;
  } catch (const orvane::HTTPError &error) {
    const std::optional<QString> owner = locked_by(error);
    // An HTTP error that names no lock owner has another cause and goes up to edit().
    if (!owner)
      throw;
    if (owner->compare(engine.remote_user(), Qt::CaseInsensitive) == 0) {
      // This account holds the lock already (an earlier open): fetch the document as it is.
      doc = remote.fetch(doc_id, {{"fetch-document", "lock"}}, {"permissions"});
      locked_at_fetch_.insert(doc_id);
    } else {
      // Nothing is downloaded: the name and date only, for the user.
      QString name = doc_id;
      // The lookup of name and date serves the message alone. If it fails, the message shows the
      // document id and an empty date.
      QString date;
      try {
        const OrvaneDocumentInfo locked = OrvaneDocumentInfo::from_dict(
            completed(remote.fetch(doc_id, {{"fetch-document", "lock"}}), remote));
        name = locked.name;
        if (locked.lock_created)
          date = locked.lock_created->toString(Qt::ISODate);
      } catch (const ThreadInterrupt &) {
        throw;
      } catch (const std::exception &) {
      }
      const QString full_name = engine.get_user_full_name(*owner);
      qCInfo(lc).noquote() << QString("Doc %1 was locked by %2 (%3) on %4, edit not allowed")
                                  .arg(name, full_name, *owner, date);
      Q_EMIT directEditLocked(name, full_name, date);
      return std::nullopt;
    }
  }
  if (doc.isEmpty()) {
    qCWarning(lc).noquote() << "Cannot parse the server response: invalid data from the server";
    Q_EMIT directEditError("DIRECT_EDIT_BAD_RESPONSE", {doc_id, host});
    release_fetch_lock(remote, doc_id);
    return std::nullopt;
  }
  OrvaneDocumentInfo info;
  try {
    info = OrvaneDocumentInfo::from_dict(completed(doc, remote));
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Cannot parse the server response: invalid data from the server"
                            << error.what();
    Q_EMIT directEditError("DIRECT_EDIT_BAD_RESPONSE", {doc_id, host});
    release_fetch_lock(remote, doc_id);
    return std::nullopt;
  }
  if (info.is_version) {
    Q_EMIT directEditError("DIRECT_EDIT_VERSION", {info.version.value_or(QString()), info.name, info.uid});
    release_fetch_lock(remote, doc_id);
    return std::nullopt;
  }
  if (info.is_proxy) {
    Q_EMIT directEditError("DIRECT_EDIT_PROXY", {info.name});
    release_fetch_lock(remote, doc_id);
    return std::nullopt;
  }
  // Needed above all when automatic locking is off: no lock was tried, so the lock of another user
  // shows up nowhere but in the fetched document. The names are compared without regard to case.
  if (info.lock_owner && !info.lock_owner->isEmpty() &&
      info.lock_owner->compare(engine.remote_user(), Qt::CaseInsensitive) != 0) {
    const QString full_name = engine.get_user_full_name(*info.lock_owner);
    const QString date = info.lock_created ? info.lock_created->toString(Qt::ISODate) : QString();
    qCInfo(lc).noquote() << QString("Doc %1 was locked by %2 (%3) on %4, edit not allowed")
                                .arg(info.name, full_name, *info.lock_owner, date);
    Q_EMIT directEditLocked(info.name, full_name, date);
    release_fetch_lock(remote, doc_id);
    return std::nullopt;
  }
  // A list such as ["Read"] stops the edit. When the server sends no permissions at all, the edit
  // goes on and a refusal would come with the upload.
  if (info.permissions && !info.permissions->contains("Write")) {
    qCInfo(lc).noquote() << QString("Doc %1 is readonly for you, edit not allowed").arg(info.name);
    Q_EMIT directEditReadonly(info.name);
    release_fetch_lock(remote, doc_id);
    return std::nullopt;
  }
  return info;
}

void DirectEdit::release_fetch_lock(Remote &remote, const QString &doc_id) {
  // The edit stops: the lock taken to fetch the document goes.
  if (!locked_at_fetch_.remove(doc_id))
    return;
  try {
    remote.unlock(doc_id);
  } catch (const ThreadInterrupt &) {
    throw;
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << QString("Cannot unlock document %1: %2").arg(doc_id, error.what());
  }
}

// Returns the path of a temporary file, or an empty text when the content could not be had intact;
// other failures are thrown. It tries a synchronized copy with the same digest first, then the
// download URL if there is one, and otherwise the server's operations.
QString DirectEdit::download(Engine &engine, const OrvaneDocumentInfo &info, const Blob &blob,
                             const QString &xpath, const QString &file_name, const QString &url) {
  // A separate folder keeps partial files away from the edited document. handle_event() ignores
  // names that end in ".dl", and cleanup() removes such folders when they are left over.
  const QString dl_folder = QDir(folder_).filePath(info.uid + ".dl");
  if (!QDir().mkpath(dl_folder))
    throw OSError(QString("Cannot create %1").arg(dl_folder));
  set_mode(dl_folder, 0700);
  const QString tmp = QDir(dl_folder).filePath(file_name);
  // A file left by an earlier attempt must not be taken for content of this one.
  QFile::remove(tmp);
  Remote &remote = *engine.remote();
  struct Cleanup {
    QString tmp;
    bool keep = false;
    // Removes the temporary file on each way out, exceptions included, unless keep was set because
    // its path is returned.
    ~Cleanup() {
      if (!keep)
        QFile::remove(tmp);
    }
  } cleanup{tmp};

  // A synchronized copy with the same digest saves the download, once checked.
  if (!blob.digest.isEmpty() && engine.dao()) {
    if (const std::optional<DocPair> pair = engine.dao()->get_valid_duplicate_file(blob.digest)) {
      const QString source = engine.local().abspath(pair->local_path);
      const QString algorithm = blob.digest_algorithm.isEmpty()
                                    ? orvane::get_digest_algorithm(blob.digest).value_or("md5")
                                    : blob.digest_algorithm;
      // The synchronized file may have changed since it was recorded: the bytes copied are hashed.
      const std::optional<QString> copied = copy_with_digest(source, tmp, algorithm);
      if (copied) {
        qCInfo(lc).noquote()
            << QString("Local file matches remote digest %1, copied it from %2").arg(blob.digest, source);
        if (*copied == blob.digest) {
          cleanup.keep = true;
          return tmp;
        }
        qCWarning(lc).noquote()
            << QString("The copy of %1 does not match the digest %2: downloading").arg(source, blob.digest);
      }
      // The copy failed or had other content, so the download below has to start without it.
      QFile::remove(tmp);
    }
  }

  // The bytes are written to tmp. This path is the one under which the transfer's record is
  // removed below.
  const QString record_path = QDir(folder_).filePath(info.uid + "_" + xpath + "/" + file_name);
  if (!url.isEmpty()) {
    // The percent sign is among the characters left alone, because the URL may already be encoded:
    // "%20" stays as it is and does not become "%2520".
    const QString encoded = QString::fromUtf8(QUrl::toPercentEncoding(url, "/:?&=%"));
    for (int attempt = 1; attempt <= max_errors_; ++attempt) {
      try {
        remote.download(encoded, record_path, tmp, blob.digest, std::nullopt, engine.uid(), true);
        if (TransferStore *store = remote.dao())
          store->remove_transfer(TransferKind::Download, std::nullopt, record_path);
        cleanup.keep = true;
        return tmp;
      } catch (const orvane::CorruptedFile &) {
        // The record of the damaged transfer goes together with its file, so the next attempt does
        // not find a trace of it.
        if (TransferStore *store = remote.dao())
          store->remove_transfer(TransferKind::Download, std::nullopt, record_path);
        QFile::remove(tmp);
        if (attempt == max_errors_) {
          Q_EMIT directEditError("DIRECT_EDIT_CORRUPTED_DOWNLOAD_FAILURE", {});
          return QString();
        }
        Q_EMIT directEditError("DIRECT_EDIT_CORRUPTED_DOWNLOAD_RETRY", {});
        // The wait grows with each attempt. With a limit of 3, it is 5 seconds after the first
        // failure and 10 after the second, and the third gives up.
        wait_seconds(5 * attempt);
      } catch (...) {
        if (TransferStore *store = remote.dao())
          store->remove_transfer(TransferKind::Download, std::nullopt, record_path);
        // Errors other than a damaged file are not retried here. The record is dropped and the
        // caller decides.
        throw;
      }
    }
    return QString();
  }
  QJsonObject extra;
  if (xpath != QLatin1String("note:note"))
    extra.insert("xpath", xpath);
  if (xpath == QLatin1String("note:note") || info.doc_type.value_or(QString()) == QLatin1String("Note"))
    remote.get_note(info.uid, tmp);
  else
    remote.get_blob(info.uid, tmp, extra);
  // In the URL branch the digest is handed to the download call, while the two calls above receive
  // none, so the comparison is made here. A mismatch is reported at once, without a retry. If no
  // algorithm can be found, the content is accepted as it is.
  if (!blob.digest.isEmpty()) {
    const QString algorithm = blob.digest_algorithm.isEmpty()
                                  ? orvane::get_digest_algorithm(blob.digest).value_or(QString())
                                  : blob.digest_algorithm;
    if (!algorithm.isEmpty() && utils::compute_digest(tmp, algorithm) != blob.digest) {
      Q_EMIT directEditError("DIRECT_EDIT_CORRUPTED_DOWNLOAD_FAILURE", {});
      return QString();
    }
  }
  cleanup.keep = true;
  return tmp;
}

void DirectEdit::open_file(const QString &path, qint64 elapsed_ms) {
  const QString name = QFileInfo(path).fileName();
  // Sent before the application is asked to open the file, so it tells that the file is ready and
  // not that an application has shown it.
  Q_EMIT openDocument(name, elapsed_ms);
  try {
    if (host_.open_file)
      host_.open_file(path);
  } catch (const NoAssociatedSoftware &error) {
    qCWarning(lc).noquote()
        << QString("No application is associated with %1 (%2)").arg(error.filename, error.mimetype);
    Q_EMIT directEditError("DIRECT_EDIT_NO_ASSOCIATED_SOFTWARE", {error.filename, error.mimetype});
  }
}

// Sleeps in steps of 50 ms and calls _interact() between them, so the thread does not stay deaf
// for the whole wait.
void DirectEdit::wait_seconds(int seconds) {
  const qint64 until = clock_.elapsed() + seconds * 1000LL;
  while (clock_.elapsed() < until) {
    _interact();
    QThread::msleep(50);
  }
}

// The service loop

void DirectEdit::_execute() {
  // cleanup() reads attributes through local_, so local_ must be set first. The watcher starts
  // after the clean-up, so the folders removed there cause no events.
  local_ = get_local_client(folder_);
  cleanup();
  {
    QMutexLocker locker(&watcher_mutex_);
    watcher_ = std::make_unique<FsWatcher>();
    // With a direct connection the handler runs in the thread that emits the event. It does no
    // more than append under the mutex, and handle_events() does the work in this thread.
    connect(
        watcher_.get(), &FsWatcher::fileSystemEvent, this,
        [this](const FsEvent &event) {
          QMutexLocker queue_locker(&queue_mutex_);
          event_queue_.push_back(event);
        },
        Qt::DirectConnection);
    watcher_->watch(folder_);
    watcher_->start();
  }
  qCInfo(lc).noquote() << QString("Watching FS modification on %1").arg(folder_);
  // The loop below has no normal end and is left by an exception. This object's destructor is what
  // stops the watcher then.
  struct StopWatcher {
    DirectEdit *self;
    ~StopWatcher() {
      QMutexLocker locker(&self->watcher_mutex_);
      qCInfo(lc).noquote() << "Stopping the FS observer thread";
      try {
        if (self->watcher_)
          self->watcher_->stop();
      } catch (const std::exception &) {
        qCWarning(lc).noquote() << "Cannot stop the FS observer";
      }
    }
  } stop_watcher{this};

  for (;;) {
    _interact();
    try {
      // Locks come first, so the lock attribute is up to date when an upload reads it. Retries
      // come before uploads, so one that is due is sent in the same pass. Events come last, so
      // their uploads wait for the next pass. An error in one step skips the later ones until
      // then.
      handle_lock_queue();
      handle_error_queue();
      handle_upload_queue();
      handle_events();
    } catch (const ThreadInterrupt &) {
      throw;
    } catch (const NotFound &) {
    } catch (const std::exception &error) {
      qCCritical(lc).noquote() << QString("Unhandled Direct Edit error: %1").arg(error.what());
    }
    // About half a second between passes, in short steps. Several events of one save can gather in
    // that time and end as a single upload.
    for (int i = 0; i < 5; ++i) {
      QThread::msleep(100);
      _interact();
    }
  }
}

void DirectEdit::remove_folder(const QString &path) {
  qCInfo(lc).noquote() << QString("Removing %1").arg(path);
  QDir(path).removeRecursively();
}

// Decides what to do with the folders of earlier runs. Unsent changes are queued and kept. Of the
// rest, a folder goes when its details are no longer usable, or when it holds nothing but the
// edited file and temporary files and has no lock row.
void DirectEdit::cleanup() {
  if (!QFileInfo(folder_).isDir()) {
    QDir().mkpath(folder_);
    set_mode(folder_, 0700);
    return;
  }
  set_mode(folder_, 0700);
  qCInfo(lc).noquote() << "Cleanup Direct Edit folder";
  const QStringList locked = autolocker_ ? autolocker_->locked_paths() : QStringList();
  const QFileInfoList entries =
      QDir(folder_).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  for (const QFileInfo &entry : entries) {
    const QString path = entry.absoluteFilePath();
    // A symbolic link is passed over even when it points to a folder, so the clean-up does not
    // work through it on files elsewhere.
    if (!entry.isDir() || entry.isSymLink()) {
      qCDebug(lc).noquote() << QString("Skipping clean-up of %1 (not a folder)").arg(path);
      continue;
    }
    const QString name = entry.fileName();
    if (!is_direct_edit_entry(name)) {
      qCDebug(lc).noquote() << QString("Skipping clean-up of %1 (invalid folder name)").arg(path);
      continue;
    }
    QDir dir(path);
    const QStringList children = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (children.isEmpty() || name.endsWith(".dl")) {
      remove_folder(path);
      continue;
    }
    const QString file_name = attr(name, NAME);
    // The folder has content but no known edited file. What it holds cannot be judged, so it
    // stays.
    if (file_name.isEmpty() || !QFileInfo(dir.filePath(file_name)).isFile())
      continue;
    try {
      // This test comes before the one for usable details, so changed work is kept even when its
      // engine is missing at the moment.
      if (has_unsent_changes(name)) {
        qCInfo(lc).noquote() << "Document has been modified and not synchronized, add to upload queue";
        queue_upload(name + "/" + file_name);
        continue;
      }
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << QString("Unhandled clean-up error: %1").arg(error.what());
      continue;
    }
    try {
      get_details(name);
    } catch (const std::exception &) {
      remove_folder(path);
      continue;
    }
    // Counts the children that are neither temporary nor generated. With "a.odt" and "notes.txt"
    // the count is 2, so the user put something there and the folder stays. With "a.odt" alone it
    // is 1 and the folder may go.
    int counted = 0;
    for (const QString &child : children)
      if (!utils::is_generated_tmp_file(child).ignore && !LocalClientMixin::is_temp_file(child))
        ++counted;
    const bool is_locked = std::any_of(locked.begin(), locked.end(), [&](const QString &locked_path) {
      return utils::path_is_same_or_inside(locked_path, path);
    });
    // A locked folder has to stay because releasing the orphan lock needs its attributes to find
    // the document and the engine.
    if (counted > 1 || is_locked)
      continue;
    remove_folder(path);
  }
}

void DirectEdit::lock_notification(const QString &ref, const QString &uid, Engine &engine) {
  Q_UNUSED(uid)
  Q_UNUSED(engine)
  if (autolocker_)
    Q_EMIT autolocker_->documentLocked(QFileInfo(ref).fileName());
}

// Works on a private copy of the queue, so the mutex is not held during server requests. Items
// that fail because the server cannot be reached are collected in "again" and return to the queue
// for the next pass.
void DirectEdit::handle_lock_queue() {
  std::deque<LockItem> items;
  {
    QMutexLocker locker(&queue_mutex_);
    items.swap(lock_queue_);
  }
  std::deque<LockItem> again;
  for (const LockItem &item : items) {
    const QString &ref = item.ref;
    const QString &action = item.action;
    const QString folder_ref = folder_ref_of(ref);
    const QString path = local_->abspath(ref);
    qCInfo(lc).noquote() << QString("Handling Direct Edit lock queue: action=%1, ref=%2").arg(action, ref);
    Details details;
    try {
      details = get_details(ref);
    } catch (const NotFound &) {
      // With the details gone, there is no document to unlock on the server. The auto-locker's row
      // is dropped all the same, or the path would be reported as an orphan at each start.
      if (action == QLatin1String("unlock_orphan") && autolocker_)
        autolocker_->orphan_unlocked(path);
      continue;
    }
    Remote &remote = *details.engine->remote();
    const QString user = details.engine->remote_user();
    try {
      if (action == QLatin1String("lock")) {
        // The setting is read again for each item, so switching automatic locking off also applies
        // to requests that are already queued.
        if (!host_.auto_lock || !host_.auto_lock())
          continue;
        // Locked when it was fetched, and not released since: no request needed.
        if (!locked_at_fetch_.remove(details.uid)) {
          try {
            remote.lock(details.uid);
          } catch (const orvane::HTTPError &error) {
            const std::optional<QString> owner = locked_by(error);
            if (!owner)
              throw;
            // A refusal that names this account means that the lock is already held, which is as
            // good as success. One that names another user becomes an error shown to the user.
            if (owner->compare(user, Qt::CaseInsensitive) != 0)
              throw DocumentAlreadyLocked(*owner);
            qCDebug(lc).noquote() << "You already locked that document!";
          }
        }
        // Written once the lock is held: until then every upload checks the server first.
        set_attr(folder_ref, LOCK, "1");
        lock_notification(ref, details.uid, *details.engine);
        continue;
      }
      bool purge = false;
      locked_at_fetch_.remove(details.uid);
      try {
        // The figures gathered for this file travel with the unlock request, and take() removes
        // them so that they are not sent a second time.
        remote.unlock(details.uid, file_metrics_.take(ref));
      } catch (const NotFound &) {
        purge = true;
      } catch (const orvane::HTTPError &error) {
        const std::optional<QString> owner = locked_by(error);
        if (!owner)
          throw;
        qCInfo(lc).noquote() << QString("Skipping document unlock as it's locked by %1").arg(*owner);
        // Another user holds the lock, so nothing remains to be released for this account. The
        // case is handled like a document that is gone: the local traces of the lock are removed.
        purge = true;
      }
      if (purge || action == QLatin1String("unlock_orphan")) {
        qCInfo(lc).noquote() << QString("Remove orphan: %1").arg(path);
        if (autolocker_)
          autolocker_->orphan_unlocked(path);
        remove_attr(folder_ref, LOCK);
        // The folder goes when the document is gone or locked by someone else, but not while it
        // holds unsent changes. An orphan that was unlocked normally keeps its folder.
        if (purge && !has_unsent_changes(folder_ref))
          remove_folder(local_->abspath(folder_ref));
        continue;
      }
      // Without this attribute, a later upload fetches the document again and checks for a
      // conflict before it sends.
      remove_attr(folder_ref, LOCK);
      if (autolocker_)
        Q_EMIT autolocker_->documentUnlocked(QFileInfo(path).fileName());
    } catch (const NotFound &) {
      qCInfo(lc).noquote() << QString("Document %1 no more exists").arg(ref);
    } catch (const DocumentAlreadyLocked &error) {
      qCWarning(lc).noquote() << QString("Document %1 already locked by %2").arg(ref, error.username);
      Q_EMIT directEditLockError(action, QFileInfo(path).fileName(), details.uid);
    } catch (const orvane::Forbidden &) {
      qCWarning(lc).noquote() << QString("Document %1 cannot be locked for %2").arg(ref, user);
      Q_EMIT directEditLockError(action, QFileInfo(path).fileName(), details.uid);
    } catch (const orvane::ConnectionError &) {
      qCWarning(lc).noquote() << QString("Connection error while trying to %1 document %2").arg(action, ref);
      // The request stays valid and is tried again in the next pass. No count is kept, so this
      // goes on for as long as the connection is down.
      again.push_back(item);
    } catch (const orvane::HTTPError &error) {
      if (!is_server_unavailable(error.status)) {
        QMutexLocker locker(&queue_mutex_);
        for (auto it = again.rbegin(); it != again.rend(); ++it)
          lock_queue_.push_front(*it);
        throw;
      }
      qCWarning(lc).noquote() << QString("Server error while trying to %1 document %2").arg(action, ref);
      again.push_back(item);
    } catch (const ThreadInterrupt &) {
      throw;
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << QString("Cannot %1 document %2: %3").arg(action, ref, error.what());
      Q_EMIT directEditLockError(action, QFileInfo(path).fileName(), details.uid);
    }
  }
  QMutexLocker locker(&queue_mutex_);
  for (const LockItem &item : again)
    lock_queue_.push_back(item);
}

// Moves the uploads whose waiting time is over back into the upload queue. They are collected
// first and queued after the block, because queue_upload() takes the same mutex, which is not
// recursive.
void DirectEdit::handle_error_queue() {
  const qint64 now = now_ms();
  QStringList due;
  {
    QMutexLocker locker(&queue_mutex_);
    for (auto it = error_queue_.begin(); it != error_queue_.end();) {
      if (it->second <= now) {
        due << it->first;
        it = error_queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const QString &ref : due)
    queue_upload(ref);
}

// Runs until the queue is empty. The item is removed before its upload and the mutex released, so
// events can add refs meanwhile. If an upload throws, the refs behind it stay queued for the next
// pass.
void DirectEdit::handle_upload_queue() {
  for (;;) {
    QString ref;
    {
      QMutexLocker locker(&queue_mutex_);
      if (upload_queue_.empty())
        return;
      ref = upload_queue_.front();
      upload_queue_.pop_front();
    }
    _interact();
    upload(ref);
  }
}

void DirectEdit::upload(const QString &ref) {
  const QString path = local_->abspath(ref);
  if (QFileInfo(path).isDir()) {
    qCDebug(lc).noquote() << QString("Skipping Direct Edit queue ref %1 (folder)").arg(ref);
    return;
  }
  qCInfo(lc).noquote() << QString("Handling Direct Edit queue ref: %1").arg(ref);
  // Throws NotFound when the folder has no usable details. The service loop catches that silently,
  // and the ref is dropped.
  const Details details = get_details(ref);
  const QString folder_ref = folder_ref_of(ref);
  QString xpath = details.xpath;
  if (xpath.isEmpty()) {
    xpath = QStringLiteral("file:content");
    qCInfo(lc).noquote() << QString("Direct Edit on %1 has no xpath, defaulting to %2").arg(ref, xpath);
  }
  const QString algorithm = details.digest_func.isEmpty() ? QStringLiteral("md5") : details.digest_func;
  // Kept for later: the digest recorded after the upload is the one taken here, before the file is
  // sent.
  const QString local_digest = utils::compute_digest(path, algorithm);
  // Many events change nothing, such as the file being put in place by run_edit() or a save
  // without edits. They end here without a request.
  if (local_digest == details.digest)
    return;
  qCInfo(lc).noquote() << QString("Local digest %1 is different from the recorded one %2 - modification "
                                  "detected for %3")
                              .arg(local_digest, details.digest, ref);
  Engine &engine = *details.engine;
  Remote &remote = *engine.remote();
  const QString host = QUrl(details.server_url).host();
  const qint64 start_ms = clock_.elapsed();
  try {
    // Without the server lock held by this account, someone else may have changed the document.
    if (!details.editing) {
      const QJsonObject doc = remote.fetch(details.uid, {{"fetch-document", "lock"}}, {"permissions"});
      const OrvaneDocumentInfo info = OrvaneDocumentInfo::from_dict(completed(doc, remote));
      if (info.is_version) {
        qCWarning(lc).noquote() << QString(
                                       "Unable to process Direct Edit on %1 (%2) because it is a version.")
                                       .arg(info.name, info.uid);
        return;
      }
      if (info.is_proxy) {
        qCWarning(lc).noquote() << QString("Unable to process Direct Edit on %1 (%2) because it is a proxy.")
                                       .arg(info.name, info.uid);
        return;
      }
      const std::optional<Blob> blob = info.get_blob(xpath);
      // Say the recorded digest is A and the local one B. A server blob with A has not changed, so
      // B is uploaded; a server blob with C was changed by someone else, and that is a conflict. A
      // server that sends no digest or no algorithm gives nothing to compare, and the upload goes
      // on.
      if (blob && !blob->digest.isEmpty() && !blob->digest_algorithm.isEmpty() &&
          blob->digest != details.digest) {
        qCWarning(lc).noquote() << QString(
                                       "Remote digest %1 is different from the recorded one %2 - conflict "
                                       "detected for %3")
                                       .arg(blob->digest, details.digest, ref);
        // The ref is not queued again, so the file waits for the user. force_update() with this
        // digest is the way to go on with the local copy.
        Q_EMIT directEditConflict(QFileInfo(path).fileName(), ref, blob->digest);
        if (CustomPollMetrics *metrics = remote.metrics())
          metrics->send({{"directEdit.conflict.hit", 1}});
        return;
      }
    }
    qCInfo(lc).noquote() << QString("Uploading file %1").arg(path);
    UploadArgs args;
    args.path = path;
    args.filename = QFileInfo(path).fileName();
    args.engine_uid = engine.uid();
    args.is_direct_edit = true;
    // A note has no file xpath, so it goes through another operation that takes just the document.
    if (xpath == QLatin1String("note:note")) {
      args.command = QStringLiteral("OrvaneTessal.AttachBlob");
      args.params = {{"document", details.uid}};
    } else {
      args.command = QStringLiteral("Blob.AttachOnDocument");
      args.params = {{"document", details.uid}, {"xpath", xpath}, {"void_op", true}};
    }
    remote.upload(args);
    // A save seen by handle_event() leaves an entry for the ref. No entry means that the change
    // was made while nobody was watching, so the upload counts as a recovery.
    if (!file_metrics_.contains(ref)) {
      if (CustomPollMetrics *metrics = remote.metrics())
        metrics->send({{"directEdit.recovery.hit", 1}});
      qCInfo(lc).noquote() << QString("directEdit.recovery.hit for %1").arg(ref);
    }
    // The digest from before the upload is stored on purpose. If the user saved again meanwhile,
    // the file differs from this value and the next pass sends it.
    set_attr(folder_ref, DIGEST, local_digest);
    // The failures counted so far no longer matter, and a later problem gets the full number of
    // attempts.
    upload_errors_.remove(ref);
    const QString name = QFileInfo(path).fileName();
    Q_EMIT directEditUploadCompleted(name);
    Q_EMIT editDocument(name, clock_.elapsed() - start_ms);
  } catch (const ThreadInterrupt &) {
    // The upload did not finish, so the ref returns to the queue before the interrupt goes on.
    queue_upload(ref);
    throw;
  } catch (const NotFound &) {
  } catch (const orvane::Forbidden &) {
    qCWarning(lc).noquote() << QString(
                                   "Upload queue error: Access to the document %1 on server %2 is forbidden "
                                   "for user %3")
                                   .arg(ref, host, details.user);
    Q_EMIT directEditForbidden(ref, host, details.user);
  } catch (const orvane::ConnectionError &) {
    qCWarning(lc).noquote() << QString("Connection error while uploading %1").arg(ref);
    count_failure(ref, path);
  } catch (const orvane::HTTPError &error) {
    // A version cannot be changed, so a retry would fail in the same way. The ref is dropped
    // without counting a failure.
    if (error.status == 500 && error.message().contains("Cannot set property on a version")) {
      qCWarning(lc).noquote()
          << QString("Unable to process Direct Edit on %1 because it is a version.").arg(ref);
      return;
    }
    if (error.status == 413) {
      qCWarning(lc).noquote()
          << QString("Unable to process Direct Edit on %1 because it is a proxy.").arg(ref);
      return;
    }
    if (is_server_unavailable(error.status))
      qCWarning(lc).noquote()
          << QString("Skipping Direct Edit queue ref %1 because server is unavailable.").arg(ref);
    else
      qCWarning(lc).noquote()
          << QString("Direct Edit unhandled HTTP error for ref %1: %2").arg(ref, error.what());
    // Both kinds of HTTP error count the same; just the log message differs.
    count_failure(ref, path);
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << QString("Direct Edit unhandled error for ref %1: %2").arg(ref, error.what());
    count_failure(ref, path);
  }
}

// Schedules another attempt or gives up. With a limit of 3, the first and second failures put the
// ref into the error queue with a due time, and the third tells the user and sends the figures
// gathered for the file.
void DirectEdit::count_failure(const QString &ref, const QString &path) {
  QJsonObject &metrics = file_metrics_[ref];
  metrics["directEdit.error.count"] = metrics.value("directEdit.error.count").toInt() + 1;
  const int failures = ++upload_errors_[ref];
  if (failures < max_errors_) {
    QMutexLocker locker(&queue_mutex_);
    // A delay set on this object wins, including 0; a negative value means that the option
    // decides.
    const qint64 delay_s = retry_delay_s_ >= 0 ? retry_delay_s_ : Options::get_int("delay");
    error_queue_.append({ref, now_ms() + delay_s * 1000LL});
    return;
  }
  qCWarning(lc).noquote() << QString("Upload queue: too many failures for %1, skipping it!").arg(ref);
  const QString folder = QFileInfo(path).absolutePath();
  const QString target =
      QStringLiteral("file:///") +
      QString::fromUtf8(QUrl::toPercentEncoding(folder.mid(folder.startsWith('/') ? 1 : 0), "/"));
  Q_EMIT directEditUploadFailed(target, QFileInfo(path).fileName());
  Q_EMIT directEditError("DIRECT_EDIT_UPLOAD_FAILED", {QFileInfo(path).fileName()}, target);
  try {
    // The engine is looked up again through the folder's details. If that fails, the figures stay
    // in memory and the user has still been told.
    send_metrics(ref, get_details(ref).engine);
  } catch (const std::exception &) {
  }
  // Starts from zero again, so a later save of the same file gets its full number of attempts.
  upload_errors_.remove(ref);
}

void DirectEdit::send_metrics(const QString &ref, Engine *engine) {
  // Taking the figures out of the map keeps them from being sent twice. They are gone even when
  // there is no engine to send them to.
  const QJsonObject metrics = file_metrics_.take(ref);
  if (engine && engine->remote() && engine->remote()->metrics() && !metrics.isEmpty())
    engine->remote()->metrics()->send(metrics);
}

void DirectEdit::handle_events() {
  std::deque<FsEvent> events;
  {
    QMutexLocker locker(&queue_mutex_);
    events.swap(event_queue_);
  }
  for (const FsEvent &event : events) {
    // Each event has its own handler, so one that fails is logged and the rest of the batch is
    // still treated.
    try {
      handle_event(event);
    } catch (const ThreadInterrupt &) {
      throw;
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << QString("Watchdog error: %1").arg(error.what());
    }
  }
}

void DirectEdit::handle_event(const FsEvent &event) {
  if (event.is_folder)
    return;
  const bool moved = event.type == FsEvent::Type::Moved;
  // Many applications save to a temporary file and rename it over the document. For such a move
  // the new name tells which file was saved.
  const QString raw = moved ? event.dest_path : event.src_path;
  const bool deleted = event.type == FsEvent::Type::Deleted;
  const QString path = deleted ? raw : utils::normalize_event_filename(raw);
  const QString ref = ref_of(path);
  // Only files right inside a document folder matter.
  if (ref.count('/') != 1)
    return;
  const QString folder_ref = folder_ref_of(ref);
  // Leaves out folders not made by an edit, and the download folder, whose partial files must not
  // be uploaded.
  if (!is_direct_edit_entry(folder_ref) || folder_ref.endsWith(".dl"))
    return;
  qCDebug(lc).noquote() << QString("Handling watchdog event [%1] on %2").arg(event.type_name(), path);
  const QString edited = attr(folder_ref, NAME);
  // The name is recorded before the file is moved in, so a folder without one has no document
  // ready to be edited.
  if (edited.isEmpty())
    return;
  const bool editing = attr(folder_ref, LOCK) == QLatin1String("1");
  const bool auto_lock = host_.auto_lock && host_.auto_lock();
  const QString name = QFileInfo(path).fileName();
  const QString edited_path = QDir(local_->abspath(folder_ref)).filePath(edited);
  if (name != edited) {
    // Office applications put small files with these prefixes beside a document while it is open.
    // Other files next to the document are ignored.
    if (!name.startsWith("~$") && !name.startsWith(".~lock."))
      return;
    if (deleted) {
      // The owner file has gone, so the document was probably closed. Dropping the attribute makes
      // the next upload check the server for a conflict first.
      remove_attr(folder_ref, LOCK);
    } else if (!editing && auto_lock && autolocker_) {
      // The path handed over is the document's, not the owner file's, because the document is what
      // gets locked.
      autolocker_->set_autolock(edited_path, this);
    }
    return;
  }
  if (!editing && auto_lock && autolocker_ && !deleted)
    autolocker_->set_autolock(edited_path, this);
  // A deletion is not sent to the server. An application that deletes and rewrites the file causes
  // another event, and that one queues the upload.
  if (deleted)
    return;
  queue_upload(ref);
  // Besides counting saves, this entry tells upload() that the change was seen as it happened.
  QJsonObject &metrics = file_metrics_[ref];
  metrics["directEdit.save.count"] = metrics.value("directEdit.save.count").toInt() + 1;
}

} // namespace ovtessal
