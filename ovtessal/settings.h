// The user's settings and options as the interface and the command line change them: the
// values kept in manager.db and config.ini, the feature switches, start with the session, the
// update channel, the log level, the deletion behaviour and the proxy applied to every account.
#pragma once

#include "ovtessal/client/proxy.h"
#include "ovtessal/core/objects.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/engine_ptr.h"

#include "orvane/http.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

namespace ovtessal {

class AbstractOSIntegration;

// Builds, stores and checks proxies. The built-in support is the proxy module of the server
// access (every kind, the manual URL stored enciphered); tests put their own in its place.
class ProxySupport {
public:
  virtual ~ProxySupport() = default;
  virtual std::shared_ptr<ManagerProxy> manual(const QString &url) = 0;
  // A proxy of a category ("None", "System", "Manual", "Automatic"). ValueError for an unknown
  // category; PacFileNotFound for a "file:" script that is missing.
  virtual std::shared_ptr<ManagerProxy> build(const QString &category, const QString &url,
                                              const QString &pac_url);
  virtual std::shared_ptr<ManagerProxy> load(ManagerDAO &dao, const QString &token) = 0;
  virtual void save(const ManagerProxy &proxy, ManagerDAO &dao, const QString &token) = 0;
  // True when a GET of `url` through the proxy gets any HTTP answer.
  virtual bool validate(const ManagerProxy &proxy, const QString &url) = 0;

  static std::shared_ptr<ProxySupport> built_in();
};

class Settings : public QObject {
  Q_OBJECT

public:
  // `osi`, `engines` and `device_id` are asked at the time of each call: the platform
  // integration, the loaded accounts and the installation's id (the key of stored secrets).
  Settings(const QString &home, ManagerDAO &dao, std::function<AbstractOSIntegration &()> osi,
           std::function<QList<EnginePtr>()> engines, std::function<QString()> device_id,
           QObject *parent = nullptr);

  // Null restores the built-in support.
  static void set_proxy_support(std::shared_ptr<ProxySupport> support);

  QVariant get_config(const QString &name, const QVariant &default_value = QVariant()) const;
  // An option is set in the registry first; the value is stored when it is no option or the
  // registry took it.
  void set_config(const QString &name, const QVariant &value);
  bool get_direct_edit_auto_lock() const;
  void set_direct_edit_auto_lock(bool value);
  bool get_feature_state(const QString &name) const;
  void set_feature_state(const QString &name, bool value, Setter setter = Setter::MANUAL);
  bool get_auto_update() const;
  void set_auto_update(bool value);
  bool get_auto_start();
  void set_auto_start(bool value);
  bool use_light_icons() const;
  void set_light_icons(bool value);
  bool use_sentry() const;
  void set_sentry(bool value);
  QString get_update_channel() const;
  void set_update_channel(const QString &value);
  QString get_log_level() const;
  void set_log_level(const QString &value);
  DelAction get_deletion_behavior() const;
  void set_deletion_behavior(DelAction behavior);

  std::shared_ptr<ManagerProxy> proxy() const;
  // A proxy of a category, built by the proxy support (see ProxySupport::build).
  std::shared_ptr<ManagerProxy> make_proxy(const QString &category, const QString &url,
                                           const QString &pac_url) const;
  // The proxy of the command line's --proxy-server (stored), or the one stored before.
  void load_proxy();
  // "" when the proxy was applied, "PROXY_INVALID" when a server cannot be reached through it.
  QString set_proxy(const std::shared_ptr<ManagerProxy> &proxy);
  // The two halves of set_proxy, for a caller that checks off the main thread: whether every
  // account's server answers through the proxy ("" or "PROXY_INVALID", nothing changed), and
  // giving it to every account, storing it and making it the current one.
  QString check_proxy(const std::shared_ptr<ManagerProxy> &proxy) const;
  void apply_proxy(const std::shared_ptr<ManagerProxy> &proxy);

  // Reads the choices of metrics.state in the home folder, when the user made them.
  void check_metrics_preferences();
  bool preferences_metrics_chosen() const { return preferences_metrics_chosen_; }

Q_SIGNALS:
  void reloadIconsSet(bool light);
  void featureUpdate(const QString &name, bool value);
  // The user chose another update channel.
  void updateChannelChanged();

private:
  QString home_;
  ManagerDAO &dao_;
  std::function<AbstractOSIntegration &()> osi_;
  std::function<QList<EnginePtr>()> engines_;
  std::function<QString()> device_id_;
  mutable QMutex proxy_mutex_;
  std::shared_ptr<ManagerProxy> proxy_;
  bool preferences_metrics_chosen_ = false;
};

} // namespace ovtessal
