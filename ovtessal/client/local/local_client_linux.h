// The local client on Linux: server ids in "user." extended attributes, the freedesktop trash, and
// the folder emblem of the local root through the desktop's "gio" tool.
#pragma once

#include "ovtessal/client/local/local_client_mixin.h"

namespace ovtessal {

// Extended attributes "user.{name}".
class LinuxAttributeStore : public AttributeStore {
public:
  std::optional<QByteArray> read(const QString &path, const QString &name) const override;
  void write(const QString &path, const QString &name, const QByteArray &value) override;
  void remove(const QString &path, const QString &name) override;
};

class LocalClientLinux : public LocalClientMixin {
public:
  explicit LocalClientLinux(const QString &base_folder, DigestCallback digest_callback = {},
                            const QString &download_dir = QString());

  // Attribute access on any absolute path, without an instance.
  static QString get_path_remote_id(const QString &path, const QString &name = REMOTE_ID_NAME);
  static void set_path_remote_id(const QString &path, const QString &value,
                                 const QString &name = REMOTE_ID_NAME);

  bool has_folder_icon(const QString &ref) override;
  void set_folder_icon(const QString &ref, const QString &icon) override;

  // Where the emblem file lives: "~/.local/share/icons".
  static QString icons_folder();
  static inline const QString EMBLEM_NAME = QStringLiteral("emblem-orvane");
};

} // namespace ovtessal
