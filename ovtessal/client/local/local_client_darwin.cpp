/*
 * Implements the macOS client as a thin layer over `DarwinSystem`: attributes, the "touch" tool,
 * the trash and the hidden flag go through that interface, while icon files are read and created
 * with Qt directly. The client and its attribute store share one system object. Result codes from
 * the system become exceptions here, and the exception type matters, because the base class
 * deletes an item permanently when it catches `TrashNotPossible`. The real system calls are
 * compiled on macOS alone; elsewhere the factory gives a null pointer.
 */
#include "ovtessal/client/local/local_client_darwin.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>

#if defined(Q_OS_MACOS)
#include <QProcess>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.client.local.darwin")

// The Finder information with only the custom-icon flag set.
QByteArray custom_icon_finder_info() {
  QByteArray info(32, '\0');
  // The other 31 bytes stay zero. Writing this value replaces the whole attribute, so Finder
  // information the item had before is not kept.
  info[8] = 4;
  return info;
}

} // namespace

std::optional<QByteArray> DarwinAttributeStore::read(const QString &path, const QString &name) const {
  return system_->get_xattr(path, name);
}

void DarwinAttributeStore::write(const QString &path, const QString &name, const QByteArray &value) {
  int error = 0;
  // Missing attribute support gets its own exception type, so that a caller can tell a volume
  // without attributes from a failed write. `error` is meaningful in the default branch, where it
  // supplies both the text and the code.
  switch (system_->set_xattr(path, name, value, error)) {
  case DarwinSystem::XattrResult::Done:
    return;
  case DarwinSystem::XattrResult::NotSupported:
    throw MissingXattrSupport(path);
  default:
    throw OSError(QString("Cannot set the attribute %1 on '%2': %3").arg(name, path, strerror(error)), error);
  }
}

void DarwinAttributeStore::remove(const QString &path, const QString &name) {
  int error = 0;
  // An attribute that is already absent, a volume without attribute support and a vanished item
  // (ENOENT) all pass silently: in these cases nothing is left to remove.
  if (system_->remove_xattr(path, name, error) == DarwinSystem::XattrResult::Failed && error != ENOENT)
    throw OSError(QString("Cannot remove the attribute %1 from '%2': %3").arg(name, path, strerror(error)),
                  error);
}

// The base class is initialised before `system_`, so the attribute store takes its copy of the
// shared pointer before the member moves it away.
LocalClientDarwin::LocalClientDarwin(const QString &base_folder, std::shared_ptr<DarwinSystem> system,
                                     DigestCallback digest_callback, const QString &download_dir)
    : LocalClientMixin(base_folder, std::make_shared<DarwinAttributeStore>(system),
                       std::move(digest_callback), download_dir),
      system_(std::move(system)) {}

void LocalClientDarwin::change_created_time(const QString &path, const QDateTime &date) {
  // A modification time older than the birth time moves the birth time back.
  const int code = system_->run("touch", {"-mt", date.toString("yyyyMMddHHmm.ss"), path});
  // A failure is only logged, so the caller goes on with the old creation date. The argument has
  // minutes before the dot and seconds after it: 5 March 2024, 14:07:09 becomes "202403051407.09".
  if (code != 0)
    qCWarning(lc).noquote() << QString("Cannot change the created time of %1").arg(path);
}

bool LocalClientDarwin::has_folder_icon(const QString &ref) {
  return QFileInfo::exists(abspath(ref) + "/" + ICON_FILE);
}

// The icon is read before anything is changed, so an unreadable source leaves the folder as it
// was. Then the folder gets the custom-icon flag, and a hidden file inside it carries the image in
// its resource fork. A failed attribute write throws and leaves the steps before it in place.
void LocalClientDarwin::set_folder_icon(const QString &ref, const QString &icon) {
  QFile source(icon);
  if (!source.open(QIODevice::ReadOnly)) {
    qCWarning(lc).noquote() << QString("Cannot read the icon %1").arg(icon);
    return;
  }
  const QByteArray content = source.readAll();
  const QString folder = abspath(ref);
  const QByteArray finder_info = custom_icon_finder_info();
  attributes().write(folder, FINDER_INFO, finder_info);

  const QString icon_file = folder + "/" + ICON_FILE;
  // An earlier icon file is removed first, because opening it for writing would empty its data but
  // keep its old attributes.
  QFile::remove(icon_file);
  QFile created(icon_file);
  if (!created.open(QIODevice::WriteOnly))
    throw OSError(QString("Cannot create '%1'").arg(icon_file), EIO);
  // The file's data stays empty; it has to exist by now because the attributes are written by
  // path.
  created.close();
  attributes().write(icon_file, FINDER_INFO, finder_info);
  attributes().write(icon_file, RESOURCE_FORK, content);
  system_->set_hidden(icon_file, true);
}

void LocalClientDarwin::trash(const QString &path) {
  const QFileInfo info(path);
  const int error = system_->recycle(info.absolutePath(), info.fileName());
  // EIO is the code for "no trash here" and leads `delete_item` to a permanent deletion. Other
  // codes become an OSError, which `delete_item` reports without deleting.
  if (error == EIO)
    throw TrashNotPossible(QString("Cannot move '%1' to the trash").arg(path));
  if (error != 0)
    throw OSError(QString("Cannot move '%1' to the trash: %2").arg(path, strerror(error)), error);
}

#if defined(Q_OS_MACOS)
namespace {

class RealDarwinSystem : public DarwinSystem {
public:
  std::optional<QByteArray> get_xattr(const QString &path, const QString &name) const override {
    const QByteArray p = QFile::encodeName(path);
    const QByteArray n = name.toUtf8();
    // A null buffer asks for the size alone. The value may change before the second call: if it
    // grew or vanished that call fails and the attribute counts as absent, if it shrank the buffer
    // is cut to what was read.
    const ssize_t size = ::getxattr(p.constData(), n.constData(), nullptr, 0, 0, 0);
    if (size < 0)
      return std::nullopt;
    QByteArray value(static_cast<int>(size), Qt::Uninitialized);
    const ssize_t got = ::getxattr(p.constData(), n.constData(), value.data(), value.size(), 0, 0);
    if (got < 0)
      return std::nullopt;
    value.resize(static_cast<int>(got));
    return value;
  }
  XattrResult set_xattr(const QString &path, const QString &name, const QByteArray &value,
                        int &error) override {
    if (::setxattr(QFile::encodeName(path).constData(), name.toUtf8().constData(), value.constData(),
                   value.size(), 0, 0) == 0)
      return XattrResult::Done;
    error = errno;
    return error == ENOTSUP ? XattrResult::NotSupported : XattrResult::Failed;
  }
  XattrResult remove_xattr(const QString &path, const QString &name, int &error) override {
    if (::removexattr(QFile::encodeName(path).constData(), name.toUtf8().constData(), 0) == 0)
      return XattrResult::Done;
    error = errno;
    if (error == ENOATTR)
      return XattrResult::NoAttribute;
    return error == ENOTSUP ? XattrResult::NotSupported : XattrResult::Failed;
  }
  int run(const QString &program, const QStringList &arguments) override {
    QProcess process;
    process.start(program, arguments);
    // A program that cannot start, crashes or runs longer than 30 seconds answers -1.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
      return -1;
    return process.exitCode();
  }
  int recycle(const QString &folder, const QString &name) override {
    QFile item(folder + "/" + name);
    // Qt tells only success or failure, so each failure is reported as EIO, the code
    // `LocalClientDarwin::trash` turns into `TrashNotPossible`.
    return item.moveToTrash() ? 0 : EIO;
  }
  void set_hidden(const QString &path, bool hidden) override {
    struct stat st;
    const QByteArray p = QFile::encodeName(path);
    // The current flags are read first so that the hidden bit changes alone. If they cannot be
    // read, nothing is changed.
    if (::lstat(p.constData(), &st) == 0)
      ::chflags(p.constData(), hidden ? (st.st_flags | UF_HIDDEN) : (st.st_flags & ~UF_HIDDEN));
  }
};

} // namespace

std::shared_ptr<DarwinSystem> make_darwin_system() {
  return std::make_shared<RealDarwinSystem>();
}
#else
// Outside macOS a caller has to supply its own `DarwinSystem`, since the client calls through the
// pointer without testing it.
std::shared_ptr<DarwinSystem> make_darwin_system() {
  return nullptr;
}
#endif

} // namespace ovtessal
