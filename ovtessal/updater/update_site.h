// Requests to the update site: the versions file and the packages, over verified TLS only (plain
// http is taken for a loopback host, as the test sites are), following redirects under the same
// rule.
#pragma once

#include "orvane/http.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace ovtessal {

struct UpdateSiteLimits {
  int connect_timeout = 10;
  // A transfer below `low_speed_limit` bytes a second for `low_speed_time` seconds fails.
  int low_speed_limit = 1024;
  int low_speed_time = 30;
  int max_redirects = 5;
};

class UpdateSite {
public:
  // `ca_bundle`: a file of authorities trusted besides the system's, empty for none.
  explicit UpdateSite(QString ca_bundle, UpdateSiteLimits limits = {});

  // Raises UpdateError unless the URL is https, or http to a loopback address.
  static void check_url(const QString &url);

  // The body of a 2xx answer, at most `max_size` bytes. Raises UpdateError
  // "Impossible to get {url}: {error}" for any failure.
  QByteArray get(const QString &url, qint64 max_size);

  // Streams the body to `sink` and returns its size. `progress` is told of the bytes received and
  // the announced size. An answer without "content-length", or with more or fewer bytes than it
  // announces, an error status or a refused URL raise UpdateError "Impossible to get {url}: ...";
  // a transport failure raises the orvane::ConnectionError kinds.
  qint64 download(const QString &url, const std::function<void(const char *, qint64)> &sink,
                  const std::function<void(qint64 received, qint64 size)> &progress);

private:
  // Sends the request, following redirects; the final answer.
  orvane::Response send(orvane::Request request);

  QString ca_bundle_;
  UpdateSiteLimits limits_;
  orvane::HttpSession session_;
};

} // namespace ovtessal
