/*
 * Fetches from the update site over one shared session, either as a whole body in memory (get) or
 * as a stream handed to a sink (download). Both build a request and leave it to send, which adds
 * the identity, time limits and TLS verification and follows redirects itself, so that check_url
 * runs before each hop. Failures become UpdateError with a worded message, except that download
 * lets connection errors through with their own type.
 */
#include "ovtessal/updater/update_site.h"

#include "ovtessal/metrics/user_agent.h"
#include "ovtessal/updater/update_errors.h"

#include "orvane/errors.h"

#include <QHostAddress>
#include <QUrl>

namespace ovtessal {
namespace {

bool is_loopback(const QString &host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
    return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Drops a user name and password held in the URL, so that they do not end up in error messages.
QString shown(const QString &url) {
  return QUrl(url).toString(QUrl::RemoveUserInfo);
}

} // namespace

UpdateSite::UpdateSite(QString ca_bundle, UpdateSiteLimits limits)
    : ca_bundle_(std::move(ca_bundle)), limits_(limits) {}

void UpdateSite::check_url(const QString &url) {
  const QUrl parsed(url, QUrl::StrictMode);
  const QString scheme = parsed.scheme().toLower();
  if (parsed.isValid() && !parsed.host().isEmpty() &&
      (scheme == QLatin1String("https") || (scheme == QLatin1String("http") && is_loopback(parsed.host()))))
    return;
  throw UpdateError(QString("Impossible to get %1: only https is used for updates").arg(shown(url)));
}

orvane::Response UpdateSite::send(orvane::Request request) {
  request.headers.set("User-Agent", user_agent().toUtf8());
  request.timeout = limits_.low_speed_time;
  request.connect_timeout = limits_.connect_timeout;
  request.low_speed_limit = limits_.low_speed_limit;
  request.low_speed_time = limits_.low_speed_time;
  // Verification is never switched off here: the packages run as the user.
  const orvane::Verify verify{true, ca_bundle_, {}};
  // With max_redirects at 5, the counter lets five redirects be followed; a sixth redirect answer
  // raises, after six requests in all.
  for (int redirects = 0;; ++redirects) {
    check_url(request.url);
    orvane::Response response = session_.perform(request, verify, {}, QString());
    if (!is_redirect(response.status))
      return response;
    const QByteArray location = response.header("Location");
    if (location.isEmpty() || redirects >= limits_.max_redirects)
      throw UpdateError(QString("Impossible to get %1: too many or empty redirects").arg(shown(request.url)));
    request.url = QUrl(request.url).resolved(QUrl(QString::fromUtf8(location))).toString();
  }
}

QByteArray UpdateSite::get(const QString &url, qint64 max_size) {
  orvane::Request request;
  request.url = url;
  // Bounds the body by the bytes counted while it arrives, not by an announced length; exactly
  // max_size bytes still pass.
  request.progress = [&](qint64 done, qint64) {
    if (done > max_size)
      throw UpdateError(QString("Impossible to get %1: larger than %2 bytes").arg(shown(url)).arg(max_size));
  };
  try {
    const orvane::Response response = send(request);
    if (!response.ok())
      throw UpdateError(QString("Impossible to get %1: HTTP %2").arg(shown(url)).arg(response.status));
    return response.body;
  } catch (const UpdateError &) {
    throw;
  } catch (const orvane::OrvaneError &error) {
    throw UpdateError(QString("Impossible to get %1: %2").arg(shown(url), QString::fromUtf8(error.what())));
  }
}

// The sink gets bytes before the status and the size are checked below, so what it wrote counts
// only once this method returns normally.
qint64 UpdateSite::download(const QString &url, const std::function<void(const char *, qint64)> &sink,
                            const std::function<void(qint64, qint64)> &progress) {
  orvane::Request request;
  request.url = url;
  request.sink = sink;
  // Stays -1 until progress is first reported, which tells "never called" from an announced size
  // of 0.
  qint64 announced = -1;
  request.progress = [&](qint64 done, qint64 total) {
    if (total < 0)
      throw UpdateError(QString("Impossible to get %1: no content-length").arg(shown(url)));
    if (done > total)
      throw UpdateError(QString("Impossible to get %1: more bytes than announced").arg(shown(url)));
    announced = total;
    progress(done, total);
  };
  orvane::Response response;
  try {
    response = send(request);
  } catch (const orvane::ConnectionError &) {
    // Caught ahead of the general handler, so the caller can tell a failed connection from a bad
    // answer.
    throw;
  } catch (const UpdateError &) {
    throw;
  } catch (const orvane::OrvaneError &error) {
    throw UpdateError(QString("Impossible to get %1: %2").arg(shown(url), QString::fromUtf8(error.what())));
  }
  if (!response.ok())
    throw UpdateError(QString("Impossible to get %1: HTTP %2").arg(shown(url)).arg(response.status));
  if (response.content_length() < 0 && announced < 0)
    throw UpdateError(QString("Impossible to get %1: no content-length").arg(shown(url)));
  // The size seen during the transfer wins over the final header. With 1000 announced and 900
  // received, the next test raises.
  const qint64 size = announced >= 0 ? announced : response.content_length();
  if (response.received != size)
    throw UpdateError(QString("Impossible to get %1: %2 bytes received of %3")
                          .arg(shown(url))
                          .arg(response.received)
                          .arg(size));
  return size;
}

} // namespace ovtessal
