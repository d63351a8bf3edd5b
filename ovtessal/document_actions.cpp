/*
 * Turns a local path into an action on its document. The remote id stored on the item and the root
 * mark found on it or a folder above it together lead to an engine, which builds the URL to open
 * in the browser or copy to the clipboard. The engines are asked for again at each call, so no
 * list of them is kept here. A failure is logged, rethrown or handed back through `reason`,
 * depending on the method and on whether the caller gave one.
 */
#include "ovtessal/document_actions.h"

#include "ovtessal/client/local/local_client.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/utils.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/osi/os_integration.h"

#include <QFileInfo>
#include <QLoggingCategory>

namespace ovtessal {

using namespace utils;

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.manager")
} // namespace

DocumentActions::DocumentActions(AbstractOSIntegration &osi, std::function<QList<EnginePtr>()> engines)
    : osi_(osi), engines_(std::move(engines)) {}

EnginePtr DocumentActions::engine_of(const QString &uid) const {
  for (const EnginePtr &engine : engines_())
    if (engine->uid() == uid)
      return engine;
  return nullptr;
}

void DocumentActions::open_local_file(const QString &path, bool select) {
  qCInfo(lc).noquote() << QString("Launching editor on %1").arg(path);
  try {
    osi_.open_local_file(path, select);
  } catch (const OSError &error) {
    // A full disk is the one OS error passed on to the caller; the others end as a warning and a
    // normal return. The rethrow leaves the function, since the handler below belongs to the same
    // try.
    if (is_no_space_error(error.error_code())) {
      qCWarning(lc).noquote() << "Cannot open local file, disk space needed";
      throw;
    }
    qCWarning(lc).noquote() << QString("[OS] Failed to find an editor for %1").arg(path) << error.message();
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << QString("Failed to find an editor for %1").arg(path) << error.what();
  }
}

// Climbs from the path itself towards the root and returns the first mark it meets, so the nearest
// marked folder wins: "/a/b/c", "/a/b", "/a", then "/".
QString DocumentActions::get_root_id(const QString &path) const {
  QString current = normalized_path(path);
  for (;;) {
    const QString value = LocalClient::get_path_remote_id(current, ROOT_ID_NAME);
    if (!value.isEmpty())
      return value;
    const QString parent = QFileInfo(current).absolutePath();
    // The parent of "/" is "/" again; without this test an unmarked path would loop forever.
    if (parent == current || parent.isEmpty())
      return QString();
    current = parent;
  }
}

QString DocumentActions::get_metadata_infos(const QString &path, bool edit) const {
  const QString remote_ref = LocalClient::get_path_remote_id(path);
  if (remote_ref.isEmpty())
    throw ValueError(QString("Could not find file %1 as Orvane Tessal managed").arg(path));
  // The fourth field of the mark is the engine's uid: "a|b|c|d" gives "d". A missing mark has
  // fewer than four fields and ends as the unknown engine error.
  const QStringList fields = get_root_id(path).split('|');
  const EnginePtr engine = fields.size() >= 4 ? engine_of(fields.at(3)) : nullptr;
  if (!engine)
    throw ValueError(
        QString("Unknown engine for %1 (root_values=%2)").arg(path, "['" + fields.join("', '") + "']"));
  return engine->get_metadata_url(remote_ref, edit);
}

bool DocumentActions::open_metadata_window(const QString &path, bool edit, QString *reason) {
  const auto failed = [reason](const QString &message) {
    if (reason) {
      *reason = message;
      qCInfo(lc).noquote() << message;
    } else {
      qCWarning(lc).noquote() << message;
    }
    return false;
  };
  QString url;
  try {
    // Only ValueError becomes a refusal here; anything else the lookup raises reaches the caller.
    url = get_metadata_infos(path, edit);
  } catch (const ValueError &) {
    return failed(
        QString("The document %1 is not handled by the Orvane server or is not synchronized yet.").arg(path));
  }
  try {
    osi_.open_url(url);
  } catch (const std::exception &error) {
    return failed(QString("Cannot open %1 in the browser: %2").arg(url, QString::fromUtf8(error.what())));
  }
  return true;
}

bool DocumentActions::ctx_access_online(const QString &path, QString *reason) {
  qCInfo(lc).noquote() << QString("Opening browser window for %1").arg(path);
  return open_metadata_window(path, false, reason);
}

bool DocumentActions::ctx_edit_metadata(const QString &path, QString *reason) {
  qCInfo(lc).noquote() << QString("Opening metadata window for %1").arg(path);
  return open_metadata_window(path, true, reason);
}

QString DocumentActions::ctx_copy_share_link(const QString &path, QString *reason) {
  qCInfo(lc).noquote() << QString("Guessing the copy-share link for %1").arg(path);
  QString url;
  try {
    url = get_metadata_infos(path);
  } catch (const ValueError &error) {
    if (!reason) {
      qCWarning(lc).noquote() << error.message();
      return QString();
    }
    qCInfo(lc).noquote() << error.message();
    *reason =
        QString("The document %1 is not handled by the Orvane server or is not synchronized yet.").arg(path);
    return QString();
  }
  try {
    osi_.cb_set(url);
  } catch (const OSError &error) {
    if (!reason)
      throw;
    *reason = QString("Cannot copy %1 to the clipboard: %2").arg(url, error.message());
    qCInfo(lc).noquote() << *reason;
    return QString();
  }
  qCInfo(lc).noquote() << QString("Copied %1").arg(url);
  return url;
}

void DocumentActions::send_sync_status(const QString &path) {
  for (const EnginePtr &engine : engines_()) {
    const QString folder = engine->local_folder();
    if (!utils::path_is_same_or_inside(path, folder))
      continue;
    // With the folder "/home/u/T", "/home/u/T/Docs" becomes "/Docs", and the folder itself becomes
    // "/", then "". The slash is put back when the folder's own path ends with one.
    QString ref = path.mid(folder.size());
    if (!ref.startsWith('/'))
      ref.prepend('/');
    if (ref == "/")
      ref.clear();
    QList<DocPair> pairs;
    if (EngineDAO *dao = engine->dao())
      pairs = dao->get_local_children(ref);
    // Sent even when the engine has no DAO, with an empty list. The first engine holding the path
    // ends the search.
    osi_.send_content_sync_status(pairs, path);
    return;
  }
}

} // namespace ovtessal
