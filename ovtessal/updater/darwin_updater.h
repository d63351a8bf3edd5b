// Updates from the macOS disk image: the bundle is replaced from the mounted image, with a
// backup put back when the copy fails.
#pragma once

#include "ovtessal/updater/base_updater.h"
#include "ovtessal/updater/command_runner.h"

#include <memory>

namespace ovtessal {

// Where the bundle lives.
struct DarwinPaths {
  QString executable;          // the running executable
  QString user_applications;   // "~/Applications"
  QString system_applications; // "/Applications"
};

class DarwinUpdater : public BaseUpdater {
  Q_OBJECT

public:
  DarwinUpdater(UpdaterHost &host, std::shared_ptr<CommandRunner> runner, DarwinPaths paths,
                UpdateSiteLimits limits = {});

  QString installer_kind() const override { return QStringLiteral("dmg"); }
  QString installer_file(const QString &version) const override;

  // The bundle: the executable's path up to and including ".app", else the whole path.
  static QString bundle_of(const QString &executable);
  // "dev-entry" and "mount-point" of the first mountable entity of hdiutil's plist answer.
  static std::optional<std::pair<QString, QString>> mount_point_of(const QByteArray &plist);

protected:
  bool install(const QString &file, const QString &version) override;

private:
  std::shared_ptr<CommandRunner> runner_;
  DarwinPaths paths_;
};

} // namespace ovtessal
