/*
 * Carries out the Windows-specific operations of the local client through a `WindowsSystem`, which
 * the attribute store and the client share. Named attributes become streams attached to an item's
 * path, and a change to one goes through a helper that lifts the read-only flag for one retry when
 * access is denied. The client itself handles hidden and system flags, creation dates, folder
 * icons and the trash. On Windows, `make_windows_system` supplies an implementation built on Win32
 * calls and `QFile`. Failures travel as `OSError` with the system's error code, and the retry and
 * removal logic branch on that code.
 */
#include "ovtessal/client/local/local_client_windows.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#if defined(Q_OS_WIN)
#include <QDir>
#include <windows.h>
#endif

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.client.local.windows")
} // namespace

std::optional<QByteArray> WindowsAttributeStore::read(const QString &path, const QString &name) const {
  return system_->read_stream(path, name);
}

// Tries `change` as it is first, so a writable item never has its attributes touched. `change` can
// run twice and must therefore be repeatable.
template <typename F> void WindowsAttributeStore::with_readonly_retry(const QString &path, F change) {
  try {
    change();
  } catch (const OSError &error) {
    if (error.error_code() != WindowsSystem::ACCESS_DENIED)
      throw;
    // Access can be denied for reasons other than the read-only flag. Without that flag a retry
    // would gain nothing, so the first error goes on to the caller.
    const auto attributes = system_->get_attributes(path);
    if (!attributes || !(*attributes & WindowsSystem::READONLY))
      throw;
    // Clears only this flag: a hidden, read-only item stays hidden during the retry. The full
    // saved value is put back whether the retry succeeds or throws.
    system_->set_attributes(path, *attributes & ~WindowsSystem::READONLY);
    try {
      change();
    } catch (...) {
      system_->set_attributes(path, *attributes);
      throw;
    }
    system_->set_attributes(path, *attributes);
  }
}

void WindowsAttributeStore::write(const QString &path, const QString &name, const QByteArray &value) {
  with_readonly_retry(path, [&] { system_->write_stream(path, name, value); });
}

void WindowsAttributeStore::remove(const QString &path, const QString &name) {
  try {
    with_readonly_retry(path, [&] { system_->remove_stream(path, name); });
  } catch (const OSError &error) {
    // The item or the stream is already gone, which is the state the caller asked for.
    if (error.error_code() == WindowsSystem::FILE_NOT_FOUND ||
        error.error_code() == WindowsSystem::PATH_NOT_FOUND)
      return;
    throw;
  }
}

// The store receives its own copy of `system` before the member takes over the pointer, because
// the base class is initialised first.
LocalClientWindows::LocalClientWindows(const QString &base_folder, std::shared_ptr<WindowsSystem> system,
                                       DigestCallback digest_callback, const QString &download_dir)
    : LocalClientMixin(base_folder, std::make_shared<WindowsAttributeStore>(system),
                       std::move(digest_callback), download_dir),
      system_(std::move(system)) {}

std::optional<bool> LocalClientWindows::is_hidden_or_system(const QString &path) const {
  const auto attributes = system_->get_attributes(path);
  if (!attributes)
    return std::nullopt;
  return (*attributes & (WindowsSystem::HIDDEN | WindowsSystem::SYSTEM)) != 0;
}

void LocalClientWindows::change_created_time(const QString &path, const QDateTime &date) {
  system_->set_creation_time(path, date);
}

void LocalClientWindows::set_file_attribute(const QString &path) {
  system_->set_attributes(path, WindowsSystem::NORMAL);
}

// The presence of the file is enough; its content is not read, so an icon set by another program
// counts too.
bool LocalClientWindows::has_folder_icon(const QString &ref) {
  return QFileInfo::exists(abspath(ref) + "/desktop.ini");
}

void LocalClientWindows::set_folder_icon(const QString &ref, const QString &icon) {
  const QString folder = abspath(ref);
  const QString ini = folder + "/desktop.ini";
  qCDebug(lc).noquote() << QString("Setting the folder icon of %1 to %2").arg(folder, icon);
  if (QFileInfo::exists(ini)) {
    // A previous call left this file hidden and system, and Windows refuses to overwrite such a
    // file opened with normal attributes. Resetting them also lifts a read-only flag that would
    // block the removal.
    system_->set_attributes(ini, WindowsSystem::NORMAL);
    QFile::remove(ini);
  }
  QFile file(ini);
  if (!file.open(QIODevice::WriteOnly))
    throw OSError(QString("Cannot write '%1'").arg(ini), WindowsSystem::ACCESS_DENIED);
  const QStringList lines = {
      "", "[.ShellClassInfo]", "IconResource=" + icon, "[ViewState]", "Mode=", "Vid=", "FolderType=Generic"};
  file.write((lines.join("\r\n") + "\r\n").toUtf8());
  file.close();
  system_->set_attributes(ini, WindowsSystem::SYSTEM | WindowsSystem::HIDDEN);
  const auto attributes = system_->get_attributes(folder);
  // Explorer reads `desktop.ini` only in folders marked read-only or system. The flag is added to
  // the existing ones, and on a folder it does not prevent creating files inside.
  system_->set_attributes(folder, (attributes ? *attributes : 0) | WindowsSystem::READONLY);
}

void LocalClientWindows::trash(const QString &path) {
  system_->trash(path);
}

#if defined(Q_OS_WIN)
namespace {

std::wstring wide(const QString &path) {
  return QDir::toNativeSeparators(path).toStdWString();
}

class RealWindowsSystem : public WindowsSystem {
public:
  std::optional<QByteArray> read_stream(const QString &path, const QString &name) const override {
    // `path:name` addresses a named NTFS stream. An empty stream yields an empty array, whereas a
    // failed open, whatever its cause, yields nothing.
    QFile stream(path + ":" + name);
    if (!stream.open(QIODevice::ReadOnly))
      return std::nullopt;
    return stream.readAll();
  }
  void write_stream(const QString &path, const QString &name, const QByteArray &value) override {
    const std::wstring target = wide(path + ":" + name);
    // `CREATE_ALWAYS` truncates an existing stream, so a shorter value leaves no tail of the old
    // one.
    HANDLE handle =
        CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
      throw OSError(QString("Cannot write the stream %1 of '%2'").arg(name, path), int(GetLastError()));
    DWORD written = 0;
    const BOOL ok = WriteFile(handle, value.constData(), DWORD(value.size()), &written, nullptr) &&
                    FlushFileBuffers(handle);
    // Read before `CloseHandle`, which may overwrite the thread's last error.
    const int error = ok ? 0 : int(GetLastError());
    CloseHandle(handle);
    if (!ok)
      throw OSError(QString("Cannot write the stream %1 of '%2'").arg(name, path), error);
  }
  void remove_stream(const QString &path, const QString &name) override {
    const std::wstring target = wide(path + ":" + name);
    // With the stream name in the path, only the stream is deleted and the file stays.
    if (!DeleteFileW(target.c_str()))
      throw OSError(QString("Cannot remove the stream %1 of '%2'").arg(name, path), int(GetLastError()));
  }
  std::optional<quint32> get_attributes(const QString &path) const override {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
      return std::nullopt;
    return quint32(attributes);
  }
  void set_attributes(const QString &path, quint32 attributes) override {
    SetFileAttributesW(wide(path).c_str(), DWORD(attributes));
  }
  void set_creation_time(const QString &path, const QDateTime &date) override {
    // `FILE_FLAG_BACKUP_SEMANTICS` is required to open a folder, so this works for folders as well
    // as files.
    HANDLE handle =
        CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
      throw OSError(QString("Cannot open '%1'").arg(path), int(GetLastError()));
    // 100-nanosecond intervals since 1601-01-01.
    const quint64 ticks = quint64(date.toMSecsSinceEpoch() + 11644473600000LL) * 10000ULL;
    // The 64-bit count is split into two halves: 1970-01-01 UTC gives 116444736000000000, so low
    // 0xD53E8000 and high 0x019DB1DE. The null arguments below leave the access and modification
    // times unchanged.
    FILETIME created{DWORD(ticks & 0xffffffffULL), DWORD(ticks >> 32)};
    const BOOL ok = SetFileTime(handle, &created, nullptr, nullptr);
    const int error = ok ? 0 : int(GetLastError());
    CloseHandle(handle);
    if (!ok)
      throw OSError(QString("Cannot set the creation time of '%1'").arg(path), error);
  }
  void trash(const QString &path) override {
    QFile item(path);
    if (!item.moveToTrash())
      throw TrashNotPossible(
          QString("Cannot move '%1' to the recycle bin: %2").arg(path, item.errorString()));
  }
};

} // namespace

std::shared_ptr<WindowsSystem> make_windows_system() {
  return std::make_shared<RealWindowsSystem>();
}
#else
std::shared_ptr<WindowsSystem> make_windows_system() {
  return nullptr;
}
#endif

} // namespace ovtessal
