// Updates of the AppImage: the new one is written beside the running one, which stays as it is.
#pragma once

#include "ovtessal/updater/base_updater.h"
#include "ovtessal/updater/command_runner.h"

#include <memory>

namespace ovtessal {

class LinuxUpdater : public BaseUpdater {
  Q_OBJECT

public:
  // `appimage`: the running AppImage (default: the environment's APPIMAGE); `machine`: the
  // processor architecture (default: the running one's).
  LinuxUpdater(UpdaterHost &host, std::shared_ptr<CommandRunner> runner = nullptr,
               QString appimage = QString(), QString machine = QString(), UpdateSiteLimits limits = {});

  QString installer_kind() const override { return QStringLiteral("appimage"); }
  QString installer_file(const QString &version) const override;

protected:
  QString cannot_install_reason() const override;
  bool install(const QString &file, const QString &version) override;

private:
  std::shared_ptr<CommandRunner> runner_;
  QString appimage_;
  QString machine_;
};

} // namespace ovtessal
