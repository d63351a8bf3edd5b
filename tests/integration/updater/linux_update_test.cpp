// The updater against a local update site: the AppImage installed beside the running one, and
// every way a package or a site can fail, which must leave the running client as it was.
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/updater/linux_updater.h"
#include "tests/support/loopback.h"
#include "tests/support/update_site_server.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

using namespace ovtessal;
using namespace ovtessal::test_support;

namespace {

// Runs LinuxUpdater inside the test process against small local servers and checks its status,
// signals, log lines and files. A test publishes a site, gets an updater from updater_for,
// attaches its Recorders and then calls poll, which does the whole update on the calling thread,
// so the results can be checked right after it. One test starts the updater's own thread instead.
// The captured log is global because a Qt message handler is a plain function; this mutex guards
// it, as messages may come from several threads.
std::mutex log_mutex;
QStringList logged;

// Takes the place of the previous handler while a test runs, so messages are collected here and
// not printed. The message type is dropped, and tests can search the text alone.
void capture(QtMsgType, const QMessageLogContext &, const QString &message) {
  std::lock_guard lock(log_mutex);
  logged << message;
}

// What a signal carried, each time it came (from any thread).
template <typename Signal> struct Recorder {
  // The mutex and the list are shared with the connected lambda, which holds its own copies of the
  // pointers. A signal that comes after the Recorder has gone out of scope therefore still writes
  // to valid memory.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<QVariantList> values = std::make_shared<QVariantList>();
  // The updater is also the context object, so the connection ends with it. A direct connection
  // records in the emitting thread at once, without needing an event loop in the test.
  Recorder(BaseUpdater *updater, Signal signal) {
    QObject::connect(
        updater, signal, updater,
        [mutex = mutex, values = values](auto... value) {
          std::lock_guard lock(*mutex);
          // The arguments of one emission are packed into a list, and that list into a single
          // QVariant; appending the bare list would add its items one by one. After
          // appUpdated("5.5.0"), values holds one item, the list with "5.5.0", and count() is 1.
          values->append(QVariant::fromValue((QVariantList{} << ... << QVariant::fromValue(value))));
        },
        Qt::DirectConnection);
  }
  int count() const {
    std::lock_guard lock(*mutex);
    return values->size();
  }
  // Gives the first argument of emission i, or an invalid QVariant if the signal had none. The
  // index must be below count(), so tests check the count first.
  QVariant at(int i) const {
    std::lock_guard lock(*mutex);
    return values->at(i).toList().value(0);
  }
};

// Searches for a part of a line in all that was logged since SetUp. In a test with several
// updaters, a line from an earlier one matches too.
bool was_logged(const QString &text) {
  std::lock_guard lock(log_mutex);
  for (const QString &line : logged)
    if (line.contains(text))
      return true;
  return false;
}

// The package: a script that says it started, beside itself.
const QByteArray NEW_APPIMAGE = "#!/bin/sh\necho started > \"$(dirname \"$0\")/started.marker\"\n";
// Used for the path under release/ on the site and for the installed file, so the tests expect the
// updater to keep the name it downloads.
const QString NEW_NAME = "orvane-tessal-5.5.0-x86_64.AppImage";

// Opens two protected parts of the updater to the tests: the poll itself, and the writing of the
// package, which can be made to fail with a chosen errno.
class TestLinuxUpdater : public LinuxUpdater {
public:
  using LinuxUpdater::LinuxUpdater;
  // Runs one poll on the caller's thread without start(), and passes on its result: true when the
  // site could be read, false when it was unavailable.
  bool poll() { return _poll(); }
  // errno to fail the package's writes with, 0 for none.
  int write_errno = 0;

protected:
  void write_block(int fd, const char *data, qint64 size) override {
    // Throws before this block reaches the file, so the download request has been made but nothing
    // of the block is stored.
    if (write_errno)
      throw OSError("Cannot write the update package", write_errno);
    LinuxUpdater::write_block(fd, data, size);
  }
};

class LinuxUpdate : public ::testing::Test {
protected:
  // Prepares global state that TearDown must undo: the message handler, the options, the
  // auto_update feature and TMPDIR. The options are reset before is_frozen is set, since a later
  // reset would drop it.
  void SetUp() override {
    {
      std::lock_guard lock(log_mutex);
      logged.clear();
    }
    previous_ = qInstallMessageHandler(capture);
    Options::reset();
    Feature::auto_update = true;
    Options::set("is_frozen", true, Setter::MANUAL);
    // Sends temporary files to a folder of this test, where tmp_listing can show leftovers. Qt
    // does not create the folder named by TMPDIR, hence the mkpath.
    qputenv("TMPDIR", QFile::encodeName(tmp_folder()));
    QDir().mkpath(tmp_folder());
    put_site_file(running_appimage(), "the running client");
    host.home_path = folder.filePath("home");
    QDir().mkpath(host.home_path);
  }
  void TearDown() override {
    qunsetenv("TMPDIR");
    Options::reset();
    Feature::auto_update = false;
    qInstallMessageHandler(previous_);
  }

  QString tmp_folder() const { return folder.filePath("tmp"); }
  QString apps() const { return folder.filePath("apps"); }
  QString running_appimage() const { return QDir(apps()).filePath("orvane-tessal-5.4.0-x86_64.AppImage"); }

  // The site's folder with the package and a versions file whose checksum is `checksum`.
  QString publish(const QByteArray &package, const QString &checksum_line) {
    const QString root = folder.filePath("site");
    put_site_file(QDir(root).filePath("release/" + NEW_NAME), package);
    // The checksum line is pasted in under the 5.5.0 entry, so it must bring its own two spaces of
    // indentation and its line end. With other indentation the YAML would no longer make it a
    // field of that version.
    put_site_file(QDir(root).filePath("versions.yml"), QString("5.4.0: {type: release, min: 10.0}\n"
                                                               "5.5.0:\n  type: release\n  min: 10.0\n%1")
                                                           .arg(checksum_line)
                                                           .toUtf8());
    return root;
  }
  // Names the checksum by the installer kind, here appimage. It is this key that makes the version
  // downloadable on Linux, as the test with only a dmg checksum shows.
  QString good_checksum(const QByteArray &package) const {
    return QString("  checksum: {appimage: %1}\n").arg(sha256_hex(package));
  }
  // Sets the site option first and then builds a new updater, so status and progress start afresh.
  // The host is shared by the updaters of one test, which means that host.updating would carry
  // over between them.
  std::unique_ptr<TestLinuxUpdater> updater_for(const QString &site, UpdateSiteLimits limits = {}) {
    Options::set("update_site_url", site, Setter::MANUAL);
    return std::make_unique<TestLinuxUpdater>(host, nullptr, running_appimage(), "x86_64", limits);
  }
  QStringList apps_listing() const {
    return QDir(apps()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  }
  QStringList tmp_listing() const {
    return QDir(tmp_folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  }

  // The running client and its folder are as they were, and nothing is left in the temporary folder.
  void expect_untouched() {
    EXPECT_EQ(site_file_bytes(running_appimage()), "the running client");
    // The listing must equal this single name, so the check fits only tests that put nothing else
    // into apps.
    EXPECT_EQ(apps_listing(), QStringList{QFileInfo(running_appimage()).fileName()});
    EXPECT_TRUE(tmp_listing().isEmpty()) << tmp_listing().join(", ").toStdString();
  }

  QTemporaryDir folder;
  // Belongs to the fixture and so outlives the updaters, which are local to the test bodies and
  // are built with it.
  FakeUpdaterHost host;
  QtMessageHandler previous_ = nullptr;
};

} // namespace

TEST_F(LinuxUpdate, AGoodPackageLandsExecutableBesideTheRunningOne) {
  // Over 800 KiB, so that the progress of the download runs through many steps.
  const QByteArray package = NEW_APPIMAGE + "#" + QByteArray(900 * 1024, 'p') + "\n";
  // The padding of the package follows a # on a line of its own, so the shell takes it for a
  // comment and the large package still runs as a script.
  UpdateSiteServer site(publish(package, good_checksum(package)));
  auto updater = updater_for(site.url());
  Recorder updated(updater.get(), &BaseUpdater::appUpdated);
  Recorder progress(updater.get(), &BaseUpdater::updateProgress);

  EXPECT_TRUE(updater->poll());

  ASSERT_EQ(updated.count(), 1);
  EXPECT_EQ(updated.at(0).toString(), "5.5.0");
  // A finished install keeps the status at "updating", because the new version takes over after a
  // restart.
  EXPECT_EQ(updater->status(), "updating");
  EXPECT_TRUE(host.updating);
  const QString installed = QDir(apps()).filePath(NEW_NAME);
  EXPECT_EQ(site_file_bytes(installed), package);
  EXPECT_TRUE(QFileInfo(installed).permissions() & QFileDevice::ExeOwner);
  EXPECT_EQ(site_file_bytes(running_appimage()), "the running client");
  EXPECT_TRUE(tmp_listing().isEmpty()) << tmp_listing().join(", ").toStdString();
  QList<int> values;
  for (int i = 0; i < progress.count(); ++i)
    values << progress.at(i).toInt();
  // At least three values are needed to show a step between the two ends. The download reports
  // from 10 up to 60, and sorted order means that the progress does not go back.
  ASSERT_GE(values.size(), 3);
  EXPECT_EQ(values.first(), 10);
  EXPECT_EQ(values.last(), 60);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_TRUE(was_logged("Launching the new Orvane Tessal version in 5 seconds ..."));
  // Started after its delay, by its own path.
  EXPECT_TRUE(wait_until([&] { return QFileInfo::exists(QDir(apps()).filePath("started.marker")); }, 60000));
  // Hidden files count here, so a partial copy left beside the AppImages would make it four.
  EXPECT_EQ(QDir(apps()).entryList(QDir::Hidden | QDir::Files).size(), 3); // old, new, marker
}

TEST_F(LinuxUpdate, AMismatchInstallsNothingAndKeepsUpdating) {
  const QByteArray package = NEW_APPIMAGE;
  // The wrong checksum has the 64 hex digits of a real SHA-256, so it is the comparison that fails
  // and not the form of the value.
  UpdateSiteServer site(publish(package, QString("  checksum: {appimage: %1}\n").arg(QString(64, 'e'))));
  auto updater = updater_for(site.url());
  Recorder updated(updater.get(), &BaseUpdater::appUpdated);
  Recorder progress(updater.get(), &BaseUpdater::updateProgress);

  updater->poll();

  EXPECT_TRUE(was_logged(QString("Integrity check failed [sha256] for ")));
  EXPECT_TRUE(was_logged(QString("good=%1, found=%2").arg(QString(64, 'e'), sha256_hex(package))));
  // Unlike a failed write, a mismatch does not return to "update_available". Staying at "updating"
  // is what keeps the second poll below from downloading the package again.
  EXPECT_EQ(updater->status(), "updating");
  EXPECT_EQ(updated.count(), 0);
  EXPECT_FALSE(host.updating);
  expect_untouched();
  // A small package's download stays within its share of the progress.
  for (int i = 0; i < progress.count(); ++i)
    EXPECT_LE(progress.at(i).toInt(), 60);
  EXPECT_EQ(updater->state().progress, 60);
  // A later poll starts no other update before a restart.
  updater->poll();
  // Two polls were made and the package was asked for once, so the second poll did not start over.
  EXPECT_EQ(site.requests().count("/release/" + NEW_NAME), 1);
}

TEST_F(LinuxUpdate, NoChecksumNoRequestForThePackage) {
  // The version has a checksum, but for another installer kind, so nothing can be downloaded for
  // an AppImage.
  UpdateSiteServer site(publish(NEW_APPIMAGE, "  checksum: {dmg: " + QString(64, 'a') + "}\n"));
  auto updater = updater_for(site.url());

  updater->poll();
  // Asked from the interface as well.
  updater->update("5.5.0");

  EXPECT_TRUE(was_logged("There is no downloadable file for the version 5.5.0 on that OS."));
  // The version is still known as available_version, while the status says that there is nothing
  // to install.
  EXPECT_EQ(updater->status(), "up_to_date");
  EXPECT_EQ(updater->state().available_version, "5.5.0");
  // The exact list shows that the poll read the versions file once, and that update() on the same
  // version asked the site for nothing more.
  EXPECT_EQ(site.requests(), QStringList{"/versions.yml"});
  expect_untouched();
}

TEST_F(LinuxUpdate, BrokenPackagesAndSilentSitesInstallNothing) {
  struct Case {
    const char *mode;
    QString status; // a cut or silent transfer stays "updating", a refused answer goes back
  };
  const QString root = publish(NEW_APPIMAGE, good_checksum(NEW_APPIMAGE));
  for (const Case &c :
       {Case{"short", "updating"}, Case{"nolength", "update_available"}, Case{"silent", "updating"}}) {
    // Each mode gets a server of its own over the same published versions file, so that the
    // request list checked below starts empty.
    auto site = UpdateSiteServer::odd(c.mode, folder.path(), QDir(root).filePath("versions.yml"));
    auto updater = updater_for(site->url(), UpdateSiteLimits{2, 1024, 2, 5});
    Recorder updated(updater.get(), &BaseUpdater::appUpdated);

    updater->poll();

    // The whole list is compared in order: the versions file, then one request for the package,
    // with no second try after the failure.
    EXPECT_EQ(site->requests(), QStringList({"/versions.yml", "/release/" + NEW_NAME})) << c.mode;
    EXPECT_EQ(updater->status(), c.status) << c.mode;
    EXPECT_EQ(updated.count(), 0) << c.mode;
    EXPECT_FALSE(host.updating) << c.mode;
    // Checked inside the loop because the cases share the same folders, and a leftover should be
    // blamed on the case that made it.
    expect_untouched();
  }
}

TEST_F(LinuxUpdate, AFullDiskGivesTheUpdateBack) {
  UpdateSiteServer site(publish(NEW_APPIMAGE, good_checksum(NEW_APPIMAGE)));
  auto updater = updater_for(site.url());
  // Has to be set before the poll. The site and the checksum are good, so the one thing that can
  // stop this update is the failing write.
  updater->write_errno = ENOSPC;
  Recorder no_space(updater.get(), &BaseUpdater::noSpaceLeftOnDevice);

  updater->poll();

  EXPECT_EQ(no_space.count(), 1);
  // Back at "update_available" with version 5.5.0 kept, the update can be offered again once there
  // is space.
  EXPECT_EQ(updater->status(), "update_available");
  EXPECT_EQ(updater->state().version, "5.5.0");
  EXPECT_TRUE(was_logged("Update failed, disk space needed"));
  expect_untouched();
}

TEST_F(LinuxUpdate, AFailedInstallLeavesNoFileUnderTheFinalName) {
  UpdateSiteServer site(publish(NEW_APPIMAGE, good_checksum(NEW_APPIMAGE)));
  auto updater = updater_for(site.url());
  // The final name is taken by a folder with content: the rename cannot replace it.
  put_site_file(QDir(apps()).filePath(NEW_NAME + "/keep"), "x");
  Recorder updated(updater.get(), &BaseUpdater::appUpdated);

  updater->poll();

  EXPECT_EQ(updated.count(), 0);
  EXPECT_EQ(updater->status(), "update_available");
  EXPECT_TRUE(QFileInfo(QDir(apps()).filePath(NEW_NAME)).isDir());
  EXPECT_EQ(site_file_bytes(running_appimage()), "the running client");
  // Two entries, the running AppImage and the blocking folder, so the file that could not be
  // renamed was removed. expect_untouched does not fit here, as it allows a single entry.
  EXPECT_EQ(apps_listing().size(), 2) << apps_listing().join(", ").toStdString();
  EXPECT_TRUE(tmp_listing().isEmpty());
}

TEST_F(LinuxUpdate, NoUpdateWithoutAnAppImageToReplace) {
  UpdateSiteServer site(publish(NEW_APPIMAGE, good_checksum(NEW_APPIMAGE)));
  Options::set("update_site_url", site.url(), Setter::MANUAL);
  struct Case {
    QString appimage, machine, reason;
  };
  // Three ways to have nothing to replace: no path at all, a path that is a folder, and a good
  // path on a machine other than x86_64.
  const QList<Case> cases{{"", "x86_64", "APPIMAGE is not set"},
                          {apps(), "x86_64", "is not a regular file"},
                          {running_appimage(), "arm64", "x86_64 only"}};
  for (const Case &c : cases) {
    TestLinuxUpdater updater(host, nullptr, c.appimage, c.machine);
    updater.poll();
    updater.poll();
    EXPECT_EQ(updater.status(), "up_to_date") << c.reason.toStdString();
    EXPECT_TRUE(was_logged(c.reason)) << c.reason.toStdString();
  }
  // Three cases with two polls each make six reads of the versions file: the refusal concerns the
  // install and does not stop later polls from asking the site.
  EXPECT_EQ(site.requests().count("/versions.yml"), 6);
  EXPECT_EQ(site.requests().count("/release/" + NEW_NAME), 0);
  expect_untouched();
}

TEST_F(LinuxUpdate, UpdatesFromTheInterfaceRunOnTheUpdatersThread) {
  UpdateSiteServer site(publish(NEW_APPIMAGE, good_checksum(NEW_APPIMAGE)));
  auto updater = updater_for(site.url());
  // Only the decision: the user's setting decides not to update alone.
  Options::set("client_version", "", Setter::MANUAL);
  // Written by the updater's thread through the reference in the lambda and read here after the
  // wait for appUpdated, which comes after the download's progress.
  QThread *download_thread = nullptr;
  // A direct connection runs the lambda in the thread that emits, which is the very thing to find
  // out. A queued one would report the thread of the receiver instead.
  QObject::connect(
      updater.get(), &BaseUpdater::updateProgress, updater.get(),
      [&](int) { download_thread = QThread::currentThread(); }, Qt::DirectConnection);
  Recorder updated(updater.get(), &BaseUpdater::appUpdated);
  updater->start();

  updater->request_update("5.5.0");

  ASSERT_TRUE(wait_until([&] { return updated.count() == 1; }, 60000));
  EXPECT_EQ(download_thread, updater->worker_thread());
  EXPECT_NE(download_thread, QThread::currentThread());
  // The worker has to stop while the local variables still exist, because the progress lambda
  // writes to download_thread by reference.
  updater->stop();
}

TEST_F(LinuxUpdate, TlsIsAlwaysVerified) {
  const QString root = publish(NEW_APPIMAGE, good_checksum(NEW_APPIMAGE));
  const auto [cert, key] = make_certificate(folder.path());
  UpdateSiteServer site(root, cert, key);
  ASSERT_TRUE(site.url().startsWith("https://"));

  // A switched-off verification does not apply to updates.
  Options::set("ssl_no_verify", true, Setter::MANUAL);
  // The certificate was made for this test and is not yet in a configured CA bundle, so the
  // connection must be refused despite ssl_no_verify.
  auto refused = updater_for(site.url());
  EXPECT_FALSE(refused->poll());
  EXPECT_EQ(refused->status(), "unavailable_site");
  // The refusal happens in the TLS handshake, before an HTTP request is sent, so the server has
  // none to list.
  EXPECT_TRUE(site.requests().isEmpty());
  expect_untouched();

  // Trusted through the CA bundle.
  Options::set("ssl_no_verify", false, Setter::MANUAL);
  Options::set("ca_bundle", OptionValue::path(cert), Setter::MANUAL);
  // The same server and certificate now pass; what differs is the CA bundle, which shows that the
  // refusal above came from verification and not from a broken site.
  auto trusted = updater_for(site.url());
  Recorder updated(trusted.get(), &BaseUpdater::appUpdated);
  EXPECT_TRUE(trusted->poll());
  EXPECT_EQ(updated.count(), 1);
  EXPECT_EQ(site_file_bytes(QDir(apps()).filePath(NEW_NAME)), NEW_APPIMAGE);
}

TEST_F(LinuxUpdate, PlainHttpOnlyForLoopbackHosts) {
  // The address lies in a range reserved for documentation. The log line checked below shows that
  // the scheme was the reason, not a failed connection.
  auto direct = updater_for("http://192.0.2.1/tessal/");
  EXPECT_FALSE(direct->poll());
  EXPECT_EQ(direct->status(), "unavailable_site");
  EXPECT_TRUE(
      was_logged("Impossible to get http://192.0.2.1/tessal/versions.yml: only https is used for updates"));

  // A redirect elsewhere over plain http is refused as well, before any connection to it.
  const QString root = publish(NEW_APPIMAGE, good_checksum(NEW_APPIMAGE));
  auto site = UpdateSiteServer::odd("redirect", folder.path(), QDir(root).filePath("versions.yml"));
  auto redirected = updater_for(site->url(), UpdateSiteLimits{2, 1024, 2, 5});
  redirected->poll();
  EXPECT_TRUE(was_logged("Impossible to get http://192.0.2.1/package: only https is used for updates"));
  // The versions file came over plain http from a loopback host, which is allowed, so the site
  // counts as available and only the package's download failed.
  EXPECT_EQ(redirected->status(), "update_available");
  expect_untouched();
}

TEST_F(LinuxUpdate, UnusableSitesGiveUnavailableSite) {
  const QString root = publish(NEW_APPIMAGE, good_checksum(NEW_APPIMAGE));
  UpdateSiteServer site(root);
  struct Case {
    const char *name;
    QByteArray versions; // empty: no file
    QString url;         // empty: the site
  };
  // The oversized file is valid YAML, so that its size alone can make it fail: the comment line
  // holds 2 + 1,048,576 bytes before its line end, already over 1 MiB, and the version stands
  // after it.
  const QList<Case> cases{
      {"not found", {}, {}},
      {"not YAML", "5.4.0: [type: release", {}},
      {"over 1 MiB", "# " + QByteArray(1024 * 1024, 'x') + "\n5.4.0: {type: release}\n", {}},
      {"refused", "5.4.0: {type: release}\n", QString("http://127.0.0.1:%1/").arg(free_port())}};
  for (const Case &c : cases) {
    // Takes away the file of the case before, or the published one the first time, so that "not
    // found" really meets a missing file.
    QFile::remove(QDir(root).filePath("versions.yml"));
    if (!c.versions.isEmpty())
      put_site_file(QDir(root).filePath("versions.yml"), c.versions);
    auto updater = updater_for(c.url.isEmpty() ? site.url() : c.url);
    EXPECT_FALSE(updater->poll()) << c.name;
    EXPECT_EQ(updater->status(), "unavailable_site") << c.name;
  }
  EXPECT_TRUE(was_logged("Update site is unavailable, as a consequence update features won't be available."));
  EXPECT_EQ(site.requests().count("/release/" + NEW_NAME), 0);
  expect_untouched();
}

TEST_F(LinuxUpdate, ForcedDowngradeProposesTheNewestOldLoginVersion) {
  const QString root = folder.filePath("site");
  // 3.10.0 is newer than 3.9.5 by number but would sort before it as text, so the expected answer
  // also checks how versions are compared. 5.4.0 is newer still but must not be proposed for a
  // downgrade.
  put_site_file(QDir(root).filePath("versions.yml"),
                "3.9.1: {type: release}\n3.9.5: {type: beta}\n3.10.0: {type: release}\n"
                "5.4.0: {type: release, min: 10.0}\n");
  UpdateSiteServer site(root);
  auto updater = updater_for(site.url());
  Recorder incompatible(updater.get(), &BaseUpdater::serverIncompatible);

  updater->force_downgrade();

  EXPECT_EQ(incompatible.count(), 1);
  EXPECT_EQ(updater->status(), "incompatible_server");
  EXPECT_EQ(updater->state().version, "3.10.0");
  EXPECT_EQ(updater->get_version_channel("3.9.5"), "beta");
  // The beta 3.9.5 belongs to the host's channel now, yet 3.10.0 is proposed again because it is
  // the newer of the two.
  host.channel = "beta";
  updater->force_downgrade();
  EXPECT_EQ(updater->state().version, "3.10.0");
}
