// What the application asks of the operating system's desktop: opening URLs and files, the
// clipboard, start at login, folder watching for icons and favourites, and the file-manager
// status. One implementation per platform; MemoryOSIntegration keeps everything in memory for
// tests and for platforms without the facility.
#pragma once

#include "ovtessal/core/objects.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

namespace ovtessal {

class AbstractOSIntegration : public QObject {
  Q_OBJECT

public:
  explicit AbstractOSIntegration(QObject *parent = nullptr) : QObject(parent) {}
  ~AbstractOSIntegration() override = default;

  // The implementation's name, for the logs.
  virtual QString nature() const = 0;
  virtual void init() {}
  virtual void cleanup() {}

  // Opens a URL in the web browser. Raises OSError when no browser could be started.
  virtual void open_url(const QString &url) = 0;
  // Opens a local file with its application, or shows it in the file manager with `select`.
  virtual void open_local_file(const QString &path, bool select = false) = 0;
  // Puts a text on the clipboard. Raises OSError when the clipboard cannot be reached.
  virtual void cb_set(const QString &text) = 0;
  virtual QString cb_get() = 0;

  // Start at login. Raises OSError when the state cannot be read or changed.
  virtual bool is_registered_for_startup() = 0;
  virtual void register_startup() = 0;
  virtual void unregister_startup() = 0;

  virtual void register_protocol_handlers() {}
  virtual void register_folder_link(const QString &) {}
  virtual void unregister_folder_link(const QString &) {}
  virtual void watch_folder(const QString &) {}
  virtual void unwatch_folder(const QString &) {}
  // Hands the status of a folder's children to the file manager.
  virtual void send_sync_status(const QString &, const QList<DocPair> &) {}
  // Removes what the application put on the desktop: the start at login and the folder link of
  // the default local folder. The application's data and the synchronized folders stay.
  virtual void uninstall();

  // The integration of the running platform.
  static std::unique_ptr<AbstractOSIntegration> get();
};

// Everything kept in memory.
class MemoryOSIntegration : public AbstractOSIntegration {
  Q_OBJECT

public:
  using AbstractOSIntegration::AbstractOSIntegration;

  QString nature() const override { return QStringLiteral("Memory"); }
  void open_url(const QString &url) override;
  void open_local_file(const QString &path, bool select = false) override;
  void cb_set(const QString &text) override { clipboard = text; }
  QString cb_get() override { return clipboard; }
  bool is_registered_for_startup() override;
  void register_startup() override;
  void unregister_startup() override;
  void register_folder_link(const QString &path) override { folder_links.insert(path); }
  void unregister_folder_link(const QString &path) override { folder_links.remove(path); }
  void watch_folder(const QString &path) override { watched.insert(path); }
  void unwatch_folder(const QString &path) override { watched.remove(path); }
  void send_sync_status(const QString &path, const QList<DocPair> &pairs) override;
  void cleanup() override { ++cleanups; }

  QStringList opened_urls;
  QStringList opened_files;
  QString clipboard;
  QSet<QString> watched;
  QSet<QString> folder_links;
  bool startup = false;
  // Makes the start-at-login calls raise OSError.
  bool fail_startup = false;
  QList<QPair<QString, int>> statuses; // folder, number of children
  int cleanups = 0;
};

} // namespace ovtessal
