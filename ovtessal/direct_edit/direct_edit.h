// Direct Edit: one file of a server document opened with the desktop application of its type,
// from an ovtessal://edit/ link, and every save sent back to the server.
//
// `DirectEdit` is one worker with its own thread for the whole application. It owns the Direct
// Edit folder: one folder per edited document ("{uid}_{xpath}"), holding the edited file and
// whatever the editing application writes beside it, with the document's details in the
// folder's extended attributes; downloads go through "{uid}.dl" first. A watcher on the folder
// feeds the service loop, which locks and unlocks the document (asked by the auto-locker),
// uploads every changed file after a conflict check, and retries failed uploads later.
#pragma once

#include "ovtessal/core/objects.h"
#include "ovtessal/core/workers.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace ovtessal {

class Engine;
class FsWatcher;
class LocalClientMixin;
class ProcessAutoLockerWorker;
class Remote;
struct FsEvent;

// What Direct Edit needs of the application around it.
struct DirectEditHost {
  // The bound accounts.
  std::function<QList<Engine *>()> engines;
  // The setting "direct_edit_auto_lock".
  std::function<bool()> auto_lock;
  // Opens a file with the application associated with its type; raises NoAssociatedSoftware
  // when there is none.
  std::function<void(const QString &path)> open_file;
};

// The extended attributes of a document folder.
namespace direct_edit_attr {
inline const QString UID = QStringLiteral("otessal");
inline const QString SERVER = QStringLiteral("ovdirectedit");
inline const QString USER = QStringLiteral("ovdirectedituser");
inline const QString XPATH = QStringLiteral("ovdirecteditxpath");
inline const QString DIGEST = QStringLiteral("ovdirecteditdigest");
inline const QString ALGORITHM = QStringLiteral("ovdirecteditdigestalgorithm");
inline const QString NAME = QStringLiteral("ovdirecteditname");
inline const QString LOCK = QStringLiteral("ovdirecteditlock");
} // namespace direct_edit_attr

// The name a server file gets in its document folder: NFC, without surrounding spaces, safe
// for the platform, never "", "." or "..", at most 255 bytes (the extension kept).
QString direct_edit_file_name(const QString &name);
// Whether a name of the Direct Edit folder is a document folder ("{uid}_...") or a download
// folder ("{uid}.dl").
bool is_direct_edit_entry(const QString &name);
// The xpath and file name of a download URL ("a/b/c/{xpath}/{name}[?query]"), or nothing when
// the URL is off that pattern or could leave the server's paths ("..", encoded or not, a scheme,
// a leading "/", a line break).
std::optional<QPair<QString, QString>> parse_direct_edit_download_url(const QString &download_url);

class DirectEdit : public Worker {
  Q_OBJECT

public:
  DirectEdit(const QString &folder, DirectEditHost host);
  ~DirectEdit() override;

  QString folder() const { return folder_; }
  void set_autolocker(ProcessAutoLockerWorker *autolocker) { autolocker_ = autolocker; }
  // Seconds before a failed upload is tried again (default: option `delay` at the time), and the
  // failures before it is given up (option `max_errors`).
  void set_retry_delay(int seconds) { retry_delay_s_ = seconds; }
  void set_max_errors(int count) { max_errors_ = count; }

  // Called by the auto-locker's thread: queue a lock or an unlock of the file.
  void autolock_lock(const QString &path);
  void autolock_unlock(const QString &path);
  // The interface's thread, after the user chose to overwrite the server in a conflict.
  void force_update(const QString &ref, const QString &digest);
  // The reference of a path inside the folder ("" when it is not inside).
  QString ref_of(const QString &path) const;

public Q_SLOTS:
  void edit(const QString &server_url, const QString &doc_id, const QString &user,
            const QString &download_url);
  // Paths the auto-locker found locked by an earlier run.
  void orphan_locks(const QStringList &paths);

Q_SIGNALS:
  void directEditStarting(const QString &host, const QString &file_name);
  void openDocument(const QString &file_name, qint64 elapsed_ms);
  void editDocument(const QString &file_name, qint64 elapsed_ms);
  void directEditUploadCompleted(const QString &file_name);
  void directEditConflict(const QString &file_name, const QString &ref, const QString &digest);
  // `values` are plain texts, except for "DIRECT_EDIT_UPLOAD_FAILED" whose one value is a link
  // (`link_target`, `link_text`).
  void directEditError(const QString &key, const QStringList &values, const QString &details = QString());
  void directEditUploadFailed(const QString &link_target, const QString &link_text);
  void directEditForbidden(const QString &doc_id, const QString &host, const QString &user);
  void directEditReadonly(const QString &file_name);
  void directEditLocked(const QString &file_name, const QString &owner, const QString &date);
  void directEditLockError(const QString &action, const QString &file_name, const QString &uid);

protected:
  void _execute() override;

private:
  struct Details : DirectEditDetails {
    QString server_url;
    QString user;
    QString name;
  };
  struct LockItem {
    QString ref;
    QString action;
  };

  // Edit steps.
  void run_edit(const QString &server_url, const QString &doc_id, const QString &user,
                const QString &download_url);
  Engine *find_engine(const QString &server_url, const QString &user) const;
  std::optional<OrvaneDocumentInfo> prepare_edit(Engine &engine, const QString &server_url,
                                                 const QString &doc_id, const QString &user);
  // The downloaded file (in the ".dl" folder), or empty when nothing was downloaded.
  QString download(Engine &engine, const OrvaneDocumentInfo &info, const Blob &blob, const QString &xpath,
                   const QString &file_name, const QString &url);
  void open_file(const QString &path, qint64 elapsed_ms);
  void release_fetch_lock(Remote &remote, const QString &doc_id);

  // The service loop.
  void cleanup();
  void handle_lock_queue();
  void handle_error_queue();
  void handle_upload_queue();
  void handle_events();
  void handle_event(const FsEvent &event);
  void upload(const QString &ref);
  void count_failure(const QString &ref, const QString &path);
  void lock_notification(const QString &ref, const QString &uid, Engine &engine);

  // Details and attributes.
  Details get_details(const QString &ref) const;
  QString attr(const QString &folder_ref, const QString &name) const;
  void set_attr(const QString &folder_ref, const QString &name, const QString &value);
  void remove_attr(const QString &folder_ref, const QString &name);
  // The document folder of a reference (its first component), "" when none.
  static QString folder_ref_of(const QString &ref);
  // Whether the edited file of a document folder has changes the server lacks (its digest is not
  // the recorded one, or it cannot be read).
  bool has_unsent_changes(const QString &folder_ref) const;
  void queue_upload(const QString &ref);
  void send_metrics(const QString &ref, Engine *engine);
  void remove_folder(const QString &path);
  void wait_seconds(int seconds);

  QString folder_;
  DirectEditHost host_;
  std::unique_ptr<LocalClientMixin> local_;
  std::unique_ptr<FsWatcher> watcher_;
  ProcessAutoLockerWorker *autolocker_ = nullptr;
  int retry_delay_s_ = -1;
  int max_errors_ = 3;

  mutable QMutex queue_mutex_;
  std::deque<LockItem> lock_queue_;
  std::deque<QString> upload_queue_;
  QList<QPair<QString, qint64>> error_queue_; // reference, due time in ms
  std::deque<FsEvent> event_queue_;
  QMutex watcher_mutex_;

  // Only on the service's thread.
  QHash<QString, int> upload_errors_;
  QHash<QString, QJsonObject> file_metrics_;
  // Documents locked on the server when they were fetched for an edit, until the auto-locker's
  // first lock (which then needs no request) or unlock of them.
  QSet<QString> locked_at_fetch_;
  QElapsedTimer clock_;
};

} // namespace ovtessal
