// Updates through the Windows installer, which stops the running client, installs and starts
// the new version.
#pragma once

#include "ovtessal/updater/base_updater.h"
#include "ovtessal/updater/command_runner.h"

#include <memory>

namespace ovtessal {

class WindowsUpdater : public BaseUpdater {
  Q_OBJECT

public:
  WindowsUpdater(UpdaterHost &host, std::shared_ptr<CommandRunner> runner, UpdateSiteLimits limits = {});

  // "exe-admin" for a system-wide installation (option `system_wide`), else "exe".
  QString installer_kind() const override;
  QString installer_file(const QString &version) const override;

protected:
  bool install(const QString &file, const QString &version) override;

private:
  std::shared_ptr<CommandRunner> runner_;
};

} // namespace ovtessal
