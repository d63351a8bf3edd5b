#include "ovtessal/protocol_dispatch.h"

#include "ovtessal/core/url_protocol.h"
#include "ovtessal/manager.h"

#include <QLoggingCategory>

#include <exception>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.protocol")

// The URL in a log line: long ones cut.
QString shown(const QString &url) {
  return url.size() > 300 ? url.left(300) + "..." : url;
}
} // namespace

bool dispatch_protocol_url(Manager &manager, const QString &url) {
  std::optional<utils::ProtocolUrl> info;
  try {
    info = utils::parse_protocol_url(url);
  } catch (const std::exception &error) {
    qCWarning(lc).noquote()
        << QString("Ignoring the URL %1: %2").arg(shown(url), QString::fromUtf8(error.what()));
    return false;
  }
  if (!info) {
    qCWarning(lc).noquote() << QString("Ignoring the URL %1").arg(shown(url));
    return false;
  }
  const QString command = info->value("command");
  qCInfo(lc).noquote() << QString("Event URL=%1, info=%2").arg(shown(url), command);
  if (command == QLatin1String("download_edit")) {
    Q_EMIT manager.directEdit(info->value("server_url"), info->value("doc_id"), info->value("user"),
                              info->value("download_url"));
    return true;
  }
  qCWarning(lc).noquote() << QString("The URL command %1 is not handled here").arg(command);
  return false;
}

} // namespace ovtessal
