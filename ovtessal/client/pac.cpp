/*
 * Finds the proxy for a URL by running a PAC script. load_pac_script gets the text from disk or
 * over HTTP, PacScript checks its size and keeps it, and each evaluation builds a new engine,
 * installs the helpers, loads the script and calls its FindProxyForURL. The helpers reach the
 * machine only through PacHost, which forwards to the PacEnvironment functions, while a Watchdog
 * thread limits the running time. pac_answer_to_proxy then turns the raw answer into one proxy
 * URL, where an empty text means a direct connection. Apart from the installed system locator,
 * evaluations share no changeable state here.
 */
#include "ovtessal/client/pac.h"

#include "orvane/errors.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QJSEngine>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QObject>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QUrl>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.client.pac")

// The standard helpers, written over the three native calls of the host object `h`. The host
// object is only reachable through these closures, never from the script.
const char *const HELPERS = R"JS(
(function (h, g) {
  var MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
  var WEEKDAYS = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
  function now() { return new Date(h.now()); }
  function ipv4(text) {
    var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(text));
    if (!m) return null;
    var n = 0;
    for (var i = 1; i <= 4; i++) {
      var b = parseInt(m[i], 10);
      if (b > 255) return null;
      n = n * 256 + b;
    }
    return n;
  }
  g.alert = function () {};
  g.isPlainHostName = function (host) { return String(host).indexOf('.') < 0; };
  g.dnsDomainIs = function (host, domain) {
    host = String(host); domain = String(domain);
    return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
  };
  g.localHostOrDomainIs = function (host, hostdom) {
    host = String(host); hostdom = String(hostdom);
    return host === hostdom || hostdom.lastIndexOf(host + '.', 0) === 0;
  };
  g.dnsResolve = function (host) {
    var ip = h.resolve(String(host));
    return ip === '' ? null : ip;
  };
  g.isResolvable = function (host) { return h.resolve(String(host)) !== ''; };
  g.myIpAddress = function () { return h.myIp(); };
  g.isInNet = function (host, pattern, mask) {
    var ip = ipv4(h.resolve(String(host)));
    var p = ipv4(pattern), m = ipv4(mask);
    if (ip === null || p === null || m === null) return false;
    return ((ip & m) >>> 0) === ((p & m) >>> 0);
  };
  g.dnsDomainLevels = function (host) {
    var dots = String(host).match(/\./g);
    return dots ? dots.length : 0;
  };
  g.shExpMatch = function (str, shexp) {
    var re = String(shexp).replace(/\./g, '\\.').replace(/\?/g, '.').replace(/\*/g, '.*');
    return new RegExp('^' + re + '$').test(String(str));
  };
  g.weekdayRange = function (wd1, wd2, gmt) {
    var useGmt = gmt === 'GMT' || wd2 === 'GMT';
    var first = WEEKDAYS.indexOf(wd1);
    var last = (wd2 !== 'GMT' && WEEKDAYS.indexOf(wd2) >= 0) ? WEEKDAYS.indexOf(wd2) : -1;
    var today = useGmt ? now().getUTCDay() : now().getDay();
    if (last < 0) return today === first;
    if (first <= last) return first <= today && today <= last;
    return (first <= today && today <= 6) || (0 <= today && today <= last);
  };
  g.timeRange = function () {
    var args = Array.prototype.slice.call(arguments);
    var useGmt = args.length > 0 && args[args.length - 1] === 'GMT';
    if (useGmt) args.pop();
    var d = now();
    var hour = useGmt ? d.getUTCHours() : d.getHours();
    var min = useGmt ? d.getUTCMinutes() : d.getMinutes();
    var sec = useGmt ? d.getUTCSeconds() : d.getSeconds();
    var n = args.map(function (v) { return parseInt(v, 10); });
    function secs(hh, mm, ss) { return hh * 3600 + mm * 60 + ss; }
    if (n.length === 1) return hour === n[0];
    if (n.length === 2) return n[0] <= hour && hour < n[1];
    if (n.length === 4) {
      var t = secs(hour, min, 0);
      return secs(n[0], n[1], 0) <= t && t <= secs(n[2], n[3], 59);
    }
    if (n.length === 6) {
      var u = secs(hour, min, sec);
      return secs(n[0], n[1], n[2]) <= u && u <= secs(n[3], n[4], n[5]);
    }
    return false;
  };
  // dateRange(day | month | year, ...): one value, or a range given as two halves of the same
  // shape (day, month, year, day month, month year, day month year), "GMT" last for UTC.
  // Ranges without a year may wrap around the end of the month or of the year.
  g.dateRange = function () {
    var args = Array.prototype.slice.call(arguments);
    var useGmt = args.length > 0 && args[args.length - 1] === 'GMT';
    if (useGmt) args.pop();
    var count = args.length;
    if (count !== 1 && count !== 2 && count !== 4 && count !== 6) return false;
    function kind(v) {
      if (typeof v === 'string' && MONTHS.indexOf(v) >= 0) return 'm';
      var x = parseInt(v, 10);
      if (isNaN(x)) return '?';
      return x > 31 ? 'y' : 'd';
    }
    var half = count === 1 ? 1 : count / 2;
    var first = args.slice(0, half), second = count === 1 ? first : args.slice(half);
    var shape = first.map(kind).join('');
    if (second.map(kind).join('') !== shape) return false;
    if (['d', 'm', 'y', 'dm', 'my', 'dmy'].indexOf(shape) < 0) return false;
    function value(parts) {
      var v = 0;
      for (var i = 0; i < parts.length; i++) {
        var k = shape.charAt(i), p = parts[i];
        if (k === 'd') v += parseInt(p, 10);
        else if (k === 'm') v += (MONTHS.indexOf(p) + 1) * 100;
        else v += parseInt(p, 10) * 10000;
      }
      return v;
    }
    var d = now();
    var today = 0;
    if (shape.indexOf('d') >= 0) today += useGmt ? d.getUTCDate() : d.getDate();
    if (shape.indexOf('m') >= 0) today += ((useGmt ? d.getUTCMonth() : d.getMonth()) + 1) * 100;
    if (shape.indexOf('y') >= 0) today += (useGmt ? d.getUTCFullYear() : d.getFullYear()) * 10000;
    var lo = value(first), hi = value(second);
    if (lo <= hi) return lo <= today && today <= hi;
    return shape.indexOf('y') < 0 && (today >= lo || today <= hi);
  };
})
)JS";

// The native side of the helpers.
class PacHost : public QObject {
  Q_OBJECT
public:
  // Keeps its own copy of the environment, any of whose functions may be unset; each method below
  // has an answer for that case.
  explicit PacHost(const PacEnvironment &environment) : env_(environment) {}
  // Failure is told by an empty text, because the helpers compare with '': dnsResolve then gives
  // null, isResolvable false, and isInNet false since '' is no IPv4 address.
  Q_INVOKABLE QString resolve(const QString &host) const {
    if (host.isEmpty() || !env_.resolve)
      return {};
    return env_.resolve(host).value_or(QString());
  }
  Q_INVOKABLE QString myIp() const { return env_.my_ip ? env_.my_ip() : QStringLiteral("127.0.0.1"); }
  // Script numbers are doubles, which hold present-day millisecond counts exactly.
  Q_INVOKABLE double now() const {
    return double(env_.now_ms ? env_.now_ms() : QDateTime::currentMSecsSinceEpoch());
  }

private:
  PacEnvironment env_;
};

// Interrupts the engine when a run takes longer than its limit.
class Watchdog {
public:
  // The thread keeps a reference to the engine, so the engine must outlive this object. The
  // predicate covers false wake-ups and a run that ends before the wait has begun.
  Watchdog(QJSEngine &engine, int limit_ms) {
    thread_ = std::thread([this, &engine, limit_ms] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::milliseconds(limit_ms), [this] { return done_; })) {
        // Set before the interrupt, so that code stopped by the interrupt already finds fired()
        // true.
        fired_ = true;
        engine.setInterrupted(true);
      }
    });
  }
  // Setting the flag under the mutex keeps the waiting thread from missing it between its test and
  // its sleep. The join then returns promptly instead of sitting out the limit, and no interrupt
  // can come after it.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// Prefers the error's message; without one, the value's string form still names the kind, as
// "TypeError" for `new TypeError()`.
QString error_text(const QJSValue &value) {
  return value.property("message").toString().isEmpty() ? value.toString()
                                                        : value.property("message").toString();
}

// Not owned and not guarded by a lock: install a locator before other threads ask for it, and keep
// it alive while it is installed.
const SystemPacLocator *g_locator = nullptr;

QString strip_credentials(const QString &url) {
  QUrl u(url);
  if (!u.isValid())
    return url;
  u.setUserInfo(QString());
  u.setFragment(QString());
  return u.toString(QUrl::FullyEncoded);
}
} // namespace

// Carries ENOENT, the code the system itself gives for a missing file.
PacFileNotFound::PacFileNotFound(const QString &path)
    : OSError(QStringLiteral("No PAC file at '%1'").arg(path), ENOENT) {}

PacEnvironment PacEnvironment::system() {
  PacEnvironment env;
  env.resolve = [](const QString &host) -> std::optional<QString> {
    QHostAddress literal;
    // A literal address needs no lookup. An IPv6 literal gives nothing, as the helpers calculate
    // with IPv4 only.
    if (literal.setAddress(host))
      return literal.protocol() == QAbstractSocket::IPv4Protocol ? std::optional<QString>(literal.toString())
                                                                 : std::nullopt;
    // Blocks the calling thread until the lookup ends; the first IPv4 address found wins.
    const QHostInfo info = QHostInfo::fromName(host);
    for (const QHostAddress &address : info.addresses())
      if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return address.toString();
    return std::nullopt;
  };
  env.my_ip = [] {
    // Takes the first IPv4 address of an interface that is up and not loopback, in the order the
    // system lists them; with several networks, that order decides.
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
      if (!(iface.flags() & QNetworkInterface::IsUp) || (iface.flags() & QNetworkInterface::IsLoopBack))
        continue;
      for (const QNetworkAddressEntry &entry : iface.addressEntries())
        if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol && !entry.ip().isLoopback())
          return entry.ip().toString();
    }
    return QStringLiteral("127.0.0.1");
  };
  env.now_ms = [] { return QDateTime::currentMSecsSinceEpoch(); };
  return env;
}

PacScript::PacScript(QString script, PacEnvironment environment, int time_limit_ms)
    : script_(std::move(script)), environment_(std::move(environment)), time_limit_ms_(time_limit_ms) {
  // Counts UTF-8 bytes, not characters: 600,000 times "é" makes 1,200,000 bytes and is refused,
  // while exactly 1,048,576 bytes pass. The parameter has been moved from by now, so the member is
  // measured.
  if (script_.toUtf8().size() > MAX_PAC_SCRIPT_SIZE)
    throw PacError(QStringLiteral("The PAC script is larger than %1 bytes").arg(MAX_PAC_SCRIPT_SIZE));
}

QString PacScript::find_proxy_for_url(const QString &url, const QString &host) const {
  const QString target = strip_credentials(url);
  // An explicit host wins over the one in the URL. An invalid URL has no host, so without an
  // explicit one it ends in the error below.
  const QString target_host = host.isEmpty() ? QUrl(url).host() : host;
  if (target_host.isEmpty())
    throw PacError("No host in the URL given to the PAC script");

  // No extensions are installed: the script sees the language's own objects and the helpers.
  PacHost native(environment_);
  // The order of these declarations matters, as destruction runs backwards: the watchdog joins its
  // thread while the engine still exists, and the engine goes before the host object it wraps.
  QJSEngine engine;
  // The clock starts here, so one limit covers installing the helpers, loading the script and
  // calling it.
  Watchdog watchdog(engine, time_limit_ms_);
  // Must follow each step that runs script code. The time limit is tested first because an
  // interrupted run can also come back as an error value, which would otherwise be reported as a
  // script failure.
  auto check = [&](const QJSValue &value, const char *step) {
    if (watchdog.fired() || engine.isInterrupted())
      throw PacError(QStringLiteral("The PAC script ran longer than %1 ms").arg(time_limit_ms_));
    if (value.isError())
      throw PacError(QStringLiteral("The PAC script failed (%1): %2").arg(step, error_text(value)));
  };
  // The helper text evaluates to a function and installs nothing yet; the call below passes it the
  // host object and the global object to fill.
  QJSValue installer = engine.evaluate(QString::fromUtf8(HELPERS));
  check(installer, "helpers");
  QJSValue host_object = engine.newQObject(&native);
  // An object without a parent would otherwise belong to the engine, whose garbage collector would
  // try to delete this stack variable.
  QQmlEngine::setObjectOwnership(&native, QQmlEngine::CppOwnership);
  check(installer.call({host_object, engine.globalObject()}), "helpers");
  // Loaded after the helpers, so top-level code of the script can already call them. The name only
  // labels positions in error messages.
  check(engine.evaluate(script_, QStringLiteral("proxy.pac")), "load");
  // Looked up after loading: a top-level function declaration becomes a property of the global
  // object.
  QJSValue function = engine.globalObject().property("FindProxyForURL");
  if (!function.isCallable())
    throw PacError("The PAC script defines no FindProxyForURL function");
  const QJSValue answer = function.call({QJSValue(target), QJSValue(target_host)});
  check(answer, "FindProxyForURL");
  // A function that ends without a return gives undefined, which counts as an error and not as
  // DIRECT. The quoted answer is cut to 200 characters to keep the message short.
  if (!answer.isString())
    throw PacError("The PAC script answered something else than a text: " + answer.toString().left(200));
  return answer.toString();
}

QString PacScript::proxy_for_url(const QString &url) const {
  return pac_answer_to_proxy(find_proxy_for_url(url));
}

QString pac_answer_to_proxy(const QString &answer) {
  // The port is required and only its length is checked, not its range; an IPv6 address must stand
  // in brackets.
  static const QRegularExpression host_port(
      QStringLiteral("^(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9._-]+):[0-9]{1,5}$"));
  for (const QString &raw : answer.split(';')) {
    const QStringList parts = raw.simplified().split(' ', Qt::SkipEmptyParts);
    if (parts.isEmpty())
      continue;
    // Keywords match in any letter case, so "proxy h:80" works like "PROXY h:80".
    const QString kind = parts.first().toUpper();
    // The empty text means "no proxy", which is why an answer without a usable entry has to raise
    // below instead of returning empty.
    if (kind == "DIRECT" && parts.size() == 1)
      return QString();
    if (parts.size() != 2 || !host_port.match(parts.at(1)).hasMatch())
      continue;
    if (kind == "PROXY" || kind == "HTTP")
      return "http://" + parts.at(1);
    if (kind == "HTTPS")
      return "https://" + parts.at(1);
    // Plain SOCKS is taken as version 5; only SOCKS4 selects the older protocol.
    if (kind == "SOCKS" || kind == "SOCKS5")
      return "socks5://" + parts.at(1);
    if (kind == "SOCKS4")
      return "socks4://" + parts.at(1);
  }
  throw PacError("No usable entry in the PAC answer: " + answer.left(200));
}

QString load_pac_script(const QString &pac_url, const orvane::Verify &verify,
                        const orvane::ClientCertificate &cert, int timeout_seconds) {
  if (pac_url.startsWith("file:")) {
    QString path = pac_url.startsWith("file://") ? pac_url.mid(7) : pac_url.mid(5);
    path = QUrl::fromPercentEncoding(path.toUtf8());
    QFile file(path);
    // A folder at that path counts as not found as well.
    if (!QFileInfo(path).isFile())
      throw PacFileNotFound(path);
    if (file.size() > MAX_PAC_SCRIPT_SIZE)
      throw PacError(
          QStringLiteral("The PAC file '%1' is larger than %2 bytes").arg(path).arg(MAX_PAC_SCRIPT_SIZE));
    if (!file.open(QIODevice::ReadOnly))
      throw PacError(QStringLiteral("Cannot read the PAC file '%1': %2").arg(path, file.errorString()));
    // The read is bounded in case the file has grown since the size check; the one extra byte
    // leaves such a text over the limit, so PacScript refuses it.
    return QString::fromUtf8(file.read(MAX_PAC_SCRIPT_SIZE + 1));
  }
  const QUrl url(pac_url);
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https"))
    throw PacError("Invalid PAC URL: " + pac_url);
  orvane::HttpSession session;
  orvane::Request request;
  request.url = pac_url;
  request.timeout = timeout_seconds;
  // Judges the size by the bytes received so far, without relying on a length announced by the
  // server.
  request.progress = [](qint64 done, qint64) {
    if (done > MAX_PAC_SCRIPT_SIZE)
      throw PacError(QStringLiteral("The PAC script is larger than %1 bytes").arg(MAX_PAC_SCRIPT_SIZE));
  };
  orvane::Response response;
  try {
    // Directly: the PAC script is what tells which proxy to use.
    response = session.perform(request, verify, cert, QString());
  } catch (const orvane::OrvaneError &error) {
    // Turns transport errors into PacError, so callers handle one type for a failed fetch.
    throw PacError("Cannot fetch the PAC script: " + error.message());
  }
  // Only 200 will do; another success code such as 204 is refused too.
  if (response.status != 200)
    throw PacError(QStringLiteral("Cannot fetch the PAC script: HTTP %1").arg(response.status));
  // Drops parameters and letter case: "Application/Octet-Stream; charset=x" is compared as
  // "application/octet-stream". An empty type is not in the list and is refused.
  const QString type =
      QString::fromLatin1(response.header("Content-Type")).section(';', 0, 0).trimmed().toLower();
  static const QStringList accepted{"application/octet-stream", "application/x-ns-proxy-autoconfig",
                                    "application/x-javascript-config"};
  if (!accepted.contains(type))
    throw PacError("Unexpected content type of the PAC script: " + type);
  // User name and password are left out of the log.
  qCDebug(lc).noquote() << "Fetched the PAC script" << url.toString(QUrl::RemoveUserInfo);
  return QString::fromUtf8(response.body);
}

// The built-in locator answers an empty address, meaning that the system names no PAC script.
const SystemPacLocator &SystemPacLocator::instance() {
  static const SystemPacLocator platform;
  return g_locator ? *g_locator : platform;
}

// Stores the bare pointer: the caller keeps ownership and must reset it before destroying the
// locator.
void SystemPacLocator::set_instance(const SystemPacLocator *locator) {
  g_locator = locator;
}

} // namespace ovtessal

#include "pac.moc"
