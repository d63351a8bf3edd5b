#include "ovtessal/client/proxy.h"

#include "orvane/errors.h"
#include "ovtessal/auth/token.h"
#include "ovtessal/core/cipher.h"
#include "ovtessal/core/logging_config.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/base_dao.h"
#include "ovtessal/metrics/user_agent.h"

#include <QLoggingCategory>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QUrl>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.client.proxy")

QString key_suffix() {
  if (Options::contains("cipher_key_suffix")) {
    const QString suffix = Options::cipher_key_suffix();
    if (!suffix.isEmpty())
      return suffix;
  }
  return utils::DEFAULT_CIPHER_KEY_SUFFIX;
}

// The URL with its password replaced by the mask.
QString hide_password(const QString &url) {
  QUrl u(url);
  if (!u.isValid() || u.password().isEmpty())
    return url;
  u.setPassword(QStringLiteral("*********"));
  return u.toString(QUrl::FullyEncoded);
}

std::optional<QString> decipher(const QString &stored, const QString &key, const QString &home) {
  const auto plain = utils::decrypt(stored, key, home);
  if (!plain || !is_valid_utf8(*plain))
    return std::nullopt;
  return QString::fromUtf8(*plain);
}
} // namespace

// ---------------------------------------------------------------------------------------------

orvane::Proxies Proxy::proxies(const QString &url) const {
  orvane::Proxies result;
  const QMap<QString, QString> map = settings(url);
  if (map.isEmpty())
    result.resolver = [](const QUrl &target) { return system_proxy_for(target.toString()); };
  else
    result.by_scheme = map;
  return result;
}

QString Proxy::to_string() const {
  return QStringLiteral("%1<category='%2'>").arg(kind_name(), category());
}

QMap<QString, QString> NoProxy::settings(const QString &) const {
  return {{"http", QString()}, {"https", QString()}};
}

QMap<QString, QString> SystemProxy::settings(const QString &) const {
  return {};
}

ManualProxy::ManualProxy(const QString &url) : url_(url.trimmed()) {
  if (!url_.isEmpty() && !url_.contains("://"))
    url_ = "http://" + url_;
}

QMap<QString, QString> ManualProxy::settings(const QString &) const {
  return {{"http", url_}, {"https", url_}};
}

QString ManualProxy::to_string() const {
  return QStringLiteral("%1<category='%2', url='%3'>").arg(kind_name(), category(), hide_password(url_));
}

AutomaticProxy::AutomaticProxy(const QString &pac_url, Loader loader) : pac_url_(pac_url) {
  QString address = pac_url_;
  if (address.isEmpty())
    address = SystemPacLocator::instance().pac_url();
  if (address.isEmpty()) {
    load_error_ = QStringLiteral("No PAC address is configured");
    return;
  }
  try {
    script_ = std::make_unique<PacScript>(load_pac_script(address, loader.verify, loader.cert),
                                          std::move(loader.environment), loader.time_limit_ms);
  } catch (const PacError &error) {
    load_error_ = error.message();
    qCWarning(lc).noquote() << "Cannot load the PAC script:" << load_error_;
  }
}

AutomaticProxy::AutomaticProxy(const QString &pac_url, const QString &script, Loader loader)
    : pac_url_(pac_url),
      script_(std::make_unique<PacScript>(script, std::move(loader.environment), loader.time_limit_ms)) {}

QMap<QString, QString> AutomaticProxy::settings(const QString &url) const {
  if (!script_)
    throw PacError(load_error_);
  const QString proxy = script_->proxy_for_url(url);
  return {{"http", proxy}, {"https", proxy}};
}

QString AutomaticProxy::to_string() const {
  return QStringLiteral("%1<category='%2', pac_url='%3'>")
      .arg(kind_name(), category(), hide_password(pac_url_));
}

// ---------------------------------------------------------------------------------------------

QString system_proxy_for(const QString &url) {
  const QList<QNetworkProxy> list = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(QUrl(url)));
  if (list.isEmpty())
    return QString();
  const QNetworkProxy &p = list.first();
  QString scheme;
  if (p.type() == QNetworkProxy::HttpProxy || p.type() == QNetworkProxy::HttpCachingProxy)
    scheme = QStringLiteral("http");
  else if (p.type() == QNetworkProxy::Socks5Proxy)
    scheme = QStringLiteral("socks5");
  else
    return QString();
  QUrl result;
  result.setScheme(scheme);
  result.setHost(p.hostName());
  if (p.port() > 0)
    result.setPort(p.port());
  if (!p.user().isEmpty()) {
    result.setUserName(p.user());
    result.setPassword(p.password());
  }
  return result.toString(QUrl::FullyEncoded);
}

std::shared_ptr<Proxy> get_proxy(const QString &category, const QString &url, const QString &pac_url,
                                 const AutomaticProxy::Loader &loader) {
  qCDebug(lc).noquote() << QStringLiteral("Get proxy with url = %1 and pac_url = %2")
                               .arg(mask_proxy_url(url), mask_proxy_url(pac_url));
  std::shared_ptr<Proxy> proxy;
  if (category == "None")
    proxy = std::make_shared<NoProxy>();
  else if (category == "System")
    proxy = std::make_shared<SystemProxy>();
  else if (category == "Manual")
    proxy = std::make_shared<ManualProxy>(url);
  else if (category == "Automatic")
    proxy = std::make_shared<AutomaticProxy>(pac_url, loader);
  else
    throw ValueError(QStringLiteral("No proxy associated to category %1").arg(category));
  qCDebug(lc).noquote() << "Got proxy =" << proxy->to_string();
  return proxy;
}

QString proxy_cipher_key(BaseDAO &dao, const QString &token) {
  const QString base = token.isEmpty() ? dao.get_config("device_id").toString() : token;
  return base + key_suffix();
}

std::shared_ptr<Proxy> load_proxy(BaseDAO &dao, const QString &home, const QString &token,
                                  const AutomaticProxy::Loader &loader) {
  const QString category = dao.get_config("proxy_config", "System").toString();
  if (category == "Automatic")
    return get_proxy(category, QString(), dao.get_config("proxy_pac_url").toString(), loader);
  QString url;
  if (category == "Manual") {
    const QString key = proxy_cipher_key(dao, token);
    const QString stored = dao.get_config("proxy_url").toString();
    if (!stored.isEmpty()) {
      url = decipher(stored, key, home).value_or(QString());
      // Written with the key text alone by an earlier version: store it in the current form.
      if (!url.isEmpty() && utils::needs_reencryption(stored))
        dao.update_config("proxy_url", utils::encrypt(url, key, home));
    } else {
      const QString type = dao.get_config("proxy_type", "http").toString();
      const QString server = dao.get_config("proxy_server").toString();
      const QString port = dao.get_config("proxy_port").toString();
      const QString user = dao.get_config("proxy_username").toString();
      const QString stored_password = dao.get_config("proxy_password").toString();
      const QString password =
          stored_password.isEmpty() ? QString() : decipher(stored_password, key, home).value_or(QString());
      url = (type.isEmpty() ? QStringLiteral("http") : type) + "://";
      // Credentials are percent-encoded so that ":", "@" or "/" in them cannot change the URL.
      if (!user.isEmpty() && !password.isEmpty())
        url += orvane::quote(user) + ":" + orvane::quote(password) + "@";
      url += server;
      if (!port.isEmpty())
        url += ":" + port;
    }
  }
  return get_proxy(category, url, QString(), loader);
}

void save_proxy(const Proxy &proxy, BaseDAO &dao, const QString &home, const QString &token) {
  dao.update_config("proxy_config", proxy.category());
  if (proxy.category() == "Automatic")
    dao.update_config("proxy_pac_url", proxy.pac_url());
  else if (proxy.category() == "Manual")
    dao.update_config("proxy_url", utils::encrypt(proxy.url(), proxy_cipher_key(dao, token), home));
}

bool validate_proxy(const Proxy &proxy, const QString &url, const ProxyValidation &validation) {
  orvane::Proxies proxies;
  try {
    proxies = proxy.proxies(url);
  } catch (const PacError &error) {
    qCCritical(lc).noquote() << "Invalid PAC URL or invalid data retrieved from the PAC URL."
                             << error.message();
    return false;
  } catch (const std::exception &error) {
    qCCritical(lc).noquote() << "Invalid proxy." << error.what();
    return false;
  }
  try {
    orvane::HttpSession session;
    orvane::Request request;
    request.url = url;
    request.timeout = validation.timeout;
    request.headers.set("User-Agent",
                        (validation.user_agent.isEmpty() ? user_agent() : validation.user_agent).toUtf8());
    const orvane::Response response =
        session.perform(request, validation.verify, validation.cert, proxies.for_url(QUrl(url)));
    if (response.status == 407) {
      qCCritical(lc).noquote() << "Invalid proxy."
                               << "The proxy asks for valid credentials (HTTP 407)";
      return false;
    }
    return response.status > 0;
  } catch (const orvane::ConnectionError &error) {
    qCCritical(lc).noquote() << "Ensure the 'ca_bundle' option is correct." << error.message();
  } catch (const std::exception &error) {
    qCCritical(lc).noquote() << "Invalid proxy." << error.what();
  }
  return false;
}

std::function<orvane::Proxies(const QString &)> remote_proxy_settings(std::shared_ptr<const Proxy> proxy) {
  if (!proxy)
    return {};
  return [proxy](const QString &url) { return proxy->proxies(url); };
}

} // namespace ovtessal
