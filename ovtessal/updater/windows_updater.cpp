/*
 * Names the installer to fetch for Windows and starts it silently, detached from the client.
 */
#include "ovtessal/updater/windows_updater.h"

#include "ovtessal/core/options.h"

#include <QLoggingCategory>

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.updater")
}

WindowsUpdater::WindowsUpdater(UpdaterHost &host, std::shared_ptr<CommandRunner> runner,
                               UpdateSiteLimits limits)
    : BaseUpdater(host, limits), runner_(std::move(runner)) {}

// Reads the same option as installer_file, so the checksum kind and the file name stay in step;
// change them together.
QString WindowsUpdater::installer_kind() const {
  return Options::get_bool("system_wide") ? QStringLiteral("exe-admin") : QStringLiteral("exe");
}

QString WindowsUpdater::installer_file(const QString &version) const {
  return Options::get_bool("system_wide") ? QString("orvane-tessal-%1-admin.exe").arg(version)
                                          : QString("orvane-tessal-%1.exe").arg(version);
}

bool WindowsUpdater::install(const QString &file, const QString &) {
  // The delay in this message repeats the 5 passed to start_detached.
  qCInfo(lc).noquote() << "Launching the auto-updater in 5 seconds ...";
  // The installer's path is one argument: nothing of it is read as command syntax.
  runner_->start_detached(file, {"/verysilent", "/start=auto"}, 5);
  // Means the launch was requested; the installer's own outcome is not known here.
  return true;
}

} // namespace ovtessal
