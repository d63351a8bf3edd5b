/*
 * Reads the list of published versions from the update site, decides whether one applies to this
 * installation, then downloads, checks and installs it. A poll runs compute_status, which records
 * the decision in state_, then act_on_status, which emits the signals and may call update;
 * request_update reaches update through the event loop instead. versions_ and state_ are guarded
 * by mutex_, which is released before signals are emitted and during network transfers. The flags
 * polling_ and updating_ turn away a second poll or update while one runs.
 */
#include "ovtessal/updater/base_updater.h"

#include "ovtessal/core/certificates.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/options.h"
#include "ovtessal/updater/update_errors.h"

#include "orvane/errors.h"
#include "orvane/version.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUuid>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.updater")

constexpr qint64 WRITE_CHUNK = 8192;
constexpr qint64 HASH_BLOCK = 16384;
constexpr int DEFAULT_DELAY = 3600;

// Only the exact value "1" counts. It lifts the conditions of can_update and replaces
// decide_update by the highest published version.
bool forced_latest() {
  return qEnvironmentVariable("FORCE_USE_LATEST_VERSION") == QLatin1String("1");
}

// A zero or negative option does not stop the polling: -1 gives 3600. Whether updates are on is
// decided from the same option in auto_updates_state.
int poll_interval() {
  const qint64 delay = Options::get_int("update_check_delay");
  return delay > 0 ? int(delay) : DEFAULT_DELAY;
}

// The digest of a file in hexadecimal, read in HASH_BLOCK blocks (OpenSSL: the processor's
// digest instructions where it has them).
QString file_digest(const QString &path, const QString &algo) {
  const EVP_MD *md = EVP_get_digestbyname(algo.toLatin1().constData());
  // A name OpenSSL does not know falls back to SHA-256.
  if (!md)
    md = EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1)
    throw UpdateError(QString("Cannot compute the %1 digest").arg(algo));
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
    throw OSError(QString("Cannot read %1").arg(path), EIO);
  QByteArray block(HASH_BLOCK, Qt::Uninitialized);
  for (;;) {
    const qint64 n = file.read(block.data(), HASH_BLOCK);
    // A failed read is kept apart from the end of the file; otherwise the digest of a truncated
    // read would pass for that of the whole file.
    if (n < 0)
      throw OSError(QString("Cannot read %1").arg(path), EIO);
    if (n == 0)
      break;
    EVP_DigestUpdate(context.get(), block.constData(), size_t(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  // The digits are lower case, and download compares them as an exact string.
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}

// The downloaded package while it is not handed to the install step: removed on failure.
class TemporaryPackage {
public:
  explicit TemporaryPackage(QString path) : path_(std::move(path)) {
    // O_EXCL refuses a path that already exists, 0600 keeps the file to its owner, and O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile. When this throws, the destructor
    // does not run, so a file that was already there is not removed.
    fd_ = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0)
      throw OSError(QString("Cannot create %1: %2").arg(path_, QString::fromLocal8Bit(strerror(errno))),
                    errno);
  }
  ~TemporaryPackage() {
    close();
    if (!kept_)
      QFile::remove(path_);
  }
  int fd() const { return fd_; }
  // Has to succeed before the digest is computed: fsync and close can report write errors that
  // write itself did not.
  void finish() {
    if (::fsync(fd_) != 0)
      throw OSError(QString("Cannot sync %1").arg(path_), errno);
    const int fd = fd_;
    // Forgotten before the close, so that the destructor does not close the same number again,
    // which another file may have received by then.
    fd_ = -1;
    if (::close(fd) != 0)
      throw OSError(QString("Cannot write %1").arg(path_), errno);
  }
  void keep() { kept_ = true; }

private:
  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  QString path_;
  int fd_ = -1;
  bool kept_ = false;
};

bool is_no_space(int code) {
  return std::find(NO_SPACE_ERRORS.begin(), NO_SPACE_ERRORS.end(), code) != NO_SPACE_ERRORS.end();
}

} // namespace

BaseUpdater::BaseUpdater(UpdaterHost &host, UpdateSiteLimits limits)
    : PollWorker(poll_interval(), QStringLiteral("Updater")), host_(host), limits_(limits) {
  state_.status = update_status::UP_TO_DATE;
}

BaseUpdater::~BaseUpdater() {
  // The thread is ended here, while the members its poll uses still exist.
  end_thread();
}

UpdaterState BaseUpdater::state() const {
  QMutexLocker lock(&mutex_);
  UpdaterState copy = state_;
  // in_progress is worked out from the two flags at the time of the call rather than kept in
  // state_.
  copy.in_progress = polling_.load() || updating_.load();
  return copy;
}

AutoUpdateState BaseUpdater::auto_updates_state() const {
  if (!Feature::auto_update.load() || !Options::is_frozen())
    return AutoUpdateState::DISABLED;
  // The order matters: a positive delay gives ENABLED even on the "centralized" channel, and the
  // user's setting then counts in can_update. With a delay of 0, that channel and a client_version
  // give FORCED, which ignores the setting.
  if (Options::get_int("update_check_delay") > 0)
    return AutoUpdateState::ENABLED;
  if (host_.update_channel() == QLatin1String("centralized") &&
      !Options::get_string("client_version").isEmpty())
    return AutoUpdateState::FORCED;
  return AutoUpdateState::DISABLED;
}

bool BaseUpdater::enable() const {
  return auto_updates_state() != AutoUpdateState::DISABLED;
}

bool BaseUpdater::can_update() const {
  if (forced_latest())
    return true;
  // The channel and the desired version may depend on the server's configuration, so nothing is
  // installed on its own before it was retrieved.
  if (!host_.server_config_retrieved()) {
    qCInfo(lc).noquote() << "No server configuration retrieved => no update allowed yet.";
    return false;
  }
  const AutoUpdateState state = auto_updates_state();
  if (state == AutoUpdateState::FORCED)
    return true;
  if (state == AutoUpdateState::DISABLED)
    return false;
  return host_.auto_update_setting();
}

QString BaseUpdater::get_version_channel(const QString &version) const {
  QMutexLocker lock(&mutex_);
  const auto found = versions_.constFind(version);
  if (found == versions_.cend()) {
    qCInfo(lc).noquote() << QString("No version %1 in record.").arg(version);
    return QString();
  }
  return found->type;
}

void BaseUpdater::refresh_status() {
  if (enable())
    force_poll();
}

void BaseUpdater::request_update(const QString &version) {
  // Queued, so the caller returns at once and the update runs in the thread this object belongs
  // to, with its own copy of the version.
  QMetaObject::invokeMethod(
      this, [this, version] { update(version); }, Qt::QueuedConnection);
}

QString BaseUpdater::site_url() const {
  QString site = Options::get_string("update_site_url");
  while (site.endsWith('/'))
    site.chop(1);
  return site;
}

// The form is {site}/{type}/{file}. An unknown version would leave the type empty; update tests
// that the version is known before asking.
QString BaseUpdater::installer_url(const QString &version) const {
  QMutexLocker lock(&mutex_);
  return QStringList{site_url(), versions_.value(version).type, installer_file(version)}.join('/');
}

void BaseUpdater::set_status(const QString &status, const QString &version, int progress) {
  QMutexLocker lock(&mutex_);
  state_.status = status;
  state_.version = version;
  // A negative progress leaves the stored one as it is.
  if (progress >= 0)
    state_.progress = progress;
}

void BaseUpdater::set_progress(int value) {
  {
    QMutexLocker lock(&mutex_);
    if (state_.progress == value)
      return;
    state_.progress = value;
  }
  // Emitted after the lock is released, because a directly connected slot may call state(), which
  // takes the same mutex.
  Q_EMIT updateProgress(value);
}

void BaseUpdater::fetch_versions() {
  UpdateSite site(utils::requests_verify(Options::ca_bundle(), false, host_.home()).ca_bundle, limits_);
  const QString url = site_url() + "/versions.yml";
  const Versions versions = parse_versions(site.get(url, MAX_VERSIONS_FILE_SIZE));
  // The lock is taken only once the list is fetched and parsed: readers do not wait for the
  // network, and a failure leaves the previous list in place.
  QMutexLocker lock(&mutex_);
  versions_ = versions;
}

bool BaseUpdater::_poll() {
  if (!Feature::auto_update.load()) {
    qCInfo(lc).noquote() << "The auto-update feature is disabled.";
    return true;
  }
  if (polling_.exchange(true)) {
    qCInfo(lc).noquote() << "The update is already ongoing ...";
    return true;
  }
  // Declared after the test above, so a call that was turned away does not clear the flag of the
  // running poll. The destructor also clears it when an exception leaves the poll.
  struct Reset {
    std::atomic<bool> &flag;
    ~Reset() { flag = false; }
  } reset{polling_};
  if (status() != update_status::UPDATING) {
    compute_status();
    act_on_status();
  }
  return status() != update_status::UNAVAILABLE_SITE;
}

void BaseUpdater::compute_status() {
  try {
    fetch_versions();
  } catch (const UpdateError &error) {
    qCWarning(lc).noquote() << error.message();
    set_status(update_status::UNAVAILABLE_SITE, QString());
    return;
  }
  const QString current = host_.current_version();
  std::optional<UpdateDecision> decision;
  Versions versions;
  {
    QMutexLocker lock(&mutex_);
    versions = versions_;
  }
  if (forced_latest()) {
    const QString latest = highest_version(versions);
    // With 5.2.0 installed and 5.3.0 as the highest, the comparison is negative and the update
    // goes on; equal or newer versions stop here and leave the status as it was.
    if (latest.isEmpty() || orvane::version_compare(current, latest) >= 0) {
      qCInfo(lc).noquote() << QString("FORCE_USE_LATEST_VERSION is set, but %1 is not newer than %2")
                                  .arg(latest.isEmpty() ? "no version" : latest, current);
      return;
    }
    qCInfo(lc).noquote() << QString("FORCE_USE_LATEST_VERSION is set, upgrading to %1").arg(latest);
    decision = UpdateDecision{update_status::UPDATE_AVAILABLE, latest};
  } else {
    UpdateQuery query;
    query.current = current;
    query.channel = host_.update_channel();
    query.login = host_.server_login_kinds();
    query.server_version = host_.server_version();
    query.client_version = Options::get_string("client_version");
    query.broken_version = Options::get_string("xxx_broken_update");
    qCInfo(lc).noquote()
        << QString("Getting update status for version %1 (channel=%2, desired client_version=%3) "
                   "on server %4")
               .arg(current, query.channel, query.client_version,
                    query.server_version.value_or(QStringLiteral("None")));
    decision = decide_update(versions, query);
  }
  if (!decision)
    return;
  if (!decision->version.isEmpty()) {
    {
      // Recorded before the checks below, so the version found is known even when it cannot be
      // offered.
      QMutexLocker lock(&mutex_);
      state_.available_version = decision->version;
    }
    if (!installer_checksum(versions.value(decision->version), installer_kind())) {
      qCWarning(lc).noquote()
          << QString("There is no downloadable file for the version %1 on that OS.").arg(decision->version);
      return;
    }
    const QString reason = cannot_install_reason();
    if (!reason.isEmpty()) {
      // The reason is logged the first time only, not at each poll.
      if (!logged_cannot_install_)
        qCWarning(lc).noquote() << QString("No update offered: %1").arg(reason);
      logged_cannot_install_ = true;
      return;
    }
  }
  // The version goes into the state only when an automatic update is allowed. Otherwise the status
  // alone is set, and act_on_status stops at the empty version.
  if (!decision->version.isEmpty() && enable() && can_update())
    set_status(decision->status, decision->version, 0);
  else
    set_status(decision->status, QString());
}

void BaseUpdater::act_on_status() {
  // One copy serves the whole method, so its tests agree with each other even if the state changes
  // meanwhile.
  const UpdaterState now = state();
  if (now.status == update_status::UNAVAILABLE_SITE)
    qCWarning(lc).noquote()
        << "Update site is unavailable, as a consequence update features won't be available.";
  else if (now.status != update_status::INCOMPATIBLE_SERVER &&
           now.status != update_status::UPDATE_AVAILABLE && now.status != update_status::WRONG_CHANNEL)
    qCInfo(lc).noquote() << "You are up-to-date!";
  // Comes before the test of the version, so the signal goes out even when no automatic update is
  // allowed.
  if (now.status == update_status::WRONG_CHANNEL)
    Q_EMIT wrongChannel();
  if (now.version.isEmpty())
    return;
  Q_EMIT updateAvailable();
  if (now.status == update_status::INCOMPATIBLE_SERVER) {
    host_.request_restart();
    Q_EMIT serverIncompatible();
  } else if (now.status == update_status::UPDATE_AVAILABLE && can_update()) {
    // A wrong channel is the user's to settle (the interface asks), not a silent downgrade.
    update(now.version);
  }
}

void BaseUpdater::force_downgrade() {
  try {
    fetch_versions();
  } catch (const UpdateError &error) {
    qCWarning(lc).noquote() << error.message();
    set_status(update_status::UNAVAILABLE_SITE, QString());
    Q_EMIT serverIncompatible();
    return;
  }
  const QString channel = host_.update_channel().toLower();
  QString target;
  {
    QMutexLocker lock(&mutex_);
    for (auto it = versions_.cbegin(); it != versions_.cend(); ++it) {
      // Keeps the versions below 4 of the user's channel or of "release". On "beta", with 3.1.0
      // release, 3.2.0 beta, 3.3.0 alpha and 5.0.0 release, the target is 3.2.0.
      if (orvane::version_compare(it.key(), QStringLiteral("4")) >= 0 ||
          (it->type != channel && it->type != QLatin1String("release")))
        continue;
      if (target.isEmpty() || orvane::version_compare(it.key(), target) > 0)
        target = it.key();
    }
    if (!target.isEmpty())
      state_.available_version = target;
  }
  // Set even when no version was found; the target is then empty. Nothing is installed here.
  set_status(update_status::INCOMPATIBLE_SERVER, target);
  Q_EMIT serverIncompatible();
}

void BaseUpdater::write_block(int fd, const char *data, qint64 size) {
  qint64 done = 0;
  while (done < size) {
    // write may take fewer bytes than asked: after 5000 of 8192, the next turn writes the
    // remaining 3192. The error code travels with the exception, as update needs it to recognise a
    // full disk.
    const ssize_t n = ::write(fd, data + done, size_t(size - done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw OSError(
          QString("Cannot write the update package: %1").arg(QString::fromLocal8Bit(strerror(errno))), errno);
    }
    done += n;
  }
}

QString BaseUpdater::download(const QString &version, const QString &url) {
  const QString name = installer_file(version);
  // The random prefix gives each download its own name, which the exclusive creation in
  // TemporaryPackage needs.
  const QString path =
      QDir(QDir::tempPath()).filePath(QUuid::createUuid().toString(QUuid::Id128) + "_" + name);
  TemporaryPackage package(path);
  qCInfo(lc).noquote() << QString("Fetching %1 %2 from %3 into %4").arg(APP_NAME, version, url, path);
  UpdateSite site(utils::requests_verify(Options::ca_bundle(), false, host_.home()).ca_bundle, limits_);
  QByteArray chunk;
  chunk.reserve(WRITE_CHUNK);
  site.download(
      url,
      [&](const char *data, qint64 size) {
        while (size > 0) {
          // Regroups the pieces received into writes of 8192 bytes: two pieces of 5000 give one
          // full write and leave 1808 bytes in the chunk.
          const qint64 take = std::min<qint64>(size, WRITE_CHUNK - chunk.size());
          chunk.append(data, int(take));
          data += take;
          size -= take;
          if (chunk.size() == WRITE_CHUNK) {
            write_block(package.fd(), chunk.constData(), chunk.size());
            chunk.resize(0);
          }
        }
      },
      [&](qint64 received, qint64 size) {
        // The download covers 10 to 60 of the progress: half of the package gives 35. When the
        // size is unknown it goes straight to 60.
        set_progress(10 + int(size > 0 ? std::min<qint64>(50, 50 * received / size) : 50));
      });
  // The last, incomplete chunk has to reach the file before finish, or the digest would not match.
  if (!chunk.isEmpty())
    write_block(package.fd(), chunk.constData(), chunk.size());
  package.finish();

  // The check, before anything else touches the file.
  VersionEntry entry;
  {
    // Read at this point because the list can be replaced while the package downloads.
    QMutexLocker lock(&mutex_);
    entry = versions_.value(version);
  }
  const QString algo = digest_algorithm(entry);
  // A missing checksum becomes an empty string, which no computed digest equals, so the package is
  // refused.
  const QString expected = installer_checksum(entry, installer_kind()).value_or(QString());
  // Computed from the file read back, so it covers what was written and not just what was
  // received. A mismatch throws before keep, and the package is removed.
  const QString computed = file_digest(path, algo);
  if (computed != expected)
    throw UpdateIntegrityError(QFileInfo(path).fileName(), algo, expected, computed);
  package.keep();
  return path;
}

void BaseUpdater::update(const QString &version) {
  if (updating_.exchange(true)) {
    qCInfo(lc).noquote() << "The update is already ongoing ...";
    return;
  }
  struct Reset {
    std::atomic<bool> &flag;
    ~Reset() { flag = false; }
  } reset{updating_};
  VersionEntry entry;
  bool known;
  {
    QMutexLocker lock(&mutex_);
    known = versions_.contains(version);
    entry = versions_.value(version);
  }
  // Nothing unchecked is ever fetched: a version without the digest of this platform's package
  // is not installed, whoever asks.
  if (!known || !installer_checksum(entry, installer_kind())) {
    qCWarning(lc).noquote()
        << QString("There is no downloadable file for the version %1 on that OS.").arg(version);
    return;
  }
  // Asked here as well, since request_update arrives without going through compute_status.
  const QString reason = cannot_install_reason();
  if (!reason.isEmpty()) {
    qCWarning(lc).noquote() << QString("No update offered: %1").arg(reason);
    return;
  }

  qCInfo(lc).noquote() << QString("Starting application update process to version %1").arg(version);
  set_status(update_status::UPDATING, version);
  set_progress(10);
  // Set back to false on the failure paths below; after a successful install it stays true, and
  // the status stays "updating", so later polls compute nothing.
  host_.set_updating(true);
  bool installed = false;
  QString path;
  try {
    // path is filled only when download returns; a download that throws has already removed its
    // own file.
    path = download(version, installer_url(version));
    qCInfo(lc).noquote() << QString("Installing %1 %2").arg(APP_NAME, version);
    installed = install(path, version);
    // Once install has returned, whatever its answer, the file is no longer removed here. The
    // removal below concerns a package whose install threw.
    path.clear();
  } catch (const ThreadInterrupt &) {
    // The interruption is passed on and skips the code after the handlers, so the whole clean-up
    // is done here first.
    QFile::remove(path);
    host_.set_updating(false);
    set_status(update_status::UPDATE_AVAILABLE, version);
    throw;
  } catch (const OSError &error) {
    // Back to "available", so that a later poll can try again.
    set_status(update_status::UPDATE_AVAILABLE, version);
    if (is_no_space(error.error_code())) {
      qCWarning(lc).noquote() << "Update failed, disk space needed" << error.message();
      Q_EMIT noSpaceLeftOnDevice();
    } else {
      qCCritical(lc).noquote() << "Update failed" << error.message();
    }
  } catch (const orvane::ConnectionError &error) {
    // The status stays "updating": no later poll starts another update before a restart.
    qCCritical(lc).noquote() << "Error during update request" << error.what();
  } catch (const UpdateIntegrityError &error) {
    qCCritical(lc).noquote() << error.message();
  } catch (const std::exception &error) {
    set_status(update_status::UPDATE_AVAILABLE, version);
    qCCritical(lc).noquote() << "Update failed" << error.what();
  }
  if (!installed) {
    if (!path.isEmpty())
      QFile::remove(path);
    host_.set_updating(false);
    return;
  }
  Q_EMIT appUpdated(version);
}

} // namespace ovtessal
