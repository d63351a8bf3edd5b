/*
 * Builds the updater for a platform name, or for the platform compiled for when the name is empty,
 * and gives it a new command runner.
 */
#include "ovtessal/updater/base_updater.h"
#include "ovtessal/updater/darwin_updater.h"
#include "ovtessal/updater/linux_updater.h"
#include "ovtessal/updater/windows_updater.h"

#include <QCoreApplication>
#include <QDir>

namespace ovtessal {

std::unique_ptr<BaseUpdater> make_updater(UpdaterHost &host, const QString &platform) {
  QString name = platform;
  if (name.isEmpty()) {
#if defined(Q_OS_MACOS)
    name = QStringLiteral("darwin");
#elif defined(Q_OS_WIN)
    name = QStringLiteral("windows");
#else
    name = QStringLiteral("linux");
#endif
  }
  const auto runner = std::make_shared<SystemCommandRunner>();
  if (name == QLatin1String("linux"))
    return std::make_unique<LinuxUpdater>(host, runner);
  if (name == QLatin1String("darwin")) {
    // applicationFilePath needs an application object; without one the executable path is left
    // empty.
    const QString executable =
        QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    return std::make_unique<DarwinUpdater>(
        host, runner, DarwinPaths{executable, QDir::home().filePath("Applications"), "/Applications"});
  }
  // Taken for a name other than "linux" and "darwin", an unknown one included.
  return std::make_unique<WindowsUpdater>(host, runner);
}

} // namespace ovtessal
