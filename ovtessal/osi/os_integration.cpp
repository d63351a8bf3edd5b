#include "ovtessal/osi/os_integration.h"

#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/osi/linux/linux_integration.h"

#include <QDir>
#include <QLoggingCategory>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.osi")
} // namespace

void AbstractOSIntegration::uninstall() {
  try {
    unregister_startup();
  } catch (const OSError &error) {
    qCWarning(lc).noquote() << "Cannot remove the start at login:" << error.message();
  }
  unregister_folder_link(QDir(Options::user_home()).filePath(APP_NAME));
}

std::unique_ptr<AbstractOSIntegration> AbstractOSIntegration::get() {
#if defined(Q_OS_LINUX)
  return std::make_unique<LinuxIntegration>();
#else
  return std::make_unique<MemoryOSIntegration>();
#endif
}

void MemoryOSIntegration::open_url(const QString &url) {
  opened_urls << url;
}

void MemoryOSIntegration::open_local_file(const QString &path, bool select) {
  opened_files << (select ? "select:" + path : path);
}

bool MemoryOSIntegration::is_registered_for_startup() {
  if (fail_startup)
    throw OSError("Start at login is not reachable");
  return startup;
}

void MemoryOSIntegration::register_startup() {
  if (fail_startup)
    throw OSError("Start at login is not reachable");
  startup = true;
}

void MemoryOSIntegration::unregister_startup() {
  if (fail_startup)
    throw OSError("Start at login is not reachable");
  startup = false;
}

void MemoryOSIntegration::send_sync_status(const QString &path, const QList<DocPair> &pairs) {
  statuses.append({path, static_cast<int>(pairs.size())});
}

} // namespace ovtessal
