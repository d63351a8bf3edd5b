// The updater: a polling worker that reads the update site's versions file, decides whether
// this client should move to another version, and downloads, checks and installs it. The
// platform classes give the installer's kind and name and the install step.
#pragma once

#include "ovtessal/core/workers.h"
#include "ovtessal/updater/update_site.h"
#include "ovtessal/updater/updater_host.h"
#include "ovtessal/updater/versions_file.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

namespace ovtessal {

// Flags.
enum class AutoUpdateState : int { DISABLED = 0, ENABLED = 1, FORCED = 2 };

// A snapshot of what the interface shows.
struct UpdaterState {
  QString status;
  QString version; // the version of the status's action, empty when none is proposed
  QString available_version;
  int progress = 0;
  bool in_progress = false;
};

class BaseUpdater : public PollWorker {
  Q_OBJECT

public:
  BaseUpdater(UpdaterHost &host, UpdateSiteLimits limits = {});
  ~BaseUpdater() override;

  UpdaterState state() const;
  QString status() const { return state().status; }

  AutoUpdateState auto_updates_state() const;
  bool enable() const override;
  bool can_update() const;
  // The channel of a version of the last versions file read, or empty.
  QString get_version_channel(const QString &version) const;

  // A poll at once when updates are enabled.
  void refresh_status();
  // Downloads, checks and installs `version` on the calling thread.
  void update(const QString &version);
  // Proposes the newest version below "4" of the user's channel, or of "release", as an
  // "incompatible_server" update.
  void force_downgrade();

  // The installer kind (the checksum key) and its file name on the site.
  virtual QString installer_kind() const = 0;
  virtual QString installer_file(const QString &version) const = 0;

public Q_SLOTS:
  // From the interface: the update runs on the updater's thread, never the caller's.
  void request_update(const QString &version);

Q_SIGNALS:
  void appUpdated(const QString &version);
  void updateAvailable();
  void updateProgress(int percentage);
  void serverIncompatible();
  void wrongChannel();
  void noSpaceLeftOnDevice();

protected:
  bool _poll() override;
  // Why this installation cannot be replaced, or empty when it can.
  virtual QString cannot_install_reason() const { return QString(); }
  // Installs the checked package at `file`, which it then owns; true when the new version is
  // about to start.
  virtual bool install(const QString &file, const QString &version) = 0;
  // Writes one block of the package (a hook for tests of a full disk).
  virtual void write_block(int fd, const char *data, qint64 size);
  void set_progress(int value);
  UpdaterHost &host() const { return host_; }

private:
  // Reads the versions file into `versions_`; UpdateError on failure.
  void fetch_versions();
  void compute_status();
  void act_on_status();
  QString site_url() const;
  QString installer_url(const QString &version) const;
  // The downloaded package's path; the file is gone again when this raises.
  QString download(const QString &version, const QString &url);
  void set_status(const QString &status, const QString &version, int progress = -1);

  UpdaterHost &host_;
  UpdateSiteLimits limits_;
  mutable QMutex mutex_;
  UpdaterState state_;
  Versions versions_;
  std::atomic<bool> polling_{false};
  std::atomic<bool> updating_{false};
  bool logged_cannot_install_ = false;
};

// The updater of the running platform; `platform` "linux", "darwin" or "windows" picks another.
std::unique_ptr<BaseUpdater> make_updater(UpdaterHost &host, const QString &platform = QString());

} // namespace ovtessal
