// The local client on macOS: server ids in extended attributes named as they are, names kept in
// the form the file system gives, creation dates through "touch", the workspace's recycle
// operation, and the Finder's custom folder icon. The system calls sit behind `DarwinSystem`.
#pragma once

#include "ovtessal/client/local/local_client_mixin.h"

#include <QStringList>

namespace ovtessal {

class DarwinSystem {
public:
  enum class XattrResult { Done, NoAttribute, NotSupported, Failed };

  virtual ~DarwinSystem() = default;
  virtual std::optional<QByteArray> get_xattr(const QString &path, const QString &name) const = 0;
  // Failed: `error` holds the system error code.
  virtual XattrResult set_xattr(const QString &path, const QString &name, const QByteArray &value,
                                int &error) = 0;
  virtual XattrResult remove_xattr(const QString &path, const QString &name, int &error) = 0;
  // Runs a program with an argument list; answers its exit code, -1 when it could not run.
  virtual int run(const QString &program, const QStringList &arguments) = 0;
  // The workspace's recycle operation on `name` inside `folder`; answers 0 or a system error code.
  virtual int recycle(const QString &folder, const QString &name) = 0;
  virtual void set_hidden(const QString &path, bool hidden) = 0;
};

class DarwinAttributeStore : public AttributeStore {
public:
  explicit DarwinAttributeStore(std::shared_ptr<DarwinSystem> system) : system_(std::move(system)) {}
  std::optional<QByteArray> read(const QString &path, const QString &name) const override;
  void write(const QString &path, const QString &name, const QByteArray &value) override;
  void remove(const QString &path, const QString &name) override;

private:
  std::shared_ptr<DarwinSystem> system_;
};

class LocalClientDarwin : public LocalClientMixin {
public:
  LocalClientDarwin(const QString &base_folder, std::shared_ptr<DarwinSystem> system,
                    DigestCallback digest_callback = {}, const QString &download_dir = QString());

  void change_created_time(const QString &path, const QDateTime &date) override;
  bool has_folder_icon(const QString &ref) override;
  void set_folder_icon(const QString &ref, const QString &icon) override;
  void trash(const QString &path) override;

  static inline const QString FINDER_INFO = QStringLiteral("com.apple.FinderInfo");
  static inline const QString RESOURCE_FORK = QStringLiteral("com.apple.ResourceFork");
  static inline const QString ICON_FILE = QStringLiteral("Icon\r");

protected:
  bool normalizes_names() const override { return false; }

private:
  std::shared_ptr<DarwinSystem> system_;
};

// The real system calls (macOS builds only; nothing elsewhere).
std::shared_ptr<DarwinSystem> make_darwin_system();

} // namespace ovtessal
