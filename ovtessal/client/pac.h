// Proxy auto-configuration: a PAC script read from a file or fetched from a URL, evaluated for a
// target URL in a JavaScript engine that offers nothing but the standard PAC helpers
// (isPlainHostName, dnsDomainIs, localHostOrDomainIs, isResolvable, isInNet, dnsResolve,
// myIpAddress, dnsDomainLevels, shExpMatch, weekdayRange, dateRange, timeRange), with limits on
// the script's size and on its running time.
#pragma once

#include "orvane/http.h"
#include "ovtessal/core/exceptions.h"

#include <QString>
#include <functional>
#include <optional>

namespace ovtessal {

// A PAC script that cannot be loaded or evaluated, or that answers nonsense.
class PacError : public TessalError {
public:
  using TessalError::TessalError;
};

// A "file:" PAC address whose file does not exist.
class PacFileNotFound : public OSError {
public:
  explicit PacFileNotFound(const QString &path);
};

// What the helpers ask of the machine; each has a real default.
struct PacEnvironment {
  // The IPv4 address of a host name (an IPv4 literal as it is), nothing when it does not resolve.
  std::function<std::optional<QString>(const QString &host)> resolve;
  // The machine's own IPv4 address.
  std::function<QString()> my_ip;
  // Milliseconds since the epoch (the time helpers read it).
  std::function<qint64()> now_ms;

  static PacEnvironment system();
};

inline constexpr qint64 MAX_PAC_SCRIPT_SIZE = 1024 * 1024;
inline constexpr int DEFAULT_PAC_TIME_LIMIT_MS = 2000;

class PacScript {
public:
  // Raises PacError for a script larger than MAX_PAC_SCRIPT_SIZE.
  explicit PacScript(QString script, PacEnvironment environment = PacEnvironment::system(),
                     int time_limit_ms = DEFAULT_PAC_TIME_LIMIT_MS);

  const QString &script() const { return script_; }

  // The script's raw answer for the URL ("PROXY host:port; DIRECT", ...). `host` defaults to
  // the URL's host; user and password are removed from the URL first. Raises PacError when the
  // script fails, runs over its time limit or answers anything but a text. Each call runs in a
  // fresh engine on the calling thread.
  QString find_proxy_for_url(const QString &url, const QString &host = QString()) const;

  // The proxy URL of the first usable entry of the answer for the URL: "" for DIRECT,
  // "http://h:p" for PROXY and HTTP, "https://h:p" for HTTPS, "socks5://h:p" for SOCKS and
  // SOCKS5, "socks4://h:p" for SOCKS4. Raises PacError when no entry is usable.
  QString proxy_for_url(const QString &url) const;

private:
  QString script_;
  PacEnvironment environment_;
  int time_limit_ms_;
};

// See PacScript::proxy_for_url.
QString pac_answer_to_proxy(const QString &answer);

// Loads a PAC script: an address starting with "file:" names a local file (PacFileNotFound when
// missing); any other address is fetched directly, never through a proxy, with certificate
// verification, and accepted only with the content types "application/octet-stream",
// "application/x-ns-proxy-autoconfig" or "application/x-javascript-config". Raises PacError
// for any other failure and for scripts over MAX_PAC_SCRIPT_SIZE.
QString load_pac_script(const QString &pac_url, const orvane::Verify &verify = orvane::Verify(),
                        const orvane::ClientCertificate &cert = orvane::ClientCertificate(),
                        int timeout_seconds = 10);

// Where the operating system keeps its PAC address (macOS network preferences, Windows
// registry); there is none on Linux. Tests may install their own.
class SystemPacLocator {
public:
  virtual ~SystemPacLocator() = default;
  virtual QString pac_url() const { return {}; }
  static const SystemPacLocator &instance();
  static void set_instance(const SystemPacLocator *locator); // nullptr: the platform's own
};

} // namespace ovtessal
