// The application-wide proxy setting and what it gives the HTTP client for a target URL:
//
//   NoProxy        "None"       every scheme mapped to a direct connection (bypasses the system)
//   SystemProxy    "System"     the system's own settings (the environment's proxy variables)
//   ManualProxy    "Manual"     one proxy URL for every target
//   AutomaticProxy "Automatic"  the answer of a PAC script for the target
//
// The setting is kept in manager.db ("proxy_config", "proxy_pac_url", and "proxy_url"
// enciphered); `validate_proxy` checks a new setting by a request through it.
#pragma once

#include "orvane/http.h"
#include "ovtessal/client/pac.h"

#include <QMap>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>

namespace ovtessal {

// The application-wide proxy as the application holds it and the engines apply it.
class ManagerProxy {
public:
  virtual ~ManagerProxy() = default;
  virtual QString category() const = 0;
  // The proxies for a target URL (may throw).
  virtual orvane::Proxies settings(const QString &url) const = 0;
  // Kind and public fields, credentials hidden.
  virtual QString to_text() const = 0;
  // The manual proxy's URL (with its credentials) and the automatic proxy's script address;
  // empty for the other kinds.
  virtual QString url() const { return {}; }
  virtual QString pac_url() const { return {}; }
};

class BaseDAO;

class Proxy {
public:
  virtual ~Proxy() = default;
  virtual QString category() const = 0;
  virtual QString kind_name() const = 0;
  // Scheme ("http", "https") to proxy URL, "" for a direct connection. An empty map leaves
  // the choice to the system's settings. May raise (PacError for an automatic proxy).
  virtual QMap<QString, QString> settings(const QString &url) const = 0;
  // What the HTTP client uses for requests to the server of `url`: the settings, with the
  // system's choice read from the environment where the map leaves it open. May raise.
  orvane::Proxies proxies(const QString &url) const;
  // "ManualProxy<category='Manual', url='http://user:*********@host:3128'>": the kind and its
  // public fields, never a password.
  virtual QString to_string() const;
  virtual QString url() const { return {}; }
  virtual QString pac_url() const { return {}; }
};

class NoProxy : public Proxy {
public:
  QString category() const override { return QStringLiteral("None"); }
  QString kind_name() const override { return QStringLiteral("NoProxy"); }
  QMap<QString, QString> settings(const QString &url) const override;
};

class SystemProxy : public Proxy {
public:
  QString category() const override { return QStringLiteral("System"); }
  QString kind_name() const override { return QStringLiteral("SystemProxy"); }
  QMap<QString, QString> settings(const QString &url) const override;
};

class ManualProxy : public Proxy {
public:
  // "http://" is put in front of a URL without "://".
  explicit ManualProxy(const QString &url);
  QString category() const override { return QStringLiteral("Manual"); }
  QString kind_name() const override { return QStringLiteral("ManualProxy"); }
  QMap<QString, QString> settings(const QString &url) const override;
  QString to_string() const override;
  QString url() const override { return url_; }

private:
  QString url_;
};

// How an automatic proxy loads and runs its script.
struct PacLoader {
  orvane::Verify verify;
  orvane::ClientCertificate cert;
  PacEnvironment environment = PacEnvironment::system();
  int time_limit_ms = DEFAULT_PAC_TIME_LIMIT_MS;
};

class AutomaticProxy : public Proxy {
public:
  using Loader = PacLoader;
  // Loads the script at once (see load_pac_script; an empty address asks the system's PAC
  // locator). Raises PacFileNotFound for a missing "file:" script; any other loading failure
  // is kept and raised by `settings` (PacError).
  explicit AutomaticProxy(const QString &pac_url, Loader loader = Loader());
  // With a script already at hand.
  AutomaticProxy(const QString &pac_url, const QString &script, Loader loader = Loader());
  QString category() const override { return QStringLiteral("Automatic"); }
  QString kind_name() const override { return QStringLiteral("AutomaticProxy"); }
  QMap<QString, QString> settings(const QString &url) const override;
  QString to_string() const override;
  QString pac_url() const override { return pac_url_; }
  bool has_script() const { return script_ != nullptr; }

private:
  QString pac_url_;
  std::unique_ptr<PacScript> script_;
  QString load_error_;
};

// The environment's proxy for a URL ("" for a direct connection): http_proxy, https_proxy,
// all_proxy and no_proxy as the platform reads them.
QString system_proxy_for(const QString &url);

// Builds the kind named by `category` ("None", "System", "Manual", "Automatic"); an unknown
// category raises ValueError "No proxy associated to category {category}".
std::shared_ptr<Proxy> get_proxy(const QString &category, const QString &url = QString(),
                                 const QString &pac_url = QString(),
                                 const AutomaticProxy::Loader &loader = AutomaticProxy::Loader());

// The key text of the stored proxy secrets: the token, else the stored "device_id", followed
// by the fixed suffix.
QString proxy_cipher_key(BaseDAO &dao, const QString &token = QString());

// Rebuilds the stored setting ("System" when none). A manual URL that does not decipher reads
// as empty. The legacy fields of a manual proxy are read when "proxy_url" is absent.
std::shared_ptr<Proxy> load_proxy(BaseDAO &dao, const QString &home, const QString &token = QString(),
                                  const AutomaticProxy::Loader &loader = AutomaticProxy::Loader());

// Stores "proxy_config", and "proxy_pac_url" (automatic) or "proxy_url" enciphered (manual).
void save_proxy(const Proxy &proxy, BaseDAO &dao, const QString &home, const QString &token = QString());

struct ProxyValidation {
  orvane::Verify verify;
  orvane::ClientCertificate cert;
  QString user_agent; // empty: the application's
  int timeout = 10;
};

// True when a GET of `url` through the proxy gets an HTTP answer (a proxy's own refusal, 407,
// does not count). Failures are logged and give false.
bool validate_proxy(const Proxy &proxy, const QString &url,
                    const ProxyValidation &validation = ProxyValidation());

// The function that a `Remote` takes to compute its client's proxies for its server URL.
std::function<orvane::Proxies(const QString &)> remote_proxy_settings(std::shared_ptr<const Proxy> proxy);

} // namespace ovtessal
