// A local update site for the updater's tests: a folder served by python3's http.server on
// 127.0.0.1 (wrapped in TLS when asked, with a certificate made by openssl), odd sites that
// cut, hold or leave out the length of a package, and a host whose answers the test sets.
#pragma once

#include "ovtessal/updater/command_runner.h"
#include "ovtessal/updater/updater_host.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <QMap>

#include <atomic>
#include <memory>
#include <mutex>

namespace ovtessal::test_support {

class UpdateSiteServer {
public:
  // Serves `root`; with `tls`, over https with the certificate in `cert` and `key`.
  explicit UpdateSiteServer(const QString &root, const QString &cert = QString(),
                            const QString &key = QString());
  // A site that answers every request in an odd way: "short" (the body cut before its
  // announced length), "nolength" (no content-length), "silent" (never answers), "slow" (16 KiB/s),
  // "redirect" (to plain http elsewhere); the versions file is served as it is.
  static std::unique_ptr<UpdateSiteServer> odd(const QString &mode, const QString &script_folder,
                                               const QString &versions_file);
  ~UpdateSiteServer();

  QString url() const;
  // The paths requested so far.
  QStringList requests();

private:
  UpdateSiteServer() = default;
  void start(const QString &program, const QStringList &arguments);

  QProcess process_;
  int port_ = 0;
  bool tls_ = false;
  QByteArray log_;
};

// A self-signed certificate for 127.0.0.1 made by openssl in `folder`: the paths of the
// certificate and of its key.
std::pair<QString, QString> make_certificate(const QString &folder);

// The SHA-256 of `data` in hexadecimal.
QString sha256_hex(const QByteArray &data);

void put_site_file(const QString &path, const QByteArray &data);
QByteArray site_file_bytes(const QString &path);

class FakeUpdaterHost : public UpdaterHost {
public:
  QString home() const override { return home_path; }
  QString current_version() const override { return current; }
  QString update_channel() override { return channel; }
  bool auto_update_setting() override { return true; }
  bool server_config_retrieved() override { return true; }
  Login server_login_kinds() override { return Login::NEW; }
  std::optional<QString> server_version() override { return QString("10.10"); }
  void set_updating(bool value) override { updating = value; }
  void request_restart() override {}
  void os_cleanup() override { cleaned = true; }

  QString home_path;
  QString current = "5.4.0";
  QString channel = "release";
  std::atomic<bool> updating{false};
  std::atomic<bool> cleaned{false};
};

// Records what the install steps run and start; `answers` gives the output of a program.
class RecordingRunner : public CommandRunner {
public:
  struct Started {
    QString program;
    QStringList arguments;
    int delay;
  };
  Result run(const QString &program, const QStringList &arguments) override;
  void start_detached(const QString &program, const QStringList &arguments, int delay_seconds) override;

  std::mutex mutex;
  QList<QStringList> ran;
  QList<Started> started;
  // program + " " + first argument -> result
  QMap<QString, Result> answers;
};

} // namespace ovtessal::test_support
