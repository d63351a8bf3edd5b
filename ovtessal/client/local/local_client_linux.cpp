/*
 * Keeps server ids in extended attributes and shows the folder emblem by running the "gio" tool.
 * The attribute store turns the results of the system calls into values and exceptions. The
 * client's constructor hands one such store to its base class, while the static accessors build
 * their own for a single call, which works because the store holds no state. The emblem needs two
 * things, an SVG in the user's icon folder and a metadata entry on the folder that names it;
 * setting it writes them in that order, and the check wants both.
 */
#include "ovtessal/client/local/local_client_linux.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <sys/xattr.h>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.client.local.linux")

QByteArray attribute_name(const QString &name) {
  // Linux takes attribute names only with a namespace prefix, and "user." is the one open to
  // ordinary processes; a bare name would be refused.
  return "user." + name.toUtf8();
}

// Runs the desktop tool; answers its exit code and standard output (-1 when it could not run).
std::pair<int, QString> run_gio(const QStringList &arguments) {
  QProcess process;
  process.start(QStringLiteral("gio"), arguments);
  // A missing program, a run longer than 30 seconds and a crash all end here. Callers only compare
  // the code with 0, so -1 counts as one more failure.
  if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit) {
    qCWarning(lc).noquote()
        << QString("The command gio %1 failed: %2").arg(arguments.join(' '), process.errorString());
    // The short wait lets the killed process end before the QProcess is destroyed.
    process.kill();
    process.waitForFinished(1000);
    return {-1, QString()};
  }
  return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardOutput())};
}

} // namespace

std::optional<QByteArray> LinuxAttributeStore::read(const QString &path, const QString &name) const {
  const QByteArray p = QFile::encodeName(path);
  const QByteArray n = attribute_name(name);
  QByteArray value(256, Qt::Uninitialized);
  // The value may grow between the size query and the next read, hence the loop. A 300-byte value
  // fails the first read with ERANGE, the query answers 300, and the second read has room for 301.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size =
        ::lgetxattr(p.constData(), n.constData(), value.data(), static_cast<size_t>(value.size()));
    if (size >= 0) {
      value.resize(static_cast<int>(size));
      return value;
    }
    // Only a short buffer is worth another try; a missing attribute or file reads as no value.
    if (errno != ERANGE)
      return std::nullopt;
    const ssize_t needed = ::lgetxattr(p.constData(), n.constData(), nullptr, 0);
    if (needed < 0)
      return std::nullopt;
    // The extra byte keeps the buffer from being empty: given a size of 0, lgetxattr reports the
    // length and copies nothing.
    value.resize(static_cast<int>(needed) + 1);
  }
  return std::nullopt;
}

void LinuxAttributeStore::write(const QString &path, const QString &name, const QByteArray &value) {
  const QByteArray p = QFile::encodeName(path);
  // Flag 0 creates the attribute or replaces its value.
  if (::lsetxattr(p.constData(), attribute_name(name).constData(), value.constData(),
                  static_cast<size_t>(value.size()), 0) != 0) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    if (err == ENOTSUP)
      throw MissingXattrSupport(path);
    throw OSError(QString("Cannot set the attribute %1 on '%2': %3").arg(name, path, strerror(err)), err);
  }
}

void LinuxAttributeStore::remove(const QString &path, const QString &name) {
  const QByteArray p = QFile::encodeName(path);
  if (::lremovexattr(p.constData(), attribute_name(name).constData()) != 0) {
    const int err = errno;
    // An attribute that is not there, or cannot be, counts as removed.
    if (err == ENODATA || err == ENOTSUP || err == ENOENT)
      return;
    throw OSError(QString("Cannot remove the attribute %1 from '%2': %3").arg(name, path, strerror(err)),
                  err);
  }
}

LocalClientLinux::LocalClientLinux(const QString &base_folder, DigestCallback digest_callback,
                                   const QString &download_dir)
    : LocalClientMixin(base_folder, std::make_shared<LinuxAttributeStore>(), std::move(digest_callback),
                       download_dir) {}

QString LocalClientLinux::get_path_remote_id(const QString &path, const QString &name) {
  LinuxAttributeStore store;
  return read_path_remote_id(store, path, name);
}

void LocalClientLinux::set_path_remote_id(const QString &path, const QString &value, const QString &name) {
  LinuxAttributeStore store;
  write_path_remote_id(store, path, value, name);
}

QString LocalClientLinux::icons_folder() {
  return QDir::homePath() + "/.local/share/icons";
}

bool LocalClientLinux::has_folder_icon(const QString &ref) {
  if (!QFileInfo::exists(icons_folder() + "/" + EMBLEM_NAME + ".svg"))
    return false;
  const auto [code, output] = run_gio({"info", "-a", "metadata", abspath(ref)});
  if (code != 0)
    return false;
  // From "metadata::emblems: [a, b]" the group captures "a, b".
  static const QRegularExpression emblems(QStringLiteral("metadata::emblems:\\s*\\[([^\\]]*)\\]"));
  const auto match = emblems.match(output);
  return match.hasMatch() && match.captured(1).contains(EMBLEM_NAME);
}

void LocalClientLinux::set_folder_icon(const QString &ref, const QString &icon) {
  const QString folder = icons_folder();
  QDir().mkpath(folder);
  const QString emblem = folder + "/" + EMBLEM_NAME + ".svg";
  // QFile::copy does not overwrite, so an emblem already in place is kept and must not be taken
  // for a failed copy.
  if (!QFileInfo::exists(emblem) && !QFile::copy(icon, emblem)) {
    qCWarning(lc).noquote() << QString("Could not copy %1 to %2").arg(icon, folder);
    return;
  }
  // This sets the whole list: emblems the folder had before are replaced by this one.
  const auto [code, output] =
      run_gio({"set", "-t", "stringv", abspath(ref), "metadata::emblems", EMBLEM_NAME});
  if (code != 0)
    qCWarning(lc).noquote()
        << QString("Cannot set the emblem of %1 (gio exit code %2)").arg(abspath(ref)).arg(code);
}

} // namespace ovtessal
