// What the application asks of the operating system's desktop: start at login, the URL scheme,
// file-manager statuses and context menu, favourite-folder links, the clipboard, opening files,
// the system-wide configuration and the file-manager add-ons. The base does nothing (false,
// empty) for every operation; one implementation per platform fills it in. Operations marked
// packaged only do nothing and report false in development runs (option `is_frozen` off).
// MemoryOSIntegration keeps everything in memory for tests.
#pragma once

#include "ovtessal/core/objects.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace ovtessal {

class ExtensionListener;

// What an integration needs of the application that owns it (the Manager).
class OSIntegrationHost {
public:
  virtual ~OSIntegrationHost() = default;
  // The local folders of the bound accounts, in the accounts' order.
  virtual QStringList local_folders() const = 0;
  // The label of a context-menu entry ("CONTEXT_MENU_1" to "CONTEXT_MENU_4") in the user's language.
  virtual QString menu_label(const QString &key) const = 0;
  // The pair of `ref` ("/"-separated, from the local folder) of the account whose local folder
  // is `folder`, if any.
  virtual std::optional<DocPair> local_pair(const QString &folder, const QString &ref) const = 0;
  // Hands the statuses of the children of the folder at `path` to the file manager.
  virtual void send_content_sync_status(const QString &path) = 0;
};

class AbstractOSIntegration : public QObject {
  Q_OBJECT

public:
  explicit AbstractOSIntegration(QObject *parent = nullptr) : QObject(parent) {}
  ~AbstractOSIntegration() override = default;

  // The application this integration serves; none for the short-lived ones of the command line.
  void set_host(OSIntegrationHost *host) { host_ = host; }
  OSIntegrationHost *host() const { return host_; }

  // The platform's name, for the logs: "Unknown" for the base.
  virtual QString nature() const { return QStringLiteral("Unknown"); }
  // Runs once the file-manager extension listener listens, and stops at the Manager's stop and
  // before an update is installed.
  virtual void init() {}
  virtual void cleanup() {}

  // Opens a URL in the web browser. Raises OSError when no browser could be started.
  virtual void open_url(const QString &url) = 0;
  // Opens a local file with its application, or shows it in the file manager with `select`.
  // Raises NoAssociatedSoftware when no application opens files of its type.
  virtual void open_local_file(const QString &path, bool select = false) {
    Q_UNUSED(path)
    Q_UNUSED(select)
  }
  // The clipboard's text. Both raise OSError when the clipboard cannot be reached.
  virtual void cb_set(const QString &text) { Q_UNUSED(text) }
  virtual QString cb_get() { return {}; }

  // Start at login (packaged only). Raises OSError when the state cannot be read or changed.
  virtual bool startup_enabled() { return false; }
  virtual void register_startup() {}
  virtual void unregister_startup() {}

  // The file-manager add-ons (Windows).
  Q_INVOKABLE virtual bool addons_installed() { return false; }
  Q_INVOKABLE virtual bool install_addons() { return false; }

  // Removes what the application put on the desktop: the start at login, the folder link of a
  // folder named after the application and the context menu. Data and folders stay.
  virtual void uninstall();

  // The `ovtessal://` URL scheme, at every packaged start.
  virtual void register_protocol_handlers() {}
  // A folder whose files get file-manager statuses, or no longer.
  virtual void watch_folder(const QString &folder) { Q_UNUSED(folder) }
  virtual void unwatch_folder(const QString &folder) { Q_UNUSED(folder) }
  // The file-manager status of the item at `path` changed. Called off the main thread.
  virtual void send_sync_status(const DocPair &pair, const QString &path) {
    Q_UNUSED(pair)
    Q_UNUSED(path)
  }
  // The statuses of a folder's children, asked for by the file manager.
  virtual void send_content_sync_status(const QList<DocPair> &pairs, const QString &folder) {
    Q_UNUSED(pairs)
    Q_UNUSED(folder)
  }
  // The channel the file-manager add-ons ask, for the host; none where statuses are set
  // directly or without a host.
  virtual std::unique_ptr<ExtensionListener> get_extension_listener();

  // The context-menu entries of the file manager, written again at every change of language.
  virtual void register_contextual_menu() {}
  virtual void unregister_contextual_menu() {}
  // A favourite link to a folder in the file manager's side bar.
  virtual void register_folder_link(const QString &folder) { Q_UNUSED(folder) }
  virtual void unregister_folder_link(const QString &folder) { Q_UNUSED(folder) }

  // Options set system-wide (Windows: the registry), by option name.
  virtual QVariantMap get_system_configuration() { return {}; }

  // Documents open in other applications that the process scan cannot see: (process id, path).
  virtual QList<QPair<qint64, QString>> get_opened_files() { return {}; }

  // The integration of the running platform; any other platform raises std::runtime_error
  // "OS not supported: {platform}".
  static std::unique_ptr<AbstractOSIntegration> get(OSIntegrationHost *host = nullptr);

protected:
  // Whether this is a packaged run, outside of which packaged-only operations do nothing.
  static bool packaged();

private:
  OSIntegrationHost *host_ = nullptr;
};

// Everything kept in memory, whatever the kind of run.
class MemoryOSIntegration : public AbstractOSIntegration {
  Q_OBJECT

public:
  using AbstractOSIntegration::AbstractOSIntegration;

  QString nature() const override { return QStringLiteral("Memory"); }
  void open_url(const QString &url) override;
  void open_local_file(const QString &path, bool select = false) override;
  void cb_set(const QString &text) override { clipboard = text; }
  QString cb_get() override { return clipboard; }
  bool startup_enabled() override;
  void register_startup() override;
  void unregister_startup() override;
  void register_folder_link(const QString &path) override { folder_links.insert(path); }
  void unregister_folder_link(const QString &path) override { folder_links.remove(path); }
  void watch_folder(const QString &path) override { watched.insert(path); }
  void unwatch_folder(const QString &path) override { watched.remove(path); }
  void send_sync_status(const DocPair &pair, const QString &path) override;
  void send_content_sync_status(const QList<DocPair> &pairs, const QString &folder) override;
  void register_contextual_menu() override { ++menu_registrations; }
  // Explorer's listener on `extension_port` (0: any free port) when set, as Windows has.
  std::unique_ptr<ExtensionListener> get_extension_listener() override;
  std::optional<quint16> extension_port;
  void init() override { ++inits; }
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
  int inits = 0;
  int cleanups = 0;
  int menu_registrations = 0;

  // The statuses of single items, by path, in the order sent; read from any thread.
  QList<QPair<QString, DocPair>> item_statuses() const;

private:
  mutable QMutex item_statuses_lock_;
  QList<QPair<QString, DocPair>> item_statuses_;
};

} // namespace ovtessal
