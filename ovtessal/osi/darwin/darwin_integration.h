// macOS: the Finder extension enabled through pluginkit and told the statuses, the folders to
// watch and the menu labels through distributed notifications; start at login as a launch
// agent; the URL scheme through Launch Services; Finder favourites; files and the clipboard
// through "open", "pbcopy" and "pbpaste"; user notifications through the notification centre.
#pragma once

#include "ovtessal/osi/darwin/darwin_facilities.h"
#include "ovtessal/osi/os_integration.h"

namespace ovtessal {

class DarwinIntegration : public AbstractOSIntegration {
  Q_OBJECT

public:
  static inline const QString AGENT_LABEL = QStringLiteral("org.orvane.tessal.agentlauncher");
  static inline const QString FINDER_EXTENSION = QStringLiteral("org.orvane.tessal.OrvaneFinderSync");
  static inline const QString SYNC_STATUS = QStringLiteral("org.orvane.tessal.syncStatus");
  static inline const QString WATCH_FOLDER = QStringLiteral("org.orvane.tessal.watchFolder");
  static inline const QString SET_CONFIG = QStringLiteral("org.orvane.tessal.setConfig");

  explicit DarwinIntegration(DarwinFacilities facilities, QObject *parent = nullptr);

  QString nature() const override { return QStringLiteral("macOS"); }
  void init() override;
  void cleanup() override;
  void open_url(const QString &url) override;
  void open_local_file(const QString &path, bool select = false) override;
  void cb_set(const QString &text) override;
  QString cb_get() override;
  Q_INVOKABLE bool dark_mode_in_use();
  bool startup_enabled() override;
  void register_startup() override;
  void unregister_startup() override;
  void register_protocol_handlers() override;
  void watch_folder(const QString &folder) override;
  void unwatch_folder(const QString &folder) override;
  void send_sync_status(const DocPair &pair, const QString &path) override;
  void send_content_sync_status(const QList<DocPair> &pairs, const QString &folder) override;
  std::unique_ptr<ExtensionListener> get_extension_listener() override;
  void register_contextual_menu() override;
  void register_folder_link(const QString &folder) override;
  void unregister_folder_link(const QString &folder) override;
  QList<QPair<qint64, QString>> get_opened_files() override;

  // ~/Library/LaunchAgents/org.orvane.tessal.plist
  static QString launch_agent_file();
  // {application bundle}/Contents/PlugIns/OrvaneFinderSync.appex/
  QString finder_extension_location() const;
  bool finder_extension_enabled() const { return extension_enabled_; }

private:
  void post(const QString &name, const QVariantMap &user_info);

  DarwinFacilities os_;
  bool extension_enabled_ = false;
};

// What the user notifications need of the notification service.
class NotificationService {
public:
  virtual ~NotificationService() = default;
  virtual bool knows(const QString &uid) const = 0;
  virtual bool discard_on_trigger(const QString &uid) const = 0;
  virtual void trigger(const QString &uid) = 0;
};

// Delivers user notifications and answers the notification centre's delegate questions.
class NotificationDelegator {
public:
  NotificationDelegator(NotificationCenter &center, NotificationService &service)
      : center_(center), service_(service) {}

  void notify(const QString &title, const QString &subtitle, const QString &text, bool sound = false,
              const QVariantMap &user_info = {});
  // Shown even while the application is in front.
  bool should_present() const { return true; }
  void activated(const QVariantMap &user_info);

private:
  NotificationCenter &center_;
  NotificationService &service_;
};

} // namespace ovtessal
