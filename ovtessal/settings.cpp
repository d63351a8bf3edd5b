#include "ovtessal/settings.h"

#include "ovtessal/client/proxy.h"
#include "ovtessal/core/config_ini.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/utils.h"
#include "ovtessal/osi/os_integration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

namespace ovtessal {

using namespace utils;

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.manager")

QMutex &proxy_support_mutex() {
  static QMutex mutex;
  return mutex;
}

std::shared_ptr<ProxySupport> &proxy_support_slot() {
  static std::shared_ptr<ProxySupport> support = ProxySupport::built_in();
  return support;
}

std::shared_ptr<ProxySupport> proxy_support() {
  QMutexLocker locker(&proxy_support_mutex());
  return proxy_support_slot();
}

// A proxy of the proxy module as the Manager holds it.
class ModuleProxy : public ManagerProxy {
public:
  explicit ModuleProxy(std::shared_ptr<Proxy> proxy) : proxy_(std::move(proxy)) {}
  QString category() const override { return proxy_->category(); }
  orvane::Proxies settings(const QString &url) const override { return proxy_->proxies(url); }
  QString to_text() const override { return proxy_->to_string(); }
  QString url() const override { return proxy_->url(); }
  QString pac_url() const override { return proxy_->pac_url(); }
  const Proxy &proxy() const { return *proxy_; }

private:
  std::shared_ptr<Proxy> proxy_;
};

orvane::Verify verify_from_options() {
  const SslVerify verify = requests_verify(Options::ca_bundle(), Options::ssl_no_verify(), Options::home());
  return orvane::Verify{verify.enabled, verify.ca_bundle};
}

orvane::ClientCertificate certificate_from_options() {
  orvane::ClientCertificate cert;
  if (const auto pair =
          client_certificate(Options::ssl_no_verify(), Options::cert_file(), Options::cert_key_file()))
    cert = orvane::ClientCertificate{pair->first, pair->second};
  return cert;
}

// The proxy module: the four kinds, the setting kept in manager.db (the manual URL
// enciphered) and the check by a request through the proxy.
class BuiltInProxySupport : public ProxySupport {
public:
  std::shared_ptr<ManagerProxy> manual(const QString &url) override {
    return std::make_shared<ModuleProxy>(get_proxy(QStringLiteral("Manual"), url));
  }
  std::shared_ptr<ManagerProxy> build(const QString &category, const QString &url,
                                      const QString &pac_url) override {
    PacLoader loader;
    loader.verify = verify_from_options();
    loader.cert = certificate_from_options();
    return std::make_shared<ModuleProxy>(get_proxy(category, url, pac_url, loader));
  }
  std::shared_ptr<ManagerProxy> load(ManagerDAO &dao, const QString &token) override {
    PacLoader loader;
    loader.verify = verify_from_options();
    loader.cert = certificate_from_options();
    try {
      return std::make_shared<ModuleProxy>(load_proxy(dao, home_of(dao), token, loader));
    } catch (const std::exception &error) {
      // A PAC file gone since it was chosen: the system's settings until the user picks again.
      qCWarning(lc).noquote() << "Cannot load the stored proxy settings" << error.what();
      return std::make_shared<ModuleProxy>(get_proxy(QStringLiteral("System")));
    }
  }
  void save(const ManagerProxy &proxy, ManagerDAO &dao, const QString &token) override {
    if (const auto *module = dynamic_cast<const ModuleProxy *>(&proxy))
      save_proxy(module->proxy(), dao, home_of(dao), token);
    else
      dao.update_config("proxy_config", proxy.category());
  }
  bool validate(const ManagerProxy &proxy, const QString &url) override {
    const auto *module = dynamic_cast<const ModuleProxy *>(&proxy);
    if (!module) {
      qCWarning(lc).noquote()
          << QString("Invalid proxy. %1 is not a proxy of this application").arg(proxy.to_text());
      return false;
    }
    ProxyValidation validation;
    validation.verify = verify_from_options();
    validation.cert = certificate_from_options();
    validation.timeout = STARTUP_PAGE_CONNECTION_TIMEOUT;
    return validate_proxy(module->proxy(), url, validation);
  }

private:
  // The stored secrets are enciphered with the installation secret kept beside manager.db.
  static QString home_of(const ManagerDAO &dao) { return QFileInfo(dao.db()).absolutePath(); }
};

} // namespace

std::shared_ptr<ManagerProxy> ProxySupport::build(const QString &category, const QString &url,
                                                  const QString &pac_url) {
  if (category == QLatin1String("Manual"))
    return manual(url);
  throw ValueError(QString("No proxy associated to category %1 (pac %2)").arg(category, pac_url));
}

std::shared_ptr<ManagerProxy> Settings::make_proxy(const QString &category, const QString &url,
                                                   const QString &pac_url) const {
  return proxy_support()->build(category, url, pac_url);
}

std::shared_ptr<ProxySupport> ProxySupport::built_in() {
  return std::make_shared<BuiltInProxySupport>();
}

void Settings::set_proxy_support(std::shared_ptr<ProxySupport> support) {
  QMutexLocker locker(&proxy_support_mutex());
  proxy_support_slot() = support ? std::move(support) : ProxySupport::built_in();
}

Settings::Settings(const QString &home, ManagerDAO &dao, std::function<AbstractOSIntegration &()> osi,
                   std::function<QList<EnginePtr>()> engines, std::function<QString()> device_id,
                   QObject *parent)
    : QObject(parent), home_(home), dao_(dao), osi_(std::move(osi)), engines_(std::move(engines)),
      device_id_(std::move(device_id)) {}

void Settings::load_proxy() {
  const QString proxy_server = Options::get_string("proxy_server");
  std::shared_ptr<ManagerProxy> proxy;
  if (!proxy_server.isEmpty()) {
    proxy = proxy_support()->manual(proxy_server);
    proxy_support()->save(*proxy, dao_, device_id_());
  } else {
    proxy = proxy_support()->load(dao_, device_id_());
  }
  {
    QMutexLocker locker(&proxy_mutex_);
    proxy_ = proxy;
  }
  qCInfo(lc).noquote() << QString("Proxy configuration is %1").arg(proxy->to_text());
}

std::shared_ptr<ManagerProxy> Settings::proxy() const {
  QMutexLocker locker(&proxy_mutex_);
  return proxy_;
}

QVariant Settings::get_config(const QString &name, const QVariant &default_value) const {
  return dao_.get_config(name, default_value);
}

void Settings::set_config(const QString &name, const QVariant &value) {
  const bool is_option = Options::contains(name);
  const OptionValue before = Options::get(name);
  if (is_option)
    Options::set(name, OptionValue::from_variant(value), Setter::MANUAL, false);
  const OptionValue after = Options::get(name);
  if (!is_option || before != after)
    dao_.update_config(name, value);
}

bool Settings::get_direct_edit_auto_lock() const {
  return dao_.get_bool("direct_edit_auto_lock", true);
}

void Settings::set_direct_edit_auto_lock(bool value) {
  qCDebug(lc).noquote()
      << QString("Changed parameter 'direct_edit_auto_lock' to %1").arg(value ? "True" : "False");
  dao_.store_bool("direct_edit_auto_lock", value);
}

bool Settings::get_feature_state(const QString &name) const {
  return Feature::get(name);
}

void Settings::set_feature_state(const QString &name, bool value, Setter setter) {
  Options::set("feature_" + name, value, setter, false);
  QList<QPair<QString, QVariant>> values;
  for (const QString &feature : Feature::names())
    values.append({"feature_" + feature, Feature::get(feature)});
  try {
    save_config(values, get_config_path(Options::home()));
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Cannot save the features in config.ini" << error.what();
  }
  Q_EMIT featureUpdate(name, value);
}

bool Settings::get_auto_update() const {
  return Options::get_int("update_check_delay") > 0 && dao_.get_bool("auto_update", Options::is_frozen());
}

void Settings::set_auto_update(bool value) {
  qCDebug(lc).noquote() << QString("Changed parameter 'auto_update' to %1").arg(value ? "True" : "False");
  dao_.store_bool("auto_update", value);
}

bool Settings::get_auto_start() {
  try {
    return osi_().startup_enabled();
  } catch (const OSError &error) {
    qCWarning(lc).noquote() << "Cannot get auto-start state" << error.message();
    return false;
  }
}

void Settings::set_auto_start(bool value) {
  qCDebug(lc).noquote() << QString("Changed auto start state to %1").arg(value ? "True" : "False");
  try {
    if (value)
      osi_().register_startup();
    else
      osi_().unregister_startup();
  } catch (const OSError &error) {
    qCWarning(lc).noquote() << "Cannot set auto-start state" << error.message();
  }
}

bool Settings::use_light_icons() const {
  return dao_.get_bool("light_icons");
}

void Settings::set_light_icons(bool value) {
  set_config("light_icons", value);
  Q_EMIT reloadIconsSet(value);
}

bool Settings::use_sentry() const {
  return dao_.get_bool("use_sentry", Options::use_sentry());
}

void Settings::set_sentry(bool value) {
  set_config("use_sentry", value);
}

QString Settings::get_update_channel() const {
  QString channel = dao_.get_config("channel").toString();
  if (channel.isEmpty())
    channel = Options::get_string("channel");
  return channel.isEmpty() ? DEFAULT_CHANNEL : channel;
}

void Settings::set_update_channel(const QString &value) {
  set_config("channel", value);
  Q_EMIT updateChannelChanged();
}

QString Settings::get_log_level() const {
  if (!Options::is_frozen() || Options::is_alpha())
    return QStringLiteral("DEBUG");
  const QString stored = dao_.get_config("log_level_file").toString();
  if (!stored.isEmpty())
    return stored;
  const QString option = Options::get_string("log_level_file");
  return option.isEmpty() ? Options::default_value("log_level_file").to_string() : option;
}

void Settings::set_log_level(const QString &value) {
  set_config("log_level_file", value);
}

DelAction Settings::get_deletion_behavior() const {
  return del_action_from_text(Options::get_string("deletion_behavior")).value_or(DelAction::UNSYNC);
}

void Settings::set_deletion_behavior(DelAction behavior) {
  set_config("deletion_behavior", to_text(behavior));
}

QString Settings::set_proxy(const std::shared_ptr<ManagerProxy> &proxy) {
  qCDebug(lc).noquote() << QString("Trying to change proxy to %1").arg(proxy->to_text());
  // Every server first: a failure leaves all the engines on the settings they had.
  const QString key = check_proxy(proxy);
  if (!key.isEmpty())
    return key;
  apply_proxy(proxy);
  return QString();
}

QString Settings::check_proxy(const std::shared_ptr<ManagerProxy> &proxy) const {
  const std::shared_ptr<ProxySupport> support = proxy_support();
  for (const EnginePtr &engine : engines_())
    if (!support->validate(*proxy, engine->server_url()))
      return QStringLiteral("PROXY_INVALID");
  return QString();
}

void Settings::apply_proxy(const std::shared_ptr<ManagerProxy> &proxy) {
  const std::shared_ptr<const ManagerProxy> applied = proxy;
  for (const EnginePtr &engine : engines_())
    engine->set_proxy([applied](const QString &url) { return applied->settings(url); });
  proxy_support()->save(*proxy, dao_, device_id_());
  {
    QMutexLocker locker(&proxy_mutex_);
    proxy_ = proxy;
  }
  qCInfo(lc).noquote() << QString("Effective proxy: %1").arg(proxy->to_text());
}

void Settings::check_metrics_preferences() {
  QFile file(QDir(home_).filePath("metrics.state"));
  if (!file.exists() || !file.open(QIODevice::ReadOnly))
    return;
  const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
  const auto has = [&lines](const QString &word) {
    for (const QString &line : lines)
      if (line.trimmed() == word)
        return true;
    return false;
  };
  Options::set("use_sentry", has("sentry"), Setter::MANUAL, false);
  Options::set("use_analytics", has("analytics"), Setter::MANUAL, false);
  preferences_metrics_chosen_ = true;
}

} // namespace ovtessal
