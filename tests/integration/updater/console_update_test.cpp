// The real `otessal` console on a local update site: an update found ends the console mode
// with the new AppImage beside the running one, and a client killed during a download leaves
// the running AppImage alone.
#include "tests/support/console_client.h"
#include "tests/support/update_site_server.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

using namespace ovtessal::test_support;

namespace {

// Drives the console client as a separate process against a local update site and judges it by its
// exit, its log and the files it leaves. The tests publish a version 5.5.0 with versions_file,
// start a server on it, then build a client with console_for, whose options and environment must
// be complete before startConsole. The updater's work shows up in two folders under one temporary
// root: apps holds the running and the new AppImage, tmp the download in progress.
const QString NEW_NAME = "orvane-tessal-5.5.0-x86_64.AppImage";
const QByteArray NEW_APPIMAGE = "#!/bin/sh\necho started > \"$(dirname \"$0\")/started.marker\"\n";

class ConsoleUpdate : public ::testing::Test {
protected:
  QString apps() const { return folder.filePath("apps"); }
  QString running() const { return QDir(apps()).filePath("orvane-tessal-5.4.0-x86_64.AppImage"); }
  QString tmp() const { return folder.filePath("tmp"); }
  // Writes the package as well as the versions file, so one call publishes the whole site; the
  // checksum is computed from the same bytes and therefore matches.
  QString versions_file() {
    const QString root = folder.filePath("site");
    put_site_file(QDir(root).filePath("release/" + NEW_NAME), NEW_APPIMAGE);
    put_site_file(QDir(root).filePath("versions.yml"),
                  QString("5.4.0: {type: release, min: 10.0}\n5.5.0: {type: release, min: 10.0, checksum: "
                          "{appimage: %1}}\n")
                      .arg(sha256_hex(NEW_APPIMAGE))
                      .toUtf8());
    return QDir(root).filePath("versions.yml");
  }
  // A packaged console told to take the latest version from `site`.
  std::unique_ptr<ConsoleClient> console_for(const QString &site) {
    // Plain text is enough here, since the tests compare the bytes and do not run the file. It is
    // the path in APPIMAGE that tells the client which file it runs from.
    put_site_file(running(), "the running client");
    QDir().mkpath(tmp());
    auto client = std::make_unique<ConsoleClient>(
        QString("is_frozen = true\nfeature.auto_update = true\nupdate_site_url = %1").arg(site));
    client->environment().insert("APPIMAGE", running());
    client->environment().insert("FORCE_USE_LATEST_VERSION", "1");
    client->environment().insert("TMPDIR", tmp());
    return client;
  }
  // Hidden entries are listed too, so a partial file under a dotted name would also be noticed.
  QStringList listing(const QString &path) const {
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  }

  QTemporaryDir folder;
};

} // namespace

TEST_F(ConsoleUpdate, AnInstalledUpdateEndsTheConsole) {
  versions_file();
  UpdateSiteServer site(folder.filePath("site"));
  auto client = console_for(site.url());

  client->startConsole();

  ASSERT_TRUE(client->waitConsoleEnd(90000)) << client->logTail();
  EXPECT_EQ(client->consoleExitCode(), 0) << client->consoleOutput().toStdString();
  const QString installed = QDir(apps()).filePath(NEW_NAME);
  EXPECT_EQ(site_file_bytes(installed), NEW_APPIMAGE);
  EXPECT_TRUE(QFileInfo(installed).permissions() & QFileDevice::ExeOwner);
  EXPECT_EQ(site_file_bytes(running()), "the running client");
  EXPECT_TRUE(listing(tmp()).isEmpty()) << listing(tmp()).join(", ").toStdString();
  // The script writes the marker into the folder it was run from, which proves that the new
  // AppImage was started from apps. The console has already ended by now, so the marker has to be
  // waited for.
  EXPECT_TRUE(wait_until([&] { return QFileInfo::exists(QDir(apps()).filePath("started.marker")); }, 60000));
}

TEST_F(ConsoleUpdate, KilledDuringADownloadTheRunningAppImageStays) {
  auto site = UpdateSiteServer::odd("slow", folder.path(), versions_file());
  auto client = console_for(site->url());

  client->startConsole();
  // One entry in the temporary folder means that the download has begun; the wait below for a size
  // above 0 makes sure that the kill comes after some bytes were written.
  ASSERT_TRUE(wait_until([&] { return listing(tmp()).size() == 1; }, 90000)) << client->logTail();
  ASSERT_TRUE(
      wait_until([&] { return QFileInfo(QDir(tmp()).filePath(listing(tmp()).value(0))).size() > 0; }));
  // Created by the updater for the user only.
  EXPECT_EQ(QFileInfo(QDir(tmp()).filePath(listing(tmp()).value(0))).permissions() & 0x0777,
            QFileDevice::ReadUser | QFileDevice::WriteUser);
  ::kill(static_cast<pid_t>(client->consolePid()), SIGKILL);
  ASSERT_TRUE(client->waitConsoleEnd(30000));

  EXPECT_EQ(site_file_bytes(running()), "the running client");
  // Comparing the whole listing rules out both the new AppImage and a partial copy of it beside
  // the running one.
  EXPECT_EQ(listing(apps()), QStringList{QFileInfo(running()).fileName()});
}
