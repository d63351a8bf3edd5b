// What the interface and the file-manager menus do with a document of a bound account: open it
// locally, open its page or its metadata in the browser, copy its share link, and tell the file
// manager the synchronization state of a folder's items.
#pragma once

#include "ovtessal/engine_ptr.h"

#include <QList>
#include <QString>

#include <functional>

namespace ovtessal {

class AbstractOSIntegration;

class DocumentActions {
public:
  // `engines` gives the loaded engines at the time of the call.
  DocumentActions(AbstractOSIntegration &osi, std::function<QList<EnginePtr>()> engines);

  void open_local_file(const QString &path, bool select = false);
  // The root mark of the account folder holding `path`, or "".
  QString get_root_id(const QString &path) const;
  // The document's page (or metadata page) on the server; ValueError when it is not managed.
  QString get_metadata_infos(const QString &path, bool edit = false) const;
  // Open the document's page in the browser; false when it could not, with the reason in
  // `reason` when given (the caller then tells the user, the log only keeps a note).
  bool ctx_access_online(const QString &path, QString *reason = nullptr);
  // The link copied, or "" (a clipboard failure raises OSError unless `reason` takes it).
  QString ctx_copy_share_link(const QString &path, QString *reason = nullptr);
  bool ctx_edit_metadata(const QString &path, QString *reason = nullptr);
  void send_sync_status(const QString &path);

private:
  bool open_metadata_window(const QString &path, bool edit, QString *reason);
  // Held by the caller for the time of its call, even when the account is unbound meanwhile.
  EnginePtr engine_of(const QString &uid) const;

  AbstractOSIntegration &osi_;
  std::function<QList<EnginePtr>()> engines_;
};

} // namespace ovtessal
