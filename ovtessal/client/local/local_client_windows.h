// The local client on Windows: server ids in NTFS alternate data streams, file attributes (hidden
// and system items are ignored, read-only items are cleared for a write and set again), creation
// dates, the recycle bin, and the folder icon through "desktop.ini". The system calls sit behind
// `WindowsSystem`.
#pragma once

#include "ovtessal/client/local/local_client_mixin.h"

namespace ovtessal {

class WindowsSystem {
public:
  // File attribute bits.
  static constexpr quint32 READONLY = 0x1;
  static constexpr quint32 HIDDEN = 0x2;
  static constexpr quint32 SYSTEM = 0x4;
  static constexpr quint32 NORMAL = 0x80;
  // System error codes.
  static constexpr int FILE_NOT_FOUND = 2;
  static constexpr int PATH_NOT_FOUND = 3;
  static constexpr int ACCESS_DENIED = 5;

  virtual ~WindowsSystem() = default;
  // The whole stream "{path}:{name}", or nothing when it does not exist.
  virtual std::optional<QByteArray> read_stream(const QString &path, const QString &name) const = 0;
  // Writes the whole stream, flushed and synced to disk. Raises OSError with the system error code.
  virtual void write_stream(const QString &path, const QString &name, const QByteArray &value) = 0;
  virtual void remove_stream(const QString &path, const QString &name) = 0;
  // Nothing when the attributes cannot be read.
  virtual std::optional<quint32> get_attributes(const QString &path) const = 0;
  virtual void set_attributes(const QString &path, quint32 attributes) = 0;
  // Opens the existing file with read, write and delete sharing and sets its creation time.
  virtual void set_creation_time(const QString &path, const QDateTime &date) = 0;
  // The recycle bin. Raises OSError with the system error code.
  virtual void trash(const QString &path) = 0;
};

class WindowsAttributeStore : public AttributeStore {
public:
  explicit WindowsAttributeStore(std::shared_ptr<WindowsSystem> system) : system_(std::move(system)) {}
  std::optional<QByteArray> read(const QString &path, const QString &name) const override;
  void write(const QString &path, const QString &name, const QByteArray &value) override;
  void remove(const QString &path, const QString &name) override;

private:
  // Runs `change`; an access-denied failure clears the read-only attribute, retries and sets it again.
  template <typename F> void with_readonly_retry(const QString &path, F change);
  std::shared_ptr<WindowsSystem> system_;
};

class LocalClientWindows : public LocalClientMixin {
public:
  LocalClientWindows(const QString &base_folder, std::shared_ptr<WindowsSystem> system,
                     DigestCallback digest_callback = {}, const QString &download_dir = QString());

  void change_created_time(const QString &path, const QDateTime &date) override;
  void set_file_attribute(const QString &path) override;
  bool has_folder_icon(const QString &ref) override;
  void set_folder_icon(const QString &ref, const QString &icon) override;
  void trash(const QString &path) override;

protected:
  std::optional<bool> is_hidden_or_system(const QString &path) const override;
  bool has_hidden_attribute() const override { return true; }

private:
  std::shared_ptr<WindowsSystem> system_;
};

// The real system calls (Windows builds only; nothing elsewhere).
std::shared_ptr<WindowsSystem> make_windows_system();

} // namespace ovtessal
