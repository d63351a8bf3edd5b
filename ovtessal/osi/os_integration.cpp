/*
 * Chooses the integration of the running platform, holds the removal steps common to the
 * platforms, and implements the integration that records calls in memory. The recorded calls
 * change plain members that a caller can read back, except the item statuses, which sit behind a
 * mutex.
 */
#include "ovtessal/osi/os_integration.h"

#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/osi/extension_listener.h"
#include "ovtessal/osi/linux/linux_integration.h"

#include <QDir>
#include <QLoggingCategory>
#include <QSysInfo>

#include <stdexcept>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.osi")
} // namespace

bool AbstractOSIntegration::packaged() {
  return Options::is_frozen();
}

// A failure to remove the start at login is only logged, so that the folder link and the context
// menu are still removed.
void AbstractOSIntegration::uninstall() {
  try {
    unregister_startup();
  } catch (const OSError &error) {
    qCWarning(lc).noquote() << "Cannot remove the start at login:" << error.message();
  }
  unregister_folder_link(QDir(Options::user_home()).filePath(APP_NAME));
  unregister_contextual_menu();
}

std::unique_ptr<ExtensionListener> AbstractOSIntegration::get_extension_listener() {
  return nullptr;
}

std::unique_ptr<AbstractOSIntegration> AbstractOSIntegration::get(OSIntegrationHost *host) {
  std::unique_ptr<AbstractOSIntegration> osi;
#if defined(Q_OS_LINUX)
  osi = std::make_unique<LinuxIntegration>();
#else
  throw std::runtime_error(QString("OS not supported: %1").arg(QSysInfo::productType()).toStdString());
#endif
  // The host is set after construction, so an integration's constructor cannot use host() yet.
  osi->set_host(host);
  return osi;
}

std::unique_ptr<ExtensionListener> MemoryOSIntegration::get_extension_listener() {
  // This tests whether a port was set, not its value: port 0 still gives a listener. The listener
  // keeps a reference to the host, which must outlive it.
  if (!extension_port || !host())
    return nullptr;
  return std::make_unique<WindowsExtensionListener>(*host(), *this, *extension_port);
}

void MemoryOSIntegration::open_url(const QString &url) {
  opened_urls << url;
}

void MemoryOSIntegration::open_local_file(const QString &path, bool select) {
  opened_files << (select ? "select:" + path : path);
}

bool MemoryOSIntegration::startup_enabled() {
  if (fail_startup)
    throw OSError("Start at login is not reachable");
  return startup;
}

void MemoryOSIntegration::register_startup() {
  // Thrown before the assignment, so a failed call leaves `startup` as it was.
  if (fail_startup)
    throw OSError("Start at login is not reachable");
  startup = true;
}

void MemoryOSIntegration::unregister_startup() {
  if (fail_startup)
    throw OSError("Start at login is not reachable");
  startup = false;
}

void MemoryOSIntegration::send_sync_status(const DocPair &pair, const QString &path) {
  // Statuses are sent off the main thread, so the append and the read in item_statuses() share
  // this lock.
  const QMutexLocker locker(&item_statuses_lock_);
  item_statuses_.append({path, pair});
}

void MemoryOSIntegration::send_content_sync_status(const QList<DocPair> &pairs, const QString &folder) {
  // Keeps the number of pairs only: three children of /a are recorded as (/a, 3).
  statuses.append({folder, static_cast<int>(pairs.size())});
}

QList<QPair<QString, DocPair>> MemoryOSIntegration::item_statuses() const {
  // The list is returned by value under the lock, so the caller can walk it while other threads
  // append.
  const QMutexLocker locker(&item_statuses_lock_);
  return item_statuses_;
}

} // namespace ovtessal
