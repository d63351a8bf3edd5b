#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/utils_paths.h"
#include "qt_printers.h"

using namespace ovtessal;
using namespace ovtessal::utils;

namespace {

// A failed assertion leaves only this helper, and the calling test goes on. The file is closed on
// return, so its content is on disk for the next call.
void make_file(const QString &path, const QByteArray &content = "data") {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(content);
}

// A file that cannot be opened reads as empty, so an empty result does not prove that the file
// exists.
QByteArray content_of(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t mode_of(const QString &path) {
  struct stat st;
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // the result compares directly with values such as 0440.
  return st.st_mode & 07777;
}

} // namespace

TEST(Paths, NormalizedPathExpandsResolvesAndCleans) {
  QTemporaryDir dir;
  // The temporary folder may itself lie behind a link; expected paths must start from the resolved
  // form, as the function's results do.
  const QString real = QFileInfo(dir.path()).canonicalFilePath();
  ASSERT_TRUE(QDir(real).mkdir("target"));
  ASSERT_TRUE(QFile::link(real + "/target", real + "/link"));

  EXPECT_EQ(normalized_path(real + "/link"), real + "/target");
  // The link becomes "target", "missing/.." cancels out although it does not exist, and the final
  // slash goes. The last part, "child", does not have to exist either.
  EXPECT_EQ(normalized_path(real + "/link/missing/../child/"), real + "/target/child");
  EXPECT_EQ(normalized_path(QFile::encodeName(real + "/./link")), real + "/target");
  EXPECT_EQ(normalized_path("~"), QFileInfo(QDir::homePath()).canonicalFilePath());
  EXPECT_EQ(normalized_path("~/x-not-there"),
            QFileInfo(QDir::homePath()).canonicalFilePath() + "/x-not-there");
  EXPECT_EQ(normalized_path("relative-not-there"),
            QFileInfo(QDir::currentPath()).canonicalFilePath() + "/relative-not-there");

  qputenv("OVTESSAL_TEST_DIR", real.toUtf8());
  EXPECT_EQ(normalize_and_expand_path("$OVTESSAL_TEST_DIR/link"), real + "/target");
  EXPECT_EQ(normalize_and_expand_path("${OVTESSAL_TEST_DIR}/x"), real + "/x");
  // A variable that is not set stays in the path as written instead of becoming an empty part.
  EXPECT_EQ(normalize_and_expand_path(real + "/$OVTESSAL_UNSET_VARIABLE"),
            real + "/$OVTESSAL_UNSET_VARIABLE");
  // The environment belongs to the whole process, so the variable must not reach later tests.
  qunsetenv("OVTESSAL_TEST_DIR");
}

TEST(Paths, LongPathsAndUncNames) {
  EXPECT_EQ(safe_long_path("/tmp/x"), QString("/tmp/x")); // unchanged outside Windows
  EXPECT_EQ(windows_long_path("C:\\Users\\me"), QString("\\\\?\\C:\\Users\\me"));
  // A path that already starts with two backslashes is returned as it is, so neither a network
  // name nor a path with the long prefix gets a second one.
  EXPECT_EQ(windows_long_path("\\\\server\\share\\x"), QString("\\\\server\\share\\x"));
  EXPECT_EQ(windows_long_path("\\\\?\\C:\\x"), QString("\\\\?\\C:\\x"));

  const struct {
    const char *path;
    bool unc;
  } cases[] = {
      {"\\\\server\\share", true}, {"\\\\?\\UNC\\server\\share", true},
      {"\\\\?\\C:\\x", false},     {"C:\\x", false},
      {"\\single", false},         {"\\\\", false},
  };
  for (const auto &c : cases) {
    // The long prefix alone does not make a network name: it needs "UNC" after it, or a server
    // name right after the two backslashes.
    EXPECT_EQ(path_is_unc_name(c.path, PathPlatform::Windows), c.unc) << c.path;
    EXPECT_FALSE(path_is_unc_name(c.path, PathPlatform::Linux)) << c.path;
  }
}

TEST(Paths, SafeFilenamePerPlatform) {
  // Built from a QChar because a plain C string literal would end at the null character.
  const QString nul = QString(QChar(0));
  // Slashes, backslashes and bars are replaced on the platforms tried with them, the colon on
  // macOS and Windows but not on Linux. Windows also loses trailing dots and spaces: "a:b|c."
  // gives "a-b-c" there, "a-b-c." on macOS and "a:b-c." on Linux. The check for an unusable name
  // comes after that, so "..." is stripped to nothing on Windows and becomes "-", yet stays whole
  // on Linux.
  const struct {
    QString name;
    PathPlatform platform;
    QString expected;
  } cases[] = {
      {"a:b|c.", PathPlatform::Mac, "a-b-c."},
      {"a:b|c.", PathPlatform::Windows, "a-b-c"},
      {"a:b|c.", PathPlatform::Linux, "a:b-c."},
      {"a/b\\c", PathPlatform::Linux, "a-b-c"},
      {"a/b\\c", PathPlatform::Mac, "a-b-c"},
      {"q?s*\"<>.txt", PathPlatform::Windows, "q-s----.txt"},
      {"trailing . . ", PathPlatform::Windows, "trailing"},
      {"q?s*<>", PathPlatform::Linux, "q?s*<>"},
      {"nul" + nul + "x", PathPlatform::Linux, "nul-x"},
      // Never a name that is no name, the folder itself or its parent.
      {"", PathPlatform::Linux, "-"},
      {".", PathPlatform::Linux, "-"},
      {"..", PathPlatform::Linux, "--"},
      {"...", PathPlatform::Linux, "..."},
      {"...", PathPlatform::Windows, "-"},
      {" ", PathPlatform::Windows, "-"},
      {"/", PathPlatform::Linux, "-"},
      {".hidden", PathPlatform::Linux, ".hidden"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(safe_filename(c.name, "-", c.platform), c.expected) << c.name.toStdString();

  EXPECT_EQ(safe_filename("a|b", "_", PathPlatform::Linux), QString("a_b"));
  // A replacement that is itself forbidden, empty or dots cannot rebuild a bad name.
  EXPECT_EQ(safe_filename("a|b", "/", PathPlatform::Linux), QString("a-b"));
  EXPECT_EQ(safe_filename("a|b", nul, PathPlatform::Linux), QString("a-b"));
  // Removing the bar would leave no name at all, so the default "-" steps in.
  EXPECT_EQ(safe_filename("|", "", PathPlatform::Linux), QString("-"));
  // Two bars replaced by dots would give the parent folder "..", so the dots are replaced in turn.
  EXPECT_EQ(safe_filename("||", ".", PathPlatform::Linux), QString("--"));
  EXPECT_EQ(safe_filename("..", "", PathPlatform::Linux), QString("--"));
}

TEST(Paths, NormalizeEventFilenameRenamesOnDisk) {
  QTemporaryDir dir;
  const QString base = dir.path() + "/";
  // Decomposed "é" becomes the composed form, the bar becomes "-", trailing spaces go.
  const QString decomposed = base + QString::fromUtf8("e\xCC\x81t|e ");
  make_file(decomposed, "one");
  const QString expected = base + QString::fromUtf8("\xC3\xA9t-e");
  // The letter "e" followed by the combining accent is three bytes and the composed letter two, so
  // these are different names on a file system that compares bytes. The returned path must be the
  // one that exists after the rename.
  EXPECT_EQ(normalize_event_filename(decomposed), expected);
  EXPECT_FALSE(QFileInfo::exists(decomposed));
  EXPECT_EQ(content_of(expected), QByteArray("one"));

  // Without action, nothing moves on disk.
  const QString other = base + "x|y";
  make_file(other);
  // The second argument only turns off the rename; the caller still gets the normalised name.
  EXPECT_EQ(normalize_event_filename(other, false), base + "x-y");
  EXPECT_TRUE(QFileInfo::exists(other));
  EXPECT_FALSE(QFileInfo::exists(base + "x-y"));

  // An item that already has the normalised name is another item: it is kept, and the
  // event keeps the name that is on disk.
  make_file(base + "x-y", "keep me");
  EXPECT_EQ(normalize_event_filename(other), other);
  EXPECT_EQ(content_of(base + "x-y"), QByteArray("keep me"));
  EXPECT_TRUE(QFileInfo::exists(other));
  make_file(base + "s", "keep me too");
  make_file(base + "s ", "spaced");
  // Stripping the space would lead to "s", which is taken, so the same refusal applies as for a
  // replaced character.
  EXPECT_EQ(normalize_event_filename(base + "s "), base + "s ");
  EXPECT_EQ(content_of(base + "s"), QByteArray("keep me too"));

  // A folder with trailing spaces is not renamed for them.
  ASSERT_TRUE(QDir(base).mkdir("folder "));
  EXPECT_EQ(normalize_event_filename(base + "folder "), base + "folder ");
  // macOS keeps the name on disk but reports the normalised one.
  make_file(base + "m|n");
  EXPECT_EQ(normalize_event_filename(base + "m|n", true, PathPlatform::Mac), base + "m-n");
  EXPECT_TRUE(QFileInfo::exists(base + "m|n"));
}

TEST(Paths, SafeRename) {
  QTemporaryDir dir;
  const QString src = dir.filePath("src"), dst = dir.filePath("dst");
  make_file(src, "new");
  make_file(dst, "old");
  // An existing file at the destination is replaced, not treated as an error.
  safe_rename(src, dst);
  EXPECT_FALSE(QFileInfo::exists(src));
  EXPECT_EQ(content_of(dst), QByteArray("new"));

  make_file(src, "file");
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
  make_file(dir.filePath("folder/inside"));
  // A folder with content is never replaced by a file: the call throws and the folder keeps what
  // it holds.
  EXPECT_THROW(safe_rename(src, dir.filePath("folder")), OSError);
  EXPECT_TRUE(QFileInfo::exists(dir.filePath("folder/inside")));
  EXPECT_THROW(safe_rename(dir.filePath("missing"), dir.filePath("other")), OSError);
}

TEST(Paths, IncrementLocalFolderAndDefault) {
  QTemporaryDir dir;
  EXPECT_EQ(increment_local_folder(dir.path(), "Orvane Tessal"), dir.filePath("Orvane Tessal"));
  ASSERT_TRUE(QDir(dir.path()).mkdir("Orvane Tessal"));
  ASSERT_TRUE(QDir(dir.path()).mkdir("Orvane Tessal 2"));
  // The plain name and the one with 2 are taken, so counting goes on to 3. The first free name is
  // used, and no number is added when the plain one is free.
  EXPECT_EQ(increment_local_folder(dir.path(), "Orvane Tessal"), dir.filePath("Orvane Tessal 3"));
  EXPECT_EQ(get_default_local_folder(dir.path()), dir.filePath("Orvane Tessal 3"));
  make_file(dir.filePath("Orvane Tessal 3")); // a file does not take the name of a folder
  EXPECT_EQ(get_default_local_folder(dir.path()), dir.filePath("Orvane Tessal 3"));
}

TEST(Paths, SuitableTmpDir) {
  QTemporaryDir dir;
  const QString sync = dir.filePath("sync"), home = dir.filePath("home");
  ASSERT_TRUE(QDir(dir.path()).mkdir("sync"));
  ASSERT_TRUE(QDir(dir.path()).mkdir("home"));
  EXPECT_EQ(find_suitable_tmp_dir(sync, home), home); // same file system
  // A sync folder that does not exist yet gives no file system to compare, and the home folder is
  // the answer.
  EXPECT_EQ(find_suitable_tmp_dir(dir.filePath("missing"), home), home);
  try {
    // The root has no parent on the same file system where a temporary folder could go beside it.
    find_suitable_tmp_dir("/", home);
    ADD_FAILURE() << "the root was accepted";
  } catch (const ValueError &error) {
    EXPECT_EQ(error.message(), QString("The local sync folder cannot be the mount point itself"));
  }
  // /proc is another file system than the temporary folder, and a mount point.
  if (QFileInfo("/proc/self").exists()) {
    EXPECT_THROW(find_suitable_tmp_dir("/proc", home), ValueError);
    // The answer is the mount point joined with the last part of home: "/proc" and "home" give
    // "/proc/home". Only the path is worked out; nothing is created there.
    EXPECT_EQ(find_suitable_tmp_dir("/proc/self", home), QString("/proc/home"));
  }
}

TEST(Paths, DirectEditDirIsPrivateWhenCreated) {
  // A local path comes back unchanged and does not have to exist.
  EXPECT_EQ(find_suitable_direct_edit_dir("/home/me/.orvane-tessal/edit"),
            QString("/home/me/.orvane-tessal/edit"));
  // A network path under Windows rules is swapped for a new folder in the system's temporary
  // location, which the test then has to remove itself.
  const QString created = find_suitable_direct_edit_dir("\\\\server\\share\\edit", PathPlatform::Windows);
  EXPECT_TRUE(created.startsWith(QDir(QDir::tempPath()).filePath("direct-edit-")));
  EXPECT_TRUE(QFileInfo(created).isDir());
  EXPECT_EQ(mode_of(created), static_cast<mode_t>(0700));
  QDir(created).removeRecursively();
}

TEST(Paths, TreeListForDirectTransfer) {
  QTemporaryDir dir;
  const QString root = dir.filePath("root");
  QDir().mkpath(root + "/sub/deeper");
  QDir().mkpath(root + "/.hidden");
  make_file(root + "/a.txt", "12345");
  make_file(root + "/sub/b.bin", "12");
  make_file(root + "/sub/deeper/c", "");
  make_file(root + "/skip.TMP");
  make_file(root + "/.hidden/d");
  make_file(root + "/Thumbs.db");
  ASSERT_TRUE(QFile::link(root + "/sub", root + "/link-to-sub"));
  ASSERT_TRUE(QFile::link(root + "/a.txt", root + "/link-to-a"));

  // Both lists are matched without regard to case: "Thumbs.db" falls to "thumbs.db" and "skip.TMP"
  // to ".tmp".
  const QStringList prefixes = {".", "thumbs.db"}, suffixes = {".tmp"};
  QMap<QString, qint64> seen;
  QStringList order;
  EXPECT_TRUE(get_tree_list(root, prefixes, suffixes, [&](const QString &path, qint64 size) {
    seen.insert(path, size);
    order.append(path);
    return true;
  }));
  // Folders are reported with size 0, the root included. Links are left out whether they lead to a
  // file or a folder, so the content of "sub" is not listed twice.
  const QMap<QString, qint64> expected = {{root, 0},
                                          {root + "/a.txt", 5},
                                          {root + "/sub", 0},
                                          {root + "/sub/b.bin", 2},
                                          {root + "/sub/deeper", 0},
                                          {root + "/sub/deeper/c", 0}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(order.first(), root);
  // Depth first: a folder's content follows it directly.
  const int sub = order.indexOf(root + "/sub");
  QStringList block = order.mid(sub, 4);
  // The order of siblings depends on the file system, so the block is sorted before it is
  // compared; only its position as a whole is fixed.
  block.sort();
  EXPECT_EQ(block,
            QStringList({root + "/sub", root + "/sub/b.bin", root + "/sub/deeper", root + "/sub/deeper/c"}));
  EXPECT_EQ(order.indexOf(root + "/sub/deeper/c"), order.indexOf(root + "/sub/deeper") + 1);

  // The callback returns true on the first visit (1 < 2) and false on the second, which ends the
  // walk at once and makes the whole call return false.
  int visits = 0;
  EXPECT_FALSE(
      get_tree_list(root, prefixes, suffixes, [&](const QString &, qint64) { return ++visits < 2; }));
  EXPECT_EQ(visits, 2);

  int none = 0;
  get_tree_list(dir.filePath("missing"), {}, {}, [&](const QString &, qint64) { return ++none > 0; });
  // The rules for ignored names and links hold for the starting path as well, so neither of these
  // roots is visited, and a missing one is no error.
  get_tree_list(root + "/.hidden", prefixes, suffixes, [&](const QString &, qint64) { return ++none > 0; });
  get_tree_list(root + "/link-to-sub", prefixes, suffixes,
                [&](const QString &, qint64) { return ++none > 0; });
  EXPECT_EQ(none, 0);
}

TEST(Paths, ResourcesAndDiskSpace) {
  QTemporaryDir dir;
  const QString real = QFileInfo(dir.path()).canonicalFilePath();
  EXPECT_EQ(find_resource_in(dir.path(), "qml"), real + "/qml");
  // The optional last argument names a file inside the resource folder. None of these paths exist,
  // so the functions build them without looking for the file.
  EXPECT_EQ(find_resource_in(dir.path(), "i18n", "i18n-fr.json"), real + "/i18n/i18n-fr.json");
  EXPECT_EQ(find_icon_in(dir.path(), "app.svg"), real + "/icons/app.svg");

  const auto [used, free] = disk_space(dir.path());
  EXPECT_GT(used + free, 0u);
  // A missing folder is measured on its nearest parent. Free space moves while other programs
  // write; used plus free (the size without the reserved blocks) does not.
  const auto [missing_used, missing_free] = disk_space(dir.filePath("not/there/yet"));
  EXPECT_EQ(missing_used + missing_free, used + free);
}

TEST(ReadOnly, MasksAndPermissions) {
  QTemporaryDir dir;
  const QString folder = dir.filePath("folder"), file = dir.filePath("folder/file");
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
  make_file(file);

  set_path_readonly(file);
  // The mode is set outright instead of removing bits from the old one, so the result does not
  // depend on the umask the file was created with. Folders keep their execute bits, without which
  // their content could not be reached.
  EXPECT_EQ(mode_of(file), static_cast<mode_t>(0440));
  set_path_readonly(folder);
  EXPECT_EQ(mode_of(folder), static_cast<mode_t>(0550));
  EXPECT_FALSE(is_path_writable(folder));

  // Only the user gets write permission back.
  unset_path_readonly(folder);
  // Only 0200 is added: 0550 becomes 0750 and, for the file, 0440 becomes 0640.
  EXPECT_EQ(mode_of(folder), static_cast<mode_t>(0750));
  unset_path_readonly(file);
  EXPECT_EQ(mode_of(file), static_cast<mode_t>(0640));
  // Nothing is missing: the permissions stay as they are.
  ::chmod(QFile::encodeName(file).constData(), 0664);
  unset_path_readonly(file);
  EXPECT_EQ(mode_of(file), static_cast<mode_t>(0664));

  EXPECT_THROW(set_path_readonly(dir.filePath("missing")), OSError);
  EXPECT_THROW(unset_path_readonly(dir.filePath("missing")), OSError);
}

TEST(ReadOnly, UnlockAndLockGiveBackTheProtection) {
  QTemporaryDir dir;
  const QString folder = dir.filePath("folder"), file = dir.filePath("folder/file");
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
  make_file(file);

  // A writable file in a read-only folder.
  set_path_readonly(folder);
  // The mask reports what had to be unlocked. The file was writable already, so only its parent is
  // named.
  EXPECT_EQ(unlock_path(file), LOCK_PARENT);
  EXPECT_TRUE(is_path_writable(folder));
  // Passing the mask back restores just that protection: the folder is read-only again, while the
  // file keeps its write bit.
  lock_path(file, LOCK_PARENT);
  EXPECT_EQ(mode_of(folder), static_cast<mode_t>(0550));
  EXPECT_EQ(mode_of(file) & 0200, 0200u);

  // A read-only file in a read-only folder, and without the parent.
  set_path_readonly(file);
  // With false the parent is left out of the work and of the mask, even though it is read-only
  // too.
  EXPECT_EQ(unlock_path(file, false), LOCK_PATH);
  EXPECT_FALSE(is_path_writable(folder));
  lock_path(file, LOCK_PATH);
  EXPECT_EQ(unlock_path(file), LOCK_PATH | LOCK_PARENT);
  lock_path(file, LOCK_PATH | LOCK_PARENT);
  EXPECT_EQ(mode_of(file), static_cast<mode_t>(0440));
  EXPECT_EQ(mode_of(folder), static_cast<mode_t>(0550));

  // Mask 0 changes nothing; a vanished path is left alone.
  lock_path(file, LOCK_NONE);
  EXPECT_EQ(mode_of(file), static_cast<mode_t>(0440));
  // The folder must be writable for the next check, or its parent bit would appear in the mask for
  // the missing file.
  unset_path_readonly(folder);
  EXPECT_EQ(unlock_path(dir.filePath("folder/missing")), LOCK_NONE);
  EXPECT_NO_THROW(lock_path(dir.filePath("folder/missing"), LOCK_PATH));
  unset_path_readonly(file);
}

TEST(TmpFiles, GeneratedByOtherApplications) {
  const QStringList suffixes = {".bak", ".tmp", "~"};
  // The second pattern is not a valid regular expression; it must be passed over without stopping
  // the first from matching.
  const QStringList patterns = {"^atmp\\d+$", "[invalid"};
  // Suffixes are case-sensitive, so "report.TMP" is not matched, while patterns are not, so
  // "ATMP1234" is. Eight hexadecimal digits with no extension set the second flag as well; seven
  // digits or a "g" do not count. A name needs "#" at both ends.
  const struct {
    const char *name;
    GeneratedTmpFile expected;
  } cases[] = {
      {"report.tmp", {true, false}},      {"report.TMP", {false, std::nullopt}},
      {"notes~", {true, false}},          {"1A2b3C4d", {true, true}},
      {"1A2b3C4", {false, std::nullopt}}, {"1A2b3C4g", {false, std::nullopt}},
      {"#emacs#", {true, false}},         {"#half", {false, std::nullopt}},
      {"ATMP1234", {true, false}},        {"atmp12x", {false, std::nullopt}},
      {"xatmp1", {false, std::nullopt}},  {"report.docx", {false, std::nullopt}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(is_generated_tmp_file(c.name, suffixes, patterns), c.expected) << c.name;
}

TEST(TmpFiles, HexaStringsAndLargeFiles) {
  EXPECT_TRUE(is_hexastring("deadBEEF"));
  EXPECT_TRUE(is_hexastring("0x1f"));
  // At least one digit is required, also after the "0x" prefix, and a leading space is not
  // skipped.
  EXPECT_FALSE(is_hexastring(""));
  EXPECT_FALSE(is_hexastring("0x"));
  EXPECT_FALSE(is_hexastring("12g4"));
  EXPECT_FALSE(is_hexastring(" 12"));
  // The second argument counts units of 1048576 bytes, and a size equal to the limit is already
  // large.
  EXPECT_FALSE(is_large_file(300LL * 1048576 - 1, 300));
  EXPECT_TRUE(is_large_file(300LL * 1048576, 300));
  EXPECT_TRUE(is_large_file(1048576, 1));
  EXPECT_FALSE(is_large_file(1048575, 1));
}

TEST(Paths, SuitableTmpDirOnWindowsDrives) {
  // When both paths share a drive or a network share, compared without regard to case, home is
  // returned. Otherwise the last part of home is placed beside the sync folder: "D:\data\Orvane
  // Tessal" with ".orvane-tessal" gives "D:\data\.orvane-tessal". Forward slashes and a trailing
  // one are accepted, and the result uses backslashes.
  const struct {
    const char *sync;
    const char *home;
    const char *expected;
  } cases[] = {
      {"C:\\Users\\me\\Orvane Tessal", "C:\\Users\\me\\.orvane-tessal", "C:\\Users\\me\\.orvane-tessal"},
      {"c:\\sync", "C:\\Users\\me\\.orvane-tessal", "C:\\Users\\me\\.orvane-tessal"},
      {"D:\\data\\Orvane Tessal", "C:\\Users\\me\\.orvane-tessal", "D:\\data\\.orvane-tessal"},
      {"D:/data/sync/", "C:/Users/me/.orvane-tessal", "D:\\data\\.orvane-tessal"},
      {"\\\\server\\share\\sync", "C:\\Users\\me\\.orvane-tessal", "\\\\server\\share\\.orvane-tessal"},
      {"\\\\Server\\Share\\sync", "\\\\server\\share\\home\\.ot", "\\\\server\\share\\home\\.ot"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(find_suitable_tmp_dir_windows(c.sync, c.home), QString(c.expected)) << c.sync;
  // A drive has no parent folder to hold the temporary one, so each spelling of it is refused,
  // with or without a separator and in either case.
  for (const char *drive : {"D:", "D:\\", "d:/"}) {
    try {
      find_suitable_tmp_dir_windows(drive, "C:\\Users\\me\\.orvane-tessal");
      ADD_FAILURE() << "the drive was accepted: " << drive;
    } catch (const ValueError &error) {
      EXPECT_EQ(error.message(), QString("The local sync folder cannot be the drive itself"));
    }
  }
}
