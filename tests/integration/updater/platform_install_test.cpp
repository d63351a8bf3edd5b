// The Windows and macOS install steps on this machine: the commands they would start, recorded,
// and the macOS bundle moves made on real files in a temporary folder.
#include "ovtessal/core/options.h"
#include "ovtessal/updater/darwin_updater.h"
#include "ovtessal/updater/windows_updater.h"
#include "tests/support/update_site_server.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace ovtessal;
using namespace ovtessal::test_support;

namespace {

// Runs the Windows and macOS updaters on any test machine by handing them a runner that records
// commands and does not execute them. Polling opens the protected poll, which downloads from a
// local site, installs and emits its signals on the calling thread. Tests set the runner's answers
// and the files on disk first, poll once, then compare the recorded commands and the resulting
// files. Commands run at once are found in ran, and programs to be launched after a delay in
// started.
template <typename Base> class Polling : public Base {
public:
  using Base::Base;
  bool poll() { return this->_poll(); }
};

class PlatformInstall : public ::testing::Test {
protected:
  void SetUp() override {
    Options::reset();
    Feature::auto_update = true;
    Options::set("is_frozen", true, Setter::MANUAL);
    // Downloads land in a folder of the test, so leftovers can be checked there and the path of
    // the installer is known.
    qputenv("TMPDIR", QFile::encodeName(tmp()));
    QDir().mkpath(tmp());
    host.home_path = folder.filePath("home");
    QDir().mkpath(host.home_path);
  }
  void TearDown() override {
    qunsetenv("TMPDIR");
    Options::reset();
    Feature::auto_update = false;
  }
  QString tmp() const { return folder.filePath("tmp"); }
  // A site with version 5.5.0's `file` of installer kind `kind`.
  std::unique_ptr<UpdateSiteServer> site_with(const QString &kind, const QString &file,
                                              const QByteArray &package) {
    const QString root = folder.filePath("site");
    put_site_file(QDir(root).filePath("release/" + file), package);
    // The installer kind becomes the key of the checksum: for kind exe the entry reads checksum:
    // {exe: ...}. Updaters of different platforms can thus be served by the same helper.
    put_site_file(
        QDir(root).filePath("versions.yml"),
        QString("5.4.0: {type: release, min: 10.0}\n5.5.0: {type: release, min: 10.0, checksum: {%1: %2}}\n")
            .arg(kind, sha256_hex(package))
            .toUtf8());
    auto site = std::make_unique<UpdateSiteServer>(root);
    // The port is known once the server runs, so the option is set after it. The caller must keep
    // the returned server alive during the poll.
    Options::set("update_site_url", site->url(), Setter::MANUAL);
    return site;
  }

  QTemporaryDir folder;
  FakeUpdaterHost host;
  // Shared between the test and the updater, so the test can set answers before the poll and read
  // the recorded commands after it.
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
};

} // namespace

TEST_F(PlatformInstall, WindowsStartsTheInstallerWithItsArgumentsAfterTheWait) {
  for (const bool system_wide : {false, true}) {
    // A new recorder for each round, or the second one would find two started programs where one
    // is expected.
    runner = std::make_shared<RecordingRunner>();
    // The option decides which installer is fetched: without it the kind exe, with it exe-admin,
    // whose file name ends in -admin.exe.
    Options::set("system_wide", system_wide, Setter::MANUAL);
    const QString file = system_wide ? "orvane-tessal-5.5.0-admin.exe" : "orvane-tessal-5.5.0.exe";
    const auto site = site_with(system_wide ? "exe-admin" : "exe", file, "installer");
    Polling<WindowsUpdater> updater(host, runner);
    QStringList updated;
    QObject::connect(&updater, &BaseUpdater::appUpdated, [&](const QString &v) { updated << v; });

    updater.poll();

    EXPECT_EQ(updated, QStringList{"5.5.0"});
    ASSERT_EQ(runner->started.size(), 1);
    const RecordingRunner::Started &started = runner->started.first();
    // The download is stored under 32 hex digits, an underscore and the original name, which keeps
    // the .exe ending that Windows needs to start it. The name is escaped because its dots would
    // otherwise match other characters.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}_" + QRegularExpression::escape(file) + "$")
                    .match(QFileInfo(started.program).fileName())
                    .hasMatch())
        << started.program.toStdString();
    EXPECT_EQ(QFileInfo(started.program).absolutePath(), QDir(tmp()).absolutePath());
    // The file must still be there after the poll, since the installer is started from it once the
    // delay has passed.
    EXPECT_EQ(site_file_bytes(started.program), "installer");
    EXPECT_EQ(started.arguments, QStringList({"/verysilent", "/start=auto"}));
    EXPECT_EQ(started.delay, 5);
    EXPECT_TRUE(runner->ran.isEmpty());
    // Nothing has really run the installer, so the test deletes it itself before the next round
    // uses the same folder.
    QFile::remove(started.program);
  }
}

namespace {

// Builds the property list that the mount command prints. The first entity is the whole disk and
// has no mount-point, so the updater must go on to the second one to find the volume.
QByteArray mount_answer(const QString &mount_point) {
  return QString(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>system-entities</key><array>
<dict><key>dev-entry</key><string>/dev/disk4</string><key>potentially-mountable</key><false/></dict>
<dict><key>content-hint</key><string>Apple_HFS</string><key>dev-entry</key><string>/dev/disk4s1</string>
<key>mount-point</key><string>%1</string><key>potentially-mountable</key><true/></dict>
</array></dict></plist>)")
      .arg(mount_point)
      .toUtf8();
}

} // namespace

TEST_F(PlatformInstall, MacosReplacesTheBundleFromTheImage) {
  const QString system_apps = folder.filePath("Applications");
  // This folder is not created here: the bundle starts in the system folder, and the update has to
  // make the user's folder and move the application there.
  const QString user_apps = folder.filePath("home/Applications");
  const QString bundle = QDir(system_apps).filePath("Orvane Tessal.app");
  put_site_file(bundle + "/Contents/MacOS/otessal", "old");
  const QString volume = folder.filePath("Volumes/Orvane Tessal");
  put_site_file(volume + "/Orvane Tessal.app/Contents/MacOS/otessal", "new");
  // The link target is relative to Contents, so it stays valid when the bundle is copied
  // elsewhere.
  QFile::link("MacOS/otessal", volume + "/Orvane Tessal.app/Contents/current");
  // The recorder mounts nothing, so this answer leads the updater to an ordinary folder that plays
  // the mounted volume.
  runner->answers.insert("hdiutil mount", CommandRunner::Result{0, mount_answer(volume)});
  const auto site = site_with("dmg", "orvane-tessal-5.5.0.dmg", "disk image");
  Polling<DarwinUpdater> updater(host, runner,
                                 DarwinPaths{bundle + "/Contents/MacOS/otessal", user_apps, system_apps});
  QStringList updated;
  QObject::connect(&updater, &BaseUpdater::appUpdated, [&](const QString &v) { updated << v; });

  updater.poll();

  EXPECT_EQ(updated, QStringList{"5.5.0"});
  EXPECT_TRUE(host.cleaned);
  const QString moved = QDir(user_apps).filePath("Orvane Tessal.app");
  // The old bundle is gone from the system folder, so two versions do not stay side by side.
  EXPECT_FALSE(QFileInfo::exists(bundle));
  EXPECT_EQ(site_file_bytes(moved + "/Contents/MacOS/otessal"), "new");
  // symLinkTarget gives an absolute path, so this holds if the copied link leads into the new
  // bundle and not back to the volume, which is gone after the unmount.
  EXPECT_EQ(QFileInfo(moved + "/Contents/current").symLinkTarget(),
            QFileInfo(moved + "/Contents/MacOS/otessal").absoluteFilePath());
  EXPECT_FALSE(QFileInfo::exists(moved + ".old"));
  EXPECT_TRUE(QDir(tmp()).isEmpty());
  ASSERT_EQ(runner->ran.size(), 3);
  // The name of the downloaded image is not known beforehand, so it is taken from the first
  // command. The mount below must then use the same path.
  const QString image = runner->ran.at(0).last();
  EXPECT_EQ(runner->ran.at(0), QStringList({"xattr", "-d", "com.apple.quarantine", image}));
  EXPECT_EQ(runner->ran.at(1), QStringList({"hdiutil", "mount", "-plist", image}));
  // The volume is unmounted by the mount point read from the property list, and this comes last,
  // after the copy.
  EXPECT_EQ(runner->ran.at(2), QStringList({"hdiutil", "unmount", "-force", volume}));
  ASSERT_EQ(runner->started.size(), 1);
  EXPECT_EQ(runner->started.first().program, "open");
  // The new version is opened from where it was moved to, not from the place the old one ran from.
  EXPECT_EQ(runner->started.first().arguments, QStringList{moved});
  EXPECT_EQ(runner->started.first().delay, 5);
  EXPECT_EQ(updater.state().progress, 100);
}

TEST_F(PlatformInstall, MacosPutsTheBackupBackWhenTheCopyFails) {
  // Here the bundle is already in the user's folder, so old and new share one path and the old one
  // has to be set aside as .old before the copy.
  const QString apps = folder.filePath("home/Applications");
  const QString bundle = QDir(apps).filePath("Orvane Tessal.app");
  put_site_file(bundle + "/Contents/MacOS/otessal", "old");
  // The image holds no bundle: the copy fails.
  const QString volume = folder.filePath("Volumes/Empty");
  QDir().mkpath(volume);
  runner->answers.insert("hdiutil mount", CommandRunner::Result{0, mount_answer(volume)});
  // The unmount fails as well, which must not keep the backup from being put back.
  runner->answers.insert("hdiutil unmount", CommandRunner::Result{1, "busy"});
  const auto site = site_with("dmg", "orvane-tessal-5.5.0.dmg", "disk image");
  Polling<DarwinUpdater> updater(
      host, runner, DarwinPaths{bundle + "/Contents/MacOS/otessal", apps, folder.filePath("Applications")});
  QStringList updated;
  QObject::connect(&updater, &BaseUpdater::appUpdated, [&](const QString &v) { updated << v; });

  updater.poll();

  EXPECT_TRUE(updated.isEmpty());
  // The old content under the old name and no .old beside it show that the backup was moved back,
  // not copied.
  EXPECT_EQ(site_file_bytes(bundle + "/Contents/MacOS/otessal"), "old");
  EXPECT_FALSE(QFileInfo::exists(bundle + ".old"));
  // Three commands ran although the copy failed, so the image is unmounted on the way out of an
  // error too.
  ASSERT_EQ(runner->ran.size(), 3);
  EXPECT_EQ(runner->ran.at(2), QStringList({"hdiutil", "unmount", "-force", volume}));
  EXPECT_TRUE(runner->started.isEmpty());
  EXPECT_EQ(updater.status(), "update_available");
  // The downloaded image is deleted after a failure too, so a later try downloads it anew.
  EXPECT_TRUE(QDir(tmp()).isEmpty());
}
