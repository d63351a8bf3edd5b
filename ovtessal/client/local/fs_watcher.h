// Recursive file-system event watcher over inotify.
//
// `FsWatcher` watches whole trees and reports what happens inside them as `FsEvent`s: a creation,
// a modification (a file closed after being written), a deletion or a move (both halves of a rename
// inside the watched trees paired; a half whose other side lies outside becomes a creation or a
// deletion). Reading runs on the watcher's own thread, and events reach receivers as queued Qt
// signals, with absolute paths and a folder flag.
//
// New folders are watched before their content is listed, and what is found inside is reported as
// created, so that a folder filled at once loses nothing; an entry is never reported created twice.
// When the kernel's event queue overflows, events are lost: the watcher puts its watches back in
// order and emits `overflowed`, and the receiver must rescan the tree.
#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

namespace ovtessal {

struct FsEvent {
  enum class Type { Created, Modified, Deleted, Moved };

  Type type = Type::Created;
  QString src_path;  // absolute
  QString dest_path; // absolute, moves only
  bool is_folder = false;

  // "created", "modified", "deleted" or "moved".
  QString type_name() const;
  // Short text for log lines: "[moved] /a/b -> /a/c (folder)".
  QString describe() const;
};

class FsWatcher : public QObject {
  Q_OBJECT
public:
  explicit FsWatcher(QObject *parent = nullptr);
  ~FsWatcher() override;

  FsWatcher(const FsWatcher &) = delete;
  FsWatcher &operator=(const FsWatcher &) = delete;

  // Watches `folder` and everything below it. Events happening from now on are kept by the kernel
  // until `start` runs. Raises OSError when the folder cannot be watched, with a message naming the
  // system's limit when the watch limit is reached.
  void watch(const QString &folder);

  // Starts the reading thread. Raises OSError when it is already running.
  void start();

  // Stops the reading thread and waits for it. Safe to call more than once.
  void stop();

  bool is_running() const;
  QStringList roots() const;
  // Number of folders watched (kernel watches in use).
  int watch_count() const;

Q_SIGNALS:
  void fileSystemEvent(const ovtessal::FsEvent &event);
  // Events below `root` were lost; its watches are in order again and the tree must be rescanned.
  void overflowed(const QString &root);
  // A folder could not be watched while running (typically the watch limit); events below it are
  // missing until the problem is solved.
  void failed(const QString &message);

private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

} // namespace ovtessal

Q_DECLARE_METATYPE(ovtessal::FsEvent)
