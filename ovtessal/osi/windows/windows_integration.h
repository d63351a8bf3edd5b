// Windows: start at login, the overlay filter read by Explorer's add-on, the context menu and
// the system configuration in the current user's registry hive; Explorer favourites as shortcut
// files; the clipboard, the shell's launcher and change notifications; documents open in
// applications that answer through automation.
#pragma once

#include "ovtessal/osi/os_integration.h"
#include "ovtessal/osi/windows/windows_facilities.h"

#include <QVariantMap>

#include <optional>

namespace ovtessal {

class WindowsIntegration : public AbstractOSIntegration {
  Q_OBJECT

public:
  static inline const QString CONFIG_KEY = QStringLiteral("Software\\Orvane\\Tessal");
  static inline const QString OVERLAY_KEY = CONFIG_KEY + QStringLiteral("\\Overlays");
  static inline const QString RUN_KEY = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  static inline const QString RUN_VALUE = QStringLiteral("Orvane Tessal");
  static inline const QString FILES_MENU_KEY = QStringLiteral("Software\\Classes\\*\\shell\\Orvane Tessal");
  static inline const QString FOLDERS_MENU_KEY =
      QStringLiteral("Software\\Classes\\directory\\shell\\Orvane Tessal");
  static inline const QString ADDONS_INSTALLER = QStringLiteral("orvane-tessal-addons.exe");
  static inline const QString ADDONS_MARKER = QStringLiteral("addons-installed.txt");

  explicit WindowsIntegration(WindowsFacilities facilities, QObject *parent = nullptr);

  QString nature() const override { return QStringLiteral("Windows"); }
  void init() override;
  void cleanup() override;
  void open_url(const QString &url) override;
  void open_local_file(const QString &path, bool select = false) override;
  void cb_set(const QString &text) override;
  QString cb_get() override;
  bool startup_enabled() override;
  void register_startup() override;
  void unregister_startup() override;
  bool addons_installed() override;
  bool install_addons() override;
  void watch_folder(const QString &folder) override;
  void unwatch_folder(const QString &folder) override;
  void send_sync_status(const DocPair &pair, const QString &path) override;
  std::unique_ptr<ExtensionListener> get_extension_listener() override;
  void register_contextual_menu() override;
  void unregister_contextual_menu() override;
  void register_folder_link(const QString &folder) override;
  void unregister_folder_link(const QString &folder) override;
  QVariantMap get_system_configuration() override;
  QList<QPair<qint64, QString>> get_opened_files() override;

  // Registry helpers: they log and report, and never raise.
  bool create(const QString &key);
  // The key with its sub-keys; false when one of them cannot be deleted.
  bool remove(const QString &key);
  bool delete_value(const QString &key, const QString &name);
  bool exists(const QString &key);
  std::optional<QMap<QString, QString>> read(const QString &key);
  bool write(const QString &key, const QString &default_value);
  bool write(const QString &key, const QMap<QString, QString> &values);

  // {home}\Links\{name}.lnk
  QString favorite_link(const QString &folder) const;

private:
  void update_filter(const QString &folder, bool watch);
  void write_filter(const QStringList &folders);

  WindowsFacilities os_;
};

} // namespace ovtessal
