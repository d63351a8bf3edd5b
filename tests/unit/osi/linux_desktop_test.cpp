// The Linux desktop for real, in a private home: the URL handler file read by the desktop tools,
// the autostart entry, the emblems set through gio on a session bus, files opened with their
// application, and the clipboard through xclip under the test display.
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/osi/linux/linux_integration.h"
#include "tests/support/private_home.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

namespace ovtessal {
namespace {

using test_support::wait_until;

// Lets LinuxIntegration write into a private home and then asks real desktop tools what they make
// of it. The fixture marks the run as packaged and clears APPIMAGE, so a test opts out of the
// first or sets the second before it acts. Programs to be started are replaced by the STUB script,
// whose recorded arguments stub_arguments() waits for and returns. SessionBus gives gio a bus
// where a test needs one. Options and environment variables belong to the whole process, which is
// why they are set and reset around the tests.
QByteArray read(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders and replaces earlier content. A failing ASSERT leaves only this
// helper, not the test that called it.
void write(const QString &path, const QByteArray &content, bool executable = false) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  file.write(content);
  // The file is closed before anything can start it, since Linux refuses to execute a file that is
  // still open for writing.
  file.close();
  if (executable)
    file.setPermissions(file.permissions() | QFile::ExeOwner);
}

// A tool's output, its first line trimmed.
QString tool(const QString &program, const QStringList &arguments, const QProcessEnvironment &env = {}) {
  QProcess process;
  // With no environment given, the tool inherits this process's own, including what the fixture
  // and SessionBus have set.
  if (!env.isEmpty())
    process.setProcessEnvironment(env);
  process.start(program, arguments);
  // A program that cannot be started or prints nothing gives an empty text, which the callers'
  // comparisons then reject.
  process.waitForFinished(20000);
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// A program that writes its arguments, one a line, to the file named by STUB_OUT.
const QByteArray STUB = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$STUB_OUT\"\n";

class LinuxDesktopTest : public ::testing::Test {
protected:
  void SetUp() override {
    Options::reset();
    Options::set("is_frozen", true, Setter::CLI);
    // An AppImage path inherited from outside would change what gets registered; each test that
    // needs one sets its own.
    qunsetenv("APPIMAGE");
    // The desktop session the tools take: the GNOME openers read desktop entries by the rules.
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    stub_out = tmp.filePath("stub-out");
    // encodeName() gives the bytes the file system uses for the name, which is what the script has
    // to open.
    qputenv("STUB_OUT", QFile::encodeName(stub_out));
  }
  void TearDown() override {
    qunsetenv("APPIMAGE");
    qunsetenv("XDG_CURRENT_DESKTOP");
    Options::reset();
  }
  QString data_home() const { return QDir(home.home()).filePath(".local/share"); }
  // What the stub was started with, once it ran.
  QStringList stub_arguments() {
    // An opener may return before the application has run, so the file is polled for up to 20 s.
    // Its size is tested rather than its existence because the shell creates it empty before the
    // first argument is written.
    if (!wait_until([&] { return QFileInfo(stub_out).size() > 0; }, 20000))
      return {};
    QStringList lines = QString::fromUtf8(read(stub_out)).split('\n');
    // The script ends each argument with a newline, so "url\n" splits into "url" and an empty
    // piece, which is dropped here.
    lines.removeLast();
    return lines;
  }

  test_support::PrivateHome home;
  QTemporaryDir tmp;
  QString stub_out;
};

TEST_F(LinuxDesktopTest, DevelopmentRunsWriteNothing) {
  Options::set("is_frozen", false, Setter::CLI);
  // With an AppImage path present, the is_frozen option is the only thing left that holds the
  // writing back.
  qputenv("APPIMAGE", QFile::encodeName(tmp.filePath("app.AppImage")));
  LinuxIntegration osi;
  osi.register_protocol_handlers();
  osi.register_startup();
  EXPECT_FALSE(osi.startup_enabled());
  EXPECT_FALSE(QFileInfo::exists(LinuxIntegration::url_handler_file()));
  EXPECT_FALSE(QFileInfo::exists(LinuxIntegration::autostart_file()));
}

TEST_F(LinuxDesktopTest, FilesFollowTheXdgBaseFolders) {
  EXPECT_EQ(LinuxIntegration::url_handler_file(), data_home() + "/applications/ovtessal.desktop");
  EXPECT_EQ(LinuxIntegration::emblem_folder(), data_home() + "/icons");
  // The folder has to follow the variable on the very next call, and fall back to the home once it
  // is unset, so it cannot be remembered between calls.
  qputenv("XDG_DATA_HOME", QFile::encodeName(tmp.filePath("data")));
  EXPECT_EQ(LinuxIntegration::emblem_folder(), tmp.filePath("data") + "/icons");
  qunsetenv("XDG_DATA_HOME");
  EXPECT_EQ(LinuxIntegration::emblem_folder(), home.home() + "/.local/share/icons");
}

TEST_F(LinuxDesktopTest, WithoutAppImageNoUrlHandler) {
  // The run counts as packaged here; what is lacking is the APPIMAGE variable.
  LinuxIntegration osi;
  osi.register_protocol_handlers();
  EXPECT_FALSE(QFileInfo::exists(LinuxIntegration::url_handler_file()));
}

TEST_F(LinuxDesktopTest, UrlHandlerStartsTheAppImageWithTheUrl) {
  // The escapes, the & and the space must all arrive unchanged, in one argument.
  const QString url = "ovtessal://access-online/server/x?p=%C3%A9&q=a b";
  // In a desktop entry's Exec line, the double quote, dollar, backtick and backslash need escaping
  // inside quotes, and a percent sign starts a field code. Each gets a folder of its own, and the
  // last name combines them.
  for (const QString name : {"with space", "quote\"d", "dollar$HOME", "back`tick`", "back\\slash", "100%u",
                             "all \" $ ` \\ % together"}) {
    SCOPED_TRACE(name.toStdString());
    const QString appimage = tmp.filePath(name + "/Orvane Tessal.AppImage");
    write(appimage, STUB, true);
    // The previous round's output has to go first, or stub_arguments() would return at once with
    // the old lines.
    QFile::remove(stub_out);
    qputenv("APPIMAGE", QFile::encodeName(appimage));
    LinuxIntegration osi;
    osi.register_protocol_handlers();

    const QString handler = LinuxIntegration::url_handler_file();
    ASSERT_TRUE(QFileInfo::exists(handler));
    QProcess validate;
    validate.start("desktop-file-validate", {handler});
    ASSERT_TRUE(validate.waitForFinished(20000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
    EXPECT_EQ(tool("xdg-mime", {"query", "default", "x-scheme-handler/ovtessal"}), "ovtessal.desktop");
    // The whole chain is used here: xdg-open finds the handler by the URL's scheme and starts the
    // stub through the Exec line.
    QProcess::execute("xdg-open", {url});
    EXPECT_EQ(stub_arguments(), QStringList{url});
  }
}

TEST_F(LinuxDesktopTest, ControlCharactersInThePathWriteNothing) {
  // A line feed would end the Exec line in the middle of the path.
  const QString appimage = tmp.filePath("line\nfeed.AppImage");
  write(appimage, STUB, true);
  qputenv("APPIMAGE", QFile::encodeName(appimage));
  LinuxIntegration osi;
  osi.register_protocol_handlers();
  EXPECT_FALSE(QFileInfo::exists(LinuxIntegration::url_handler_file()));
  // The two registrations differ in how they refuse: the URL handler is silently left out, while
  // the autostart entry throws. In both cases no file may remain.
  EXPECT_THROW(osi.register_startup(), OSError);
  EXPECT_FALSE(QFileInfo::exists(LinuxIntegration::autostart_file()));
  EXPECT_FALSE(LinuxIntegration::exec_line("tab\there"));
}

TEST_F(LinuxDesktopTest, AutostartEntryFollowsTheExecutable) {
  const QString first = tmp.filePath("v1/Orvane $1 100%.AppImage");
  // The AppImage is not created in this test; the entry depends only on its path.
  qputenv("APPIMAGE", QFile::encodeName(first));
  LinuxIntegration osi;
  EXPECT_FALSE(osi.startup_enabled());
  osi.unregister_startup(); // nothing to remove
  osi.register_startup();
  ASSERT_TRUE(osi.startup_enabled());
  const QString file = LinuxIntegration::autostart_file();
  EXPECT_EQ(file, home.home() + "/.config/autostart/org.orvane.tessal.desktop");
  // Two rules of the desktop entry format stack up. The file holds two backslashes before $1: the
  // string rule makes them one, and the quoting rule then turns \$ into a plain dollar. Likewise
  // %% is read as a single percent sign. The newlines at both ends make sure that the line holds
  // nothing else.
  EXPECT_TRUE(read(file).contains(
      "\nExec=env \"" + QFile::encodeName(tmp.filePath("v1/Orvane \\\\$1 100%%.AppImage")) + "\"\n"));
  QProcess validate;
  validate.start("desktop-file-validate", {file});
  ASSERT_TRUE(validate.waitForFinished(20000));
  EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();

  // A second registration leaves the entry; a start from another file rewrites it.
  write(file, read(file) + "X-Mark=kept\n");
  // The added X-Mark line survives only while the file is not written again, so it shows whether
  // an entry was left alone.
  osi.register_startup();
  EXPECT_TRUE(read(file).contains("X-Mark=kept"));
  // Registering the URL handler also looks after an existing autostart entry: with the same
  // executable it stays, and with the new path below it is rewritten.
  osi.register_protocol_handlers();
  EXPECT_TRUE(read(file).contains("X-Mark=kept"));
  qputenv("APPIMAGE", QFile::encodeName(tmp.filePath("v2/Orvane.AppImage")));
  osi.register_protocol_handlers();
  EXPECT_FALSE(read(file).contains("X-Mark=kept"));
  EXPECT_TRUE(read(file).contains("v2/Orvane.AppImage"));

  osi.uninstall();
  EXPECT_FALSE(osi.startup_enabled());
  EXPECT_FALSE(QFileInfo::exists(file));
}

TEST_F(LinuxDesktopTest, EmblemsAreCopiedWhenTheirBytesDiffer) {
  const QString icons = LinuxIntegration::emblem_folder();
  { LinuxIntegration osi; }
  // Constructing the integration is enough to copy the emblems, which are compared here with the
  // badges in the source tree.
  const QStringList names{"synced", "syncing", "conflicted", "error", "locked", "unsynced"};
  for (const QString &name : names)
    EXPECT_EQ(read(icons + "/emblem-orvane_" + name + ".svg"),
              read(QString(OVTESSAL_SOURCE_DIR) + "/data/icons/overlay/linux/badge_" + name + ".svg"))
        << name.toStdString();

  // An identical file stays as it is (its date too); a different one is replaced; one that
  // cannot be written does not stop the others.
  const QString synced = icons + "/emblem-orvane_synced.svg";
  // A rewrite would give the file a new date even with equal bytes, so an old date shows whether
  // it was written.
  const QDateTime old = QDateTime::currentDateTime().addDays(-3);
  QFile file(synced);
  // Qt sets a file's time only while it is open; ReadWrite leaves the content as it is.
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  ASSERT_TRUE(file.setFileTime(old, QFileDevice::FileModificationTime));
  file.close();
  write(icons + "/emblem-orvane_error.svg", "<svg/>");
  QFile::remove(icons + "/emblem-orvane_syncing.svg");
  QDir().mkpath(icons + "/emblem-orvane_syncing.svg"); // a folder where the file goes
  // Together with the steps above this gives four states for the second construction: identical,
  // different, blocked by a folder and missing.
  QFile::remove(icons + "/emblem-orvane_unsynced.svg");
  { LinuxIntegration osi; }
  EXPECT_EQ(QFileInfo(synced).lastModified(), old);
  EXPECT_EQ(read(icons + "/emblem-orvane_error.svg"),
            read(QString(OVTESSAL_SOURCE_DIR) + "/data/icons/overlay/linux/badge_error.svg"));
  EXPECT_TRUE(QFileInfo(icons + "/emblem-orvane_syncing.svg").isDir());
  EXPECT_TRUE(QFileInfo(icons + "/emblem-orvane_unsynced.svg").isFile());
}

// A session bus of the test's own, on which gio reaches the metadata daemon.
class SessionBus {
public:
  SessionBus() {
    QProcess daemon;
    // With --fork the started process ends once the bus runs in the background, so waiting for it
    // returns. Both values go to standard output, the address on the first line and the process id
    // on the second.
    daemon.start("dbus-daemon", {"--session", "--fork", "--print-address=1", "--print-pid=1"});
    daemon.waitForFinished(20000);
    const QStringList lines = QString::fromUtf8(daemon.readAllStandardOutput()).split('\n');
    // If the daemon did not start, address stays empty and pid 0; tests can check the address.
    if (lines.size() < 2)
      return;
    address = lines[0].trimmed();
    pid = lines[1].trimmed().toLongLong();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
  }
  ~SessionBus() {
    // The guard matters because kill() with 0 would signal this process's own group.
    if (pid > 0)
      ::kill(static_cast<pid_t>(pid), SIGTERM);
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  QString address;
  qint64 pid = 0;
};

TEST_F(LinuxDesktopTest, StatusesBecomeGioEmblems) {
  SessionBus bus;
  ASSERT_FALSE(bus.address.isEmpty());
  LinuxIntegration osi;
  DocPair pair;
  pair.local_state = LocalState::Synchronized;
  pair.pair_state = PairState::Synchronized;
  // The space, semicolon and $( ) would break the name apart or run a command if it ever passed
  // through a shell unquoted.
  const QString path = tmp.filePath("a file; $(x).txt");
  write(path, "content");
  const auto emblems = [&] { return tool("gio", {"info", "-a", "metadata::emblems", path}); };

  // The emblem is read back directly afterwards, so it must be set by the time the call returns.
  osi.send_sync_status(pair, path);
  EXPECT_TRUE(emblems().contains("emblem-orvane_synced")) << emblems().toStdString();
  pair.pair_state = PairState::Conflicted;
  pair.local_state = LocalState::Modified;
  osi.send_sync_status(pair, path);
  EXPECT_TRUE(emblems().contains("emblem-orvane_conflicted")) << emblems().toStdString();

  // A path that is gone sets nothing; a development run neither.
  osi.send_sync_status(pair, tmp.filePath("gone.txt"));
  Options::set("is_frozen", false, Setter::CLI);
  pair.error_count = 1;
  osi.send_sync_status(pair, path);
  // One error would have changed the emblem in a packaged run; that the conflict still shows
  // proves that nothing was set.
  EXPECT_TRUE(emblems().contains("emblem-orvane_conflicted"));
}

TEST_F(LinuxDesktopTest, StatusWithoutGioIsOnlyLogged) {
  const QByteArray path = qgetenv("PATH");
  // This folder is not created, so no program can be found through PATH. The old value is put back
  // at the end because later tests need their tools.
  qputenv("PATH", QFile::encodeName(tmp.filePath("empty-bin")));
  LinuxIntegration osi;
  DocPair pair;
  const QString file = tmp.filePath("f.txt");
  write(file, "x");
  EXPECT_NO_THROW(osi.send_sync_status(pair, file));
  qputenv("PATH", path);
}

TEST_F(LinuxDesktopTest, FilesOpenWithTheirApplicationAsOneArgument) {
  SessionBus bus;
  const QString stub = tmp.filePath("bin/recorder");
  write(stub, STUB, true);
  // The %f in Exec stands for a single file, so the recorder must see the whole path as one
  // argument.
  write(data_home() + "/applications/recorder.desktop",
        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + QFile::encodeName(stub) +
            " %f\nMimeType=text/plain;\n");
  // ASSERT, because without this association the file could open in another application or in
  // none.
  ASSERT_EQ(QProcess::execute("xdg-mime", {"default", "recorder.desktop", "text/plain"}), 0);
  const QString path = tmp.filePath("notes; $(touch x) and spaces.txt");
  write(path, "plain text\n");

  LinuxIntegration osi;
  osi.open_local_file(path);
  EXPECT_EQ(stub_arguments(), QStringList{path});

  const QString odd = tmp.filePath("blob.qqzz");
  // The length is given explicitly since the content starts with a NUL byte.
  write(odd, QByteArray("\x00\x01\x02\xff\xfe", 5));
  try {
    osi.open_local_file(odd);
    // Reached only when nothing was thrown. The exception names the file without its folder.
    ADD_FAILURE() << "opened a file of no application";
  } catch (const NoAssociatedSoftware &error) {
    EXPECT_EQ(error.filename, "blob.qqzz");
    EXPECT_FALSE(error.mimetype.isEmpty());
  }
}

TEST(LinuxClipboard, CopyOutlivesTheWritingProcess) {
  // The test starts its own program again with this variable set; that second process only writes
  // the clipboard and leaves.
  if (qEnvironmentVariableIsSet("OVTESSAL_CLIPBOARD_WRITE")) {
    LinuxIntegration().cb_set(qEnvironmentVariable("OVTESSAL_CLIPBOARD_WRITE"));
    return;
  }
  ASSERT_FALSE(qgetenv("DISPLAY").isEmpty()) << "needs the test display";
  const QString text = "Grüße, €, 雲 and a\nsecond line";
  QProcess writer;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("OVTESSAL_CLIPBOARD_WRITE", text);
  writer.setProcessEnvironment(env);
  // The filter has to match this test's name exactly, or the child would run no test and write
  // nothing.
  writer.start(QCoreApplication::applicationFilePath(),
               {"--gtest_filter=LinuxClipboard.CopyOutlivesTheWritingProcess"});
  ASSERT_TRUE(writer.waitForFinished(30000));
  ASSERT_EQ(writer.exitCode(), 0);
  // On X11 the owner of the clipboard serves its content, so text set by a process that has ended
  // is readable only if something took over serving it.
  EXPECT_EQ(LinuxIntegration().cb_get(), text);
  LinuxIntegration().cb_set("again");
  EXPECT_EQ(LinuxIntegration().cb_get(), "again");
}

} // namespace
} // namespace ovtessal
