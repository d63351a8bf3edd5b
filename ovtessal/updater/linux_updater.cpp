/*
 * Installs a downloaded AppImage beside the running one. The package is copied to a temporary file
 * in the same folder, synced, made executable and renamed, so the final name appears only once the
 * content is complete. The new version is then started from a detached shell. Failed system calls
 * in the copy and the rename raise OSError with the errno value, after which install removes its
 * files.
 */
#include "ovtessal/updater/linux_updater.h"

#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSysInfo>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.updater")

[[noreturn]] void fail(const QString &what, const QString &path, int code) {
  throw OSError(QString("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(strerror(code))), code);
}

// A file descriptor closed when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0)
      ::close(fd);
  }
};

// Copies `source` to `target` (created, owner-only), synced.
void copy_synced(const QString &source, const QString &target) {
  Fd in{::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0)
    fail("Cannot read", source, errno);
  // O_EXCL makes an existing target an error, so the copy never writes into a file or through a
  // link already there.
  Fd out{::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (out.fd < 0)
    fail("Cannot create", target, errno);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      fail("Cannot read", source, errno);
    }
    if (n == 0)
      break;
    // A write may take less than it was given: if 4096 of 65536 bytes are accepted, the next round
    // starts at offset 4096 with 61440 left.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buffer + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR)
          continue;
        fail("Cannot write", target, errno);
      }
      done += w;
    }
  }
  struct stat st {};
  // The mask drops the file type bits from st_mode; a file created with 0600 ends up as 0700.
  if (::fstat(out.fd, &st) != 0 || ::fchmod(out.fd, (st.st_mode & 07777) | S_IXUSR) != 0)
    fail("Cannot make executable", target, errno);
  if (::fsync(out.fd) != 0)
    fail("Cannot sync", target, errno);
  // The descriptor is taken out of the wrapper before the explicit close, so the destructor cannot
  // close it a second time. The result is checked because close can still report a write error.
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0)
    fail("Cannot write", target, errno);
}

} // namespace

// Defaults apply to null strings only: an empty but non-null appimage stays empty and does not
// fall back to the environment.
LinuxUpdater::LinuxUpdater(UpdaterHost &host, std::shared_ptr<CommandRunner> runner, QString appimage,
                           QString machine, UpdateSiteLimits limits)
    : BaseUpdater(host, limits),
      runner_(runner ? std::move(runner) : std::make_shared<SystemCommandRunner>()),
      appimage_(appimage.isNull() ? qEnvironmentVariable("APPIMAGE") : std::move(appimage)),
      machine_(machine.isNull() ? QSysInfo::currentCpuArchitecture() : std::move(machine)) {}

QString LinuxUpdater::installer_file(const QString &version) const {
  return QString("orvane-tessal-%1-x86_64.AppImage").arg(version);
}

QString LinuxUpdater::cannot_install_reason() const {
  if (machine_ != QLatin1String("x86_64"))
    return QString("packages are built for x86_64 only, not %1").arg(machine_);
  if (appimage_.isEmpty())
    return QStringLiteral("not running from an AppImage (APPIMAGE is not set)");
  const QFileInfo info(appimage_);
  if (!info.isFile())
    return QString("the AppImage %1 is not a regular file").arg(appimage_);
  // The folder is tested rather than the AppImage, because installing creates and renames files in
  // it.
  if (!QFileInfo(info.absolutePath()).isWritable())
    return QString("the folder of the AppImage %1 is not writable").arg(appimage_);
  return QString();
}

bool LinuxUpdater::install(const QString &file, const QString &version) {
  const QFileInfo running(appimage_);
  const QDir folder = running.absoluteDir();
  const QString final_path = folder.filePath(installer_file(version));
  // The running file is never replaced.
  if (QFileInfo(final_path).canonicalFilePath() == running.canonicalFilePath())
    throw OSError(QString("The new AppImage would replace the running one: %1").arg(final_path), EEXIST);
  // Staying in the target's folder keeps the rename within one file system, and the random part
  // keeps attempts from colliding on the O_EXCL creation.
  const QString partial = folder.filePath(
      QString(".%1.%2.part").arg(installer_file(version), QUuid::createUuid().toString(QUuid::Id128)));
  try {
    copy_synced(file, partial);
    if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(final_path).constData()) != 0)
      fail("Cannot rename", partial, errno);
  } catch (...) {
    // Neither the partial copy nor the downloaded package outlives a failure; the original
    // exception then goes on to the caller.
    QFile::remove(partial);
    QFile::remove(file);
    throw;
  }
  QFile::remove(file);
  // The rename itself reaches the disk with its folder.
  Fd dir{::open(QFile::encodeName(folder.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // Failing to open or sync the folder does not fail the update, since the new file already has
  // its final name.
  if (dir.fd >= 0)
    ::fsync(dir.fd);
  qCInfo(lc).noquote() << QString("Launching the new %1 version in 5 seconds ...").arg(APP_NAME);
  // The delay passed is 0 because the script sleeps itself; the path arrives as $1, so spaces or
  // quotes in it are not interpreted.
  runner_->start_detached(QStringLiteral("sh"), {"-c", "sleep 5; exec \"$1\"", "sh", final_path}, 0);
  return true;
}

} // namespace ovtessal
