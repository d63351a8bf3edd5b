// The Linux local client on the machine's real file system (user extended attributes required).
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_digest.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace ovtessal;

namespace {

// The assertion needs a void function, and on failure it leaves only this helper: the calling test
// is marked as failed but runs on. An existing file is emptied first.
void write_file(const QString &path, const QByteArray &data = "content") {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(data);
}

// The marker tells a file that cannot be opened from an empty one, which reads as "".
QByteArray read_file(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return "<missing>";
  return file.readAll();
}

// Reads the item itself, not what a link points to, and keeps only the permission bits. A missing
// item gives 0, which none of the expected modes equals.
mode_t mode_of(const QString &path) {
  struct stat st;
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
    return 0;
  return st.st_mode & 07777;
}

// Follows links, unlike mode_of. The zeroed struct makes a failed call read as time 0.
timespec mtime_of(const QString &path) {
  struct stat st {};
  ::stat(QFile::encodeName(path).constData(), &st);
  return st.st_mtim;
}

// Each test gets a client on its own "root" folder, with the application's home as a sibling, both
// inside one temporary folder. Tests act through the client with paths relative to the root and
// check the disk directly through at().
class LocalClientTest : public ::testing::Test {
protected:
  QTemporaryDir tmp;
  QString base;
  QString home;
  std::unique_ptr<LocalClientMixin> client;

  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    // The tests compare absolute paths as text, so links in the temporary path are resolved before
    // anything is built on it.
    base = QFileInfo(tmp.path()).canonicalFilePath() + "/root";
    home = QFileInfo(tmp.path()).canonicalFilePath() + "/home";
    ASSERT_TRUE(QDir().mkpath(base));
    ASSERT_TRUE(QDir().mkpath(home + "/tmp"));
    // is_temp_file and the listing of a root that holds the home folder depend on this option.
    Options::set("ovtessal_home", OptionValue::path(home), Setter::MANUAL);
    const QByteArray probe = QFile::encodeName(base);
    // Ids are kept in user extended attributes, which some file systems lack. There the test is
    // skipped, not failed, and leaves before the client exists, so TearDown must not use it.
    if (::setxattr(probe.constData(), "user.probe", "1", 1, 0) != 0)
      GTEST_SKIP() << "no user extended attributes on " << base.toStdString();
    ::removexattr(probe.constData(), "user.probe");
    client = get_local_client(base, {}, home + "/tmp/download");
  }
  void TearDown() override {
    Options::reset();
    // Read-only folders left by a test must not stop the clean-up.
    QDirIterator it(tmp.path(), QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    // Removing the entries of a folder takes write permission on it, which 0700 gives back to the
    // owner.
    while (it.hasNext())
      ::chmod(QFile::encodeName(it.next()).constData(), 0700);
  }
  QString at(const QString &rel) const { return base + "/" + rel; }
};

TEST_F(LocalClientTest, RemoteIdsKeepReadOnlyStateAndDates) {
  write_file(at("ro.txt"));
  ASSERT_TRUE(QDir().mkpath(at("rofolder")));
  // The odd nanoseconds matter: a date restored in whole seconds only would be caught below.
  const timespec old_time{1500000000, 123456789};
  const timespec times[2] = {old_time, old_time};
  ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(at("ro.txt")).constData(), times, 0), 0);
  client->set_readonly("ro.txt");
  client->set_readonly("rofolder");
  const mode_t file_mode = mode_of(at("ro.txt"));
  const mode_t folder_mode = mode_of(at("rofolder"));
  // Read-only takes away all write bits and anything for others; a folder keeps its execute bit so
  // that it can still be entered.
  EXPECT_EQ(file_mode, 0440u);
  EXPECT_EQ(folder_mode, 0550u);

  // An ordinary user needs write permission on an item to set its attribute, so the client has to
  // open up a read-only item and then put its mode back. The checks below cover that mode as well
  // as the file's date.
  client->set_remote_id("ro.txt", "defaultFileSystemItemFactory#default#abc");
  client->set_remote_id("rofolder", QString::fromUtf8("caf\xc3\xa9"));
  EXPECT_EQ(client->get_remote_id("ro.txt"), "defaultFileSystemItemFactory#default#abc");
  EXPECT_EQ(client->get_remote_id("rofolder"), QString::fromUtf8("caf\xc3\xa9"));
  EXPECT_EQ(mode_of(at("ro.txt")), file_mode);
  EXPECT_EQ(mode_of(at("rofolder")), folder_mode);
  const timespec after = mtime_of(at("ro.txt"));
  EXPECT_EQ(after.tv_sec, old_time.tv_sec);
  EXPECT_EQ(after.tv_nsec, old_time.tv_nsec);

  // Stored as "user.otessal", UTF-8; foreign bytes are dropped on reading.
  char raw[64] = {};
  // 40 is the length of the id in bytes: 28 for the first word, 1 for "#", 7 for "default", 1 for
  // "#" and 3 for "abc". No closing zero byte is stored.
  EXPECT_EQ(::getxattr(QFile::encodeName(at("ro.txt")).constData(), "user.otessal", raw, sizeof raw), 40);
  ASSERT_EQ(::setxattr(QFile::encodeName(at("rofolder")).constData(), "user.otessal", "id\xff\xfe-1", 6, 0),
            0);
  EXPECT_EQ(client->get_remote_id("rofolder"), "id-1");

  EXPECT_EQ(client->get_info("ro.txt").remote_ref, "defaultFileSystemItemFactory#default#abc");
  // The static form reads by absolute path and needs no client.
  EXPECT_EQ(LocalClient::get_path_remote_id(at("ro.txt")), "defaultFileSystemItemFactory#default#abc");

  client->remove_remote_id("ro.txt");
  EXPECT_EQ(client->get_remote_id("ro.txt"), "");
  EXPECT_EQ(mode_of(at("ro.txt")), file_mode);
  client->remove_remote_id("ro.txt"); // no attribute: nothing to do
  client->remove_remote_id("vanished.txt");
  client->set_remote_id("vanished.txt", "x"); // an item gone meanwhile is not an error
  // Setting an id must not create the missing file.
  EXPECT_FALSE(QFileInfo::exists(at("vanished.txt")));

  // The root id lives under its own attribute name, ROOT_ID_NAME, so it does not collide with the
  // root folder's remote id.
  client->set_root_id("http://localhost:8080/orvane|user|device|engine");
  EXPECT_EQ(client->get_root_id(), "http://localhost:8080/orvane|user|device|engine");
  EXPECT_EQ(LocalClient::get_path_remote_id(base, ROOT_ID_NAME), client->get_root_id());
  client->remove_root_id();
  EXPECT_EQ(client->get_root_id(), "");
}

TEST_F(LocalClientTest, IgnoreRulesByPrefixSuffixAndFolder) {
  // Suffixes match whatever the case of the name, as "draft.TMP" shows. The parent counts too: a
  // plain "deep.txt" is ignored because a folder in the middle of its path, "~$lock", matches a
  // prefix rule. "iconic.png" guards against taking the icon rule as a mere prefix.
  struct Case {
    const char *parent;
    const char *name;
    bool ignored;
  };
  const Case cases[] = {
      {"", "report.docx", false},       {"", ".hidden", true},          {"", "~$report.docx", true},
      {"", "Thumbs.db", true},          {"", "draft.TMP", true},        {"", "notes.txt~", true},
      {"", "archive.part", true},       {"", "a|b.swp", true},          {"", "icon\r", true},
      {"", "iconic.png", false},        {".git/objects/aa", "x", true}, {"docs/~$lock/in", "deep.txt", true},
      {"docs/sub", "plain.txt", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(client->is_ignored(c.parent, c.name), c.ignored) << c.parent << "/" << c.name;

  // The options are read at each call.
  Options::set("ignored_suffixes", OptionValue::sequence({".foo"}), Setter::MANUAL);
  EXPECT_TRUE(client->is_ignored("", "a.FOO"));
  // Setting the option replaces the list and does not add to it, so ".tmp" is no longer a rule.
  EXPECT_FALSE(client->is_ignored("", "draft.tmp"));
}

TEST_F(LocalClientTest, ChildrenAreSortedAndLeaveOutIgnoredAndTemporaryItems) {
  ASSERT_TRUE(QDir().mkpath(at("b_folder")));
  write_file(at("c.txt"), "12345");
  write_file(at("a.txt"));
  write_file(at(".secret"));
  write_file(at("x.tmp"));
  ASSERT_TRUE(QDir().mkpath(at(".git/objects")));
  write_file(at(".git/objects/inside"));
  client->set_remote_id("c.txt", "id-c");

  const auto children = client->get_children_info("");
  std::vector<QString> names;
  for (const auto &child : children)
    names.push_back(child.name);
  // Files and folders are sorted together by name; folders do not come first.
  EXPECT_EQ(names, (std::vector<QString>{"a.txt", "b_folder", "c.txt"}));
  EXPECT_TRUE(children[1].folderish);
  // A folder always reports size 0 in the listing, whatever it takes on disk.
  EXPECT_EQ(children[1].size, 0);
  EXPECT_EQ(children[2].size, 5);
  EXPECT_EQ(children[2].remote_ref, "id-c");
  EXPECT_EQ(children[2].path, "c.txt");
  EXPECT_EQ(children[2].filepath, at("c.txt"));
  // The ignored folder is not only left out of its parent's list: asked for directly, it shows no
  // children either. A missing folder gives an empty list, not an error.
  EXPECT_TRUE(client->get_children_info(".git").empty());
  EXPECT_TRUE(client->get_children_info("missing").empty());

  // A local root that holds the application's temporary folder does not list it.
  auto home_client = get_local_client(home);
  // The home folder now holds "tmp" and this file, and only the file may be listed.
  write_file(home + "/kept.txt");
  std::vector<QString> home_names;
  for (const auto &child : home_client->get_children_info(""))
    home_names.push_back(child.name);
  EXPECT_EQ(home_names, (std::vector<QString>{"kept.txt"}));
  // The match is made on whole folder names: anything below "tmp" is temporary, while "tmpfolder"
  // merely starts with the same letters.
  EXPECT_TRUE(LocalClientMixin::is_temp_file(home + "/tmp/x/y"));
  EXPECT_FALSE(LocalClientMixin::is_temp_file(home + "/tmpfolder/y"));
}

// The listing a scan goes through leaves out exactly what the ignore rules name, whether a name
// takes the quick path for plain names or the full one, and describes each entry as the full
// info would.
TEST_F(LocalClientTest, FolderListingAgreesWithTheIgnoreRulesAndTheInfos) {
  // Many names come with a near twin, such as "a|b.swp" and "a|b.txt", so that both a kept and a
  // dropped entry are seen for accents, "|" and ":".
  const QStringList names = {"report.docx", ".hidden",    "~$report.docx", "Thumbs.db",    "THUMBS.DB",
                             "draft.TMP",   "notes.txt~", "archive.part",  "ARCHIVE.Part", "a|b.swp",
                             "a|b.txt",     "iconic.png", "Desktop.INI",   "résumé.tmp",   "résumé.txt",
                             "x.foo",       "x.BAR",      "colon:.lock",   "colon:.txt"};
  // Fixes the suffix list for this test; the prefix rules keep their defaults and still catch
  // ".hidden" and "~$report.docx".
  Options::set("ignored_suffixes",
               OptionValue::sequence({".tmp", "~", ".part", ".swp", ".lock", ".foo", ".BAR"}),
               Setter::MANUAL);
  for (const QString &name : names)
    write_file(at(name));
  ASSERT_TRUE(QDir().mkpath(at("sub")));
  // A name not in composed form is listed as it is and flagged for renaming.
  write_file(at("cafe\u0301.txt"));

  // The caller opens the folder and closes it again; list_folder only reads through the
  // descriptor. The entries stay usable afterwards, as entry_info is called on them once it is
  // closed.
  const int fd = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::vector<FolderEntry> entries = client->list_folder(fd, "");
  ::close(fd);
  QStringList listed;
  for (const FolderEntry &entry : entries)
    listed << entry.name;
  // Compares both ways: a name missing from the list must be ignored, and a listed one must not
  // be.
  for (const QString &name : names)
    EXPECT_EQ(!listed.contains(name), client->is_ignored("", name)) << name.toStdString();
  EXPECT_TRUE(listed.contains("sub"));
  EXPECT_TRUE(listed.contains("x.BAR"))
      << "rules are compared with lowered names: one in capitals matches nothing";

  for (const FolderEntry &entry : entries) {
    // Left out of the comparison because taking its info renames it on disk; that is checked after
    // the loop.
    if (entry.name == "cafe\u0301.txt") {
      EXPECT_FALSE(entry.normal);
      continue;
    }
    EXPECT_TRUE(entry.normal) << entry.name.toStdString();
    // Builds the info from what the listing already read; get_info looks the item up again by
    // path, and the two must agree.
    const FileInfo info = client->entry_info("", entry);
    const FileInfo full = client->get_info(entry.name);
    EXPECT_EQ(info.path, full.path);
    EXPECT_EQ(info.folderish, full.folderish);
    EXPECT_EQ(info.size, full.size);
    EXPECT_EQ(info.last_modification_time, full.last_modification_time);
    EXPECT_EQ(entry.os_name.isEmpty(), !entry.folderish) << "folders carry their name on disk";
  }
  // Taking the info of an entry puts its name in composed form on disk.
  const auto decomposed =
      std::find_if(entries.begin(), entries.end(), [](const FolderEntry &entry) { return !entry.normal; });
  ASSERT_NE(decomposed, entries.end());
  // On disk the name was "e" followed by the combining accent U+0301; the info gives the single
  // character U+00E9, and the file is then found under that name.
  EXPECT_EQ(client->entry_info("", *decomposed).name, "caf\u00e9.txt");
  EXPECT_TRUE(QFileInfo::exists(at("caf\u00e9.txt")));
}

TEST_F(LocalClientTest, InfoNamesAndPaths) {
  ASSERT_TRUE(QDir().mkpath(at("a/b")));
  write_file(at("a/b/file.txt"), "hello");
  const auto info = client->get_info("a/b/file.txt");
  EXPECT_EQ(info.path, "a/b/file.txt");
  EXPECT_EQ(info.name, "file.txt");
  EXPECT_FALSE(info.folderish);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.last_modification_time.timeSpec(), Qt::UTC);
  // MD5 is the algorithm used when none is named.
  EXPECT_EQ(info.get_digest(), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(info.get_digest("sha256"), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // A leading "/" is dropped, so both spellings give the same path, and an empty path stands for
  // the root itself.
  EXPECT_EQ(client->get_info("/a/b/file.txt").path, "a/b/file.txt");
  EXPECT_EQ(client->get_info("").path, "");

  // Written out instead of using EXPECT_THROW because the text of the error is checked as well.
  try {
    client->get_info("a/none");
    FAIL() << "no error";
  } catch (const NotFound &error) {
    EXPECT_EQ(error.message(),
              QString("Could not find doc into %1: ref=a/none, os_path=%2").arg(base, at("a/none")));
  }
  EXPECT_FALSE(client->try_get_info("a/none").has_value());
  EXPECT_TRUE(client->exists("a/b"));
  EXPECT_FALSE(client->exists("a/none"));

  EXPECT_EQ(client->get_path(at("a/b/file.txt")), "a/b/file.txt");
  EXPECT_EQ(client->get_path(base), "");
  // A path outside the root gives an empty result, the same as the root itself does just above.
  EXPECT_EQ(client->get_path(tmp.path() + "/elsewhere"), "");
  // What counts is where the path ends up, not whether it contains "..": "a/b/../../../x" goes
  // down two levels and up three, so it leaves the root, while "a/./b/../b" below stays inside and
  // is only simplified.
  for (const char *bad : {"../outside", "a/../../outside", "a/b/../../../x"})
    EXPECT_THROW(client->abspath(bad), ValueError) << bad;
  EXPECT_EQ(client->abspath("a/./b/../b"), at("a/b"));

  // A name in another Unicode form is renamed to NFC when seen.
  const QString decomposed = QString::fromUtf8("e\xcc\x81t\xc3\xa9.txt"); // "é" as e + accent, then "é"
  const QString composed = decomposed.normalized(QString::NormalizationForm_C);
  write_file(at(decomposed));
  const auto normal = client->get_info(decomposed);
  EXPECT_EQ(normal.name, composed);
  EXPECT_TRUE(QFileInfo::exists(at(composed)));
  // The old name is gone: the file was renamed, not copied.
  EXPECT_FALSE(QFileInfo::exists(at(decomposed)));
}

// Equal digests settle the question. When they differ, the file on disk is hashed with the
// algorithm of the second digest and compared with it, so a stale first digest does not make an
// unchanged file look different.
TEST_F(LocalClientTest, DigestComparison) {
  write_file(at("f.bin"), "hello");
  const QString md5 = "5d41402abc4b2a76b9719d911017c592";
  const QString sha256 = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  EXPECT_TRUE(client->is_equal_digests(md5, md5, "f.bin"));
  EXPECT_TRUE(client->is_equal_digests("stale", sha256, "f.bin"));
  EXPECT_FALSE(client->is_equal_digests("stale", "", "f.bin"));
  // A missing file cannot be hashed and counts as different; it raises no error.
  EXPECT_FALSE(client->is_equal_digests("stale", sha256, "missing.bin"));
  // 64 characters have the shape of a SHA-256 digest, so this one is computed and compared, and
  // only then found different.
  EXPECT_FALSE(client->is_equal_digests("stale", QString(64, 'a'), "f.bin"));
  EXPECT_TRUE(client->is_equal_digests("stale", md5, "f.bin", "md5"));
  // Without a named algorithm it has to be recognised from the digest itself; text that fits none
  // raises an error instead of answering false.
  EXPECT_THROW(client->is_equal_digests("stale", "not-a-digest", "f.bin"), UnknownDigest);

  // The callback sees every block and can abort.
  int calls = 0;
  auto counted = get_local_client(base, [&](const QString &) { ++calls; });
  EXPECT_EQ(counted->get_info("f.bin").get_digest(), md5);
  EXPECT_GE(calls, 1);
  // An exception from the callback has to come out of get_digest unchanged, which is how a long
  // hash is stopped; it must not be turned into a failed hash.
  auto aborting = get_local_client(base, [](const QString &) { throw ThreadInterrupt(); });
  EXPECT_THROW(aborting->get_info("f.bin").get_digest(), ThreadInterrupt);
}

// Case sensitivity forced off, so that the case-insensitive route is exercised on this system.
class CaseInsensitiveClient : public LocalClientLinux {
public:
  using LocalClientLinux::LocalClientLinux;
  bool is_case_sensitive() override { return false; }
};

TEST_F(LocalClientTest, CaseOnlyRenames) {
  EXPECT_TRUE(client->is_case_sensitive()); // this file system
  write_file(at("file.txt"), "one");
  client->set_remote_id("file.txt", "id-1");
  // The new name differs only in case, so it must not be taken for a conflict with the file
  // itself. The id is still there afterwards because the attribute belongs to the file, not to its
  // name.
  const auto renamed = client->rename("file.txt", "FILE.txt");
  EXPECT_EQ(renamed.name, "FILE.txt");
  EXPECT_EQ(renamed.remote_ref, "id-1");
  EXPECT_EQ(QDir(base).entryList(QDir::Files), QStringList{"FILE.txt"});

  // Built directly instead of through get_local_client, since only this class gives the forced
  // answer. The last check looks into the download folder given here, where a rename in several
  // steps must leave nothing behind.
  CaseInsensitiveClient insensitive(base, {}, home + "/tmp/download");
  ASSERT_TRUE(QDir().mkpath(at("Folder")));
  write_file(at("Folder/inside.txt"), "two");
  const auto folder = insensitive.rename("Folder", "FOLDER");
  EXPECT_EQ(folder.name, "FOLDER");
  EXPECT_TRUE(folder.folderish);
  // The folder's content has to come along with the new name.
  EXPECT_EQ(read_file(at("FOLDER/inside.txt")), "two");
  EXPECT_FALSE(QFileInfo::exists(at("Folder")));
  EXPECT_TRUE(QDir(home + "/tmp/download").isEmpty()); // nothing left in the download folder
}

TEST_F(LocalClientTest, NameConflictsAndBadNamesNeverTouchExistingItems) {
  write_file(at("a.txt"), "A");
  write_file(at("b.txt"), "B");
  ASSERT_TRUE(QDir().mkpath(at("dir")));
  write_file(at("dir/a.txt"), "other A");

  // The text names the attempt that failed, as all of them share one loop.
  struct Attempt {
    const char *what;
    std::function<void()> run;
  };
  // Each attempt aims at a name that is already taken, by a file or by a folder. The client must
  // refuse it, and neither overwrite the item nor pick another name.
  const Attempt conflicts[] = {
      {"rename onto a file", [&] { client->rename("a.txt", "b.txt"); }},
      {"rename onto a folder", [&] { client->rename("a.txt", "dir"); }},
      {"move onto a file", [&] { client->move("a.txt", "dir"); }},
      {"move with a new name onto a file", [&] { client->move("b.txt", "dir", "a.txt"); }},
      {"new folder on a file", [&] { client->make_folder("", "a.txt"); }},
      {"new file on a file", [&] { client->get_new_file("dir", "a.txt"); }},
  };
  for (const auto &attempt : conflicts) {
    try {
      attempt.run();
      // Records the failure but goes on, so the remaining attempts are still tried.
      ADD_FAILURE() << attempt.what << ": no error";
    } catch (const DuplicationDisabledError &error) {
      EXPECT_EQ(error.message(), "De-duplication is disabled") << attempt.what;
    }
  }
  // The three files have different contents, so an overwrite by any attempt would show here.
  EXPECT_EQ(read_file(at("a.txt")), "A");
  EXPECT_EQ(read_file(at("b.txt")), "B");
  EXPECT_EQ(read_file(at("dir/a.txt")), "other A");

  // An empty name, the two dot names, and a name with a zero character, at which the system calls
  // would cut it short.
  for (const QString &bad : {QString(""), QString("."), QString(".."), QString("a") + QChar(0) + "b"}) {
    EXPECT_THROW(client->rename("a.txt", bad), ValueError);
    EXPECT_THROW(client->make_folder("", bad), ValueError);
    EXPECT_THROW(client->get_new_file("", bad), ValueError);
    if (!bad.isEmpty()) { // an empty name keeps the current one
      EXPECT_THROW(client->move("a.txt", "dir", bad), ValueError);
    }
  }
  // A "/" in a server name is made safe, never a path.
  const QString made = client->make_folder("dir", "x/../../y");
  // The three slashes become dashes, so the dots are now only part of one folder name.
  EXPECT_EQ(made, "dir/x-..-..-y");
  EXPECT_TRUE(QFileInfo(at(made)).isDir());
  // "|" is replaced as well. The result starts with two dots but is not "..", so it is an ordinary
  // name and allowed.
  EXPECT_EQ(client->rename("a.txt", "..|a").name, "..-a");
  // The parent path is checked too, not just the new name, and the root itself cannot be moved.
  EXPECT_THROW(client->make_folder("../..", "escape"), ValueError);
  EXPECT_THROW(client->move("", "dir"), ValueError);
}

// Moving, renaming or creating an entry writes to the folders that hold it. The client has to open
// those folders for the change and lock them again, so each step below is followed by a check of
// the modes.
TEST_F(LocalClientTest, MovesRestoreReadOnlyFolders) {
  ASSERT_TRUE(QDir().mkpath(at("from")));
  ASSERT_TRUE(QDir().mkpath(at("to")));
  write_file(at("from/doc.txt"), "doc");
  client->set_remote_id("from/doc.txt", "id-doc");
  client->set_readonly("from");
  client->set_readonly("to");

  const auto moved = client->move("from/doc.txt", "to");
  EXPECT_EQ(moved.path, "to/doc.txt");
  EXPECT_EQ(moved.remote_ref, "id-doc");
  EXPECT_EQ(read_file(at("to/doc.txt")), "doc");
  // Both ends of the move were opened: the source to lose the entry, the target to gain it.
  EXPECT_EQ(mode_of(at("from")), 0550u);
  EXPECT_EQ(mode_of(at("to")), 0550u);

  const auto renamed = client->rename("to/doc.txt", "doc2.txt");
  EXPECT_EQ(renamed.path, "to/doc2.txt");
  EXPECT_EQ(mode_of(at("to")), 0550u);

  // The path returned is relative to the root.
  const QString folder = client->make_folder("to", "sub");
  EXPECT_EQ(folder, "to/sub");
  EXPECT_EQ(mode_of(at("to")), 0550u);
}

TEST_F(LocalClientTest, TrashAndFinalDeletion) {
  const QString data_home = tmp.path() + "/xdg";
  ASSERT_TRUE(QDir().mkpath(data_home));
  // qgetenv gives a null array for a variable that is not set and an empty one for a variable set
  // to nothing. The end of the test uses this to either unset it or restore its value.
  const QByteArray saved = qgetenv("XDG_DATA_HOME");
  // The trash lies below this folder, so the test does not put files into the user's own trash.
  qputenv("XDG_DATA_HOME", QFile::encodeName(data_home));

  write_file(at("trashed.txt"), "bye");
  // The root is locked, so deleting the file means opening the root and closing it again, as the
  // mode check below confirms.
  client->set_readonly("");
  client->delete_item("trashed.txt");
  EXPECT_FALSE(QFileInfo::exists(at("trashed.txt")));
  EXPECT_EQ(read_file(data_home + "/Trash/files/trashed.txt"), "bye");
  EXPECT_EQ(mode_of(base), 0550u);
  // Unlocked for the rest of the test, which creates a tree in the root.
  client->unset_readonly("");
  client->delete_item("never-there.txt");

  // Final deletion of a tree with read-only parts and a link to something outside.
  const QString outside = tmp.path() + "/outside";
  ASSERT_TRUE(QDir().mkpath(outside));
  write_file(outside + "/keep.txt", "keep");
  ASSERT_TRUE(QDir().mkpath(at("tree/ro/deeper")));
  write_file(at("tree/ro/deeper/f.txt"));
  ASSERT_TRUE(QFile::link(outside, at("tree/link")));
  ASSERT_TRUE(QFile::link(outside + "/keep.txt", at("tree/ro/filelink")));
  // Every level of the branch is read-only, so the deletion has to open each folder before it can
  // remove what is inside.
  client->set_readonly("tree/ro/deeper/f.txt");
  client->set_readonly("tree/ro/deeper");
  client->set_readonly("tree/ro");
  client->delete_final("tree");
  EXPECT_FALSE(QFileInfo::exists(at("tree")));
  // Both links went with the tree, but neither what the folder link points to nor the linked file
  // was touched.
  EXPECT_EQ(read_file(outside + "/keep.txt"), "keep");
  EXPECT_TRUE(QFileInfo(outside).isDir());
  client->delete_final("tree"); // already gone

  write_file(at("plain.txt"));
  client->delete_final("plain.txt");
  EXPECT_FALSE(QFileInfo::exists(at("plain.txt")));
  if (saved.isNull())
    qunsetenv("XDG_DATA_HOME");
  else
    qputenv("XDG_DATA_HOME", saved);
}

TEST_F(LocalClientTest, RenamingMovingAndDeletingALinkLeaveItsTargetAlone) {
  const QString data_home = tmp.path() + "/xdg";
  ASSERT_TRUE(QDir().mkpath(data_home));
  const QByteArray saved = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", QFile::encodeName(data_home));

  // Read-only items outside the folder, reached through links inside it.
  const QString outside = tmp.path() + "/outside";
  ASSERT_TRUE(QDir().mkpath(outside + "/folder"));
  write_file(outside + "/keep.txt", "keep");
  // 0444 and 0555 differ from the 0440 and 0550 the client itself sets, so a mode changed and then
  // "restored" through the link would be noticed.
  ASSERT_EQ(::chmod(QFile::encodeName(outside + "/keep.txt").constData(), 0444), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(outside + "/folder").constData(), 0555), 0);
  ASSERT_TRUE(QFile::link(outside + "/keep.txt", at("file-link")));
  ASSERT_TRUE(QFile::link(outside + "/folder", at("folder-link")));
  ASSERT_TRUE(QDir().mkpath(at("dir")));

  // Changing permissions by path follows links, so unlocking a link before renaming it would
  // really unlock its target. The modes outside are compared after the renames and moves, and
  // again after the deletions.
  client->rename("file-link", "file-link2");
  client->rename("folder-link", "folder-link2");
  client->move("file-link2", "dir");
  client->move("folder-link2", "dir");
  EXPECT_EQ(mode_of(outside + "/keep.txt"), 0444u);
  EXPECT_EQ(mode_of(outside + "/folder"), 0555u);

  // Sends the link itself to the trash folder set up above.
  client->delete_item("dir/file-link2");
  client->delete_item("dir/folder-link2");
  // Asks about the link itself; a plain existence check would follow it to the target.
  EXPECT_FALSE(QFileInfo(at("dir/file-link2")).isSymLink());
  EXPECT_FALSE(QFileInfo(at("dir/folder-link2")).isSymLink());
  EXPECT_EQ(mode_of(outside + "/keep.txt"), 0444u);
  EXPECT_EQ(mode_of(outside + "/folder"), 0555u);
  EXPECT_EQ(read_file(outside + "/keep.txt"), "keep");
  ::chmod(QFile::encodeName(outside + "/folder").constData(), 0700);
  if (saved.isNull())
    qunsetenv("XDG_DATA_HOME");
  else
    qputenv("XDG_DATA_HOME", saved);
}

TEST_F(LocalClientTest, CleaningTheRootDoesNotFollowLinks) {
  const QString outside = tmp.path() + "/outside";
  ASSERT_TRUE(QDir().mkpath(outside));
  write_file(outside + "/target.txt");
  // Items outside the root are tagged through the static form, by absolute path. These ids must
  // survive the cleaning.
  LocalClient::set_path_remote_id(outside + "/target.txt", "outside-id");
  LocalClient::set_path_remote_id(outside, "outside-folder-id");
  ASSERT_TRUE(QDir().mkpath(at("a/b")));
  write_file(at("a/b/c.txt"));
  // A link to a folder and, one level deeper, a link to a file, so both kinds are met on the way
  // down.
  ASSERT_TRUE(QFile::link(outside, at("a/linked")));
  ASSERT_TRUE(QFile::link(outside + "/target.txt", at("a/b/file-link")));
  // The root folder carries two attributes, its root id and its remote id, and the cleaning has to
  // remove both.
  client->set_root_id("server|user|device|engine");
  client->set_remote_id("", "root-id");
  client->set_remote_id("a", "id-a");
  client->set_remote_id("a/b", "id-b");
  client->set_remote_id("a/b/c.txt", "id-c");
  // A read-only file in the tree: its id has to go although its mode must come out unchanged.
  client->set_readonly("a/b/c.txt");

  client->clean_xattr_root();
  for (const char *ref : {"", "a", "a/b", "a/b/c.txt"})
    EXPECT_EQ(client->get_remote_id(ref), "") << ref;
  EXPECT_EQ(client->get_root_id(), "");
  EXPECT_EQ(mode_of(at("a/b/c.txt")), 0440u); // deeper items keep their state
  EXPECT_EQ(LocalClient::get_path_remote_id(outside + "/target.txt"), "outside-id");
  EXPECT_EQ(LocalClient::get_path_remote_id(outside), "outside-folder-id");
}

// A folder of the root replaced by a link to somewhere else: nothing is read, made, tagged or
// deleted through it, and a named pipe is neither described nor opened.
TEST_F(LocalClientTest, NothingGoesThroughALinkNorWaitsOnAPipe) {
  const QString outside = tmp.path() + "/outside";
  ASSERT_TRUE(QDir().mkpath(outside + "/sub"));
  write_file(outside + "/inner.txt", "inner");
  ASSERT_TRUE(QFile::link(outside, at("linked")));
  // Opening a named pipe to read normally waits until someone opens it to write, so one careless
  // open here would hang the test.
  ASSERT_EQ(::mkfifo(QFile::encodeName(at("pipe")).constData(), 0600), 0);

  // The link, an item reached through it and the pipe all give no info, as if they were not there.
  EXPECT_FALSE(client->try_get_info("linked"));
  EXPECT_FALSE(client->try_get_info("linked/inner.txt"));
  EXPECT_FALSE(client->try_get_info("pipe"));
  // Each way of changing something is tried once through the link, mostly on an item behind it.
  // All must raise OSError, and what lies outside is examined afterwards as a whole.
  const struct {
    const char *change;
    std::function<void()> run;
  } changes[] = {
      {"tag", [&] { client->set_remote_id("linked/inner.txt", "id"); }},
      {"tag the link", [&] { client->set_remote_id("linked", "id"); }},
      {"make a folder", [&] { client->make_folder("linked", "new"); }},
      {"make a file", [&] { client->get_new_file("linked", "new.txt"); }},
      {"rename", [&] { client->rename("linked/inner.txt", "renamed.txt"); }},
      {"move out", [&] { client->move("linked/inner.txt", ""); }},
      {"move in", [&] { client->move("pipe", "linked"); }},
      {"trash", [&] { client->delete_item("linked/inner.txt"); }},
      {"delete", [&] { client->delete_final("linked/sub"); }},
      {"date", [&] { client->change_file_date(at("linked/inner.txt"), "2020-01-01 10:00:00"); }},
  };
  for (const auto &c : changes)
    EXPECT_THROW(c.run(), OSError) << c.change;
  EXPECT_EQ(read_file(outside + "/inner.txt"), "inner");
  EXPECT_TRUE(QFileInfo::exists(outside + "/sub"));
  // The exact listing shows that nothing was created, renamed, moved in or removed; the check
  // after it shows that no id was set either.
  EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            (QStringList{"inner.txt", "sub"}));
  EXPECT_EQ(LocalClient::get_path_remote_id(outside + "/inner.txt"), "");
  // Opened without waiting for a writer that never comes.
  EXPECT_EQ(utils::compute_digest(at("pipe"), "md5"), UNACCESSIBLE_HASH);
}

TEST_F(LocalClientTest, FileDates) {
  write_file(at("dated.txt"));
  client->change_file_date(at("dated.txt"), "2020-02-03 04:05:06");
  // The date text is in local time, while infos give UTC, so the expected value is converted
  // before comparing.
  const QDateTime expected = QDateTime::fromString("2020-02-03 04:05:06", "yyyy-MM-dd HH:mm:ss");
  EXPECT_EQ(client->get_info("dated.txt").last_modification_time, expected.toUTC());
  // The format is strict. These fail for a day that does not exist, a "T" as separator, added
  // milliseconds, a one-digit hour, hour 24 or a letter among the digits.
  for (const char *wrong :
       {"yesterday", "2020-02-30 04:05:06", "2020-02-03T04:05:06", "2020-02-03 04:05:06.123",
        "2020-02-03 4:05:06", "2020-02-03 24:05:06", "2020-02-03 04:05:0x"})
    EXPECT_THROW(client->change_file_date(at("dated.txt"), wrong), ValueError) << wrong;
  // The refused texts left the file's date as the valid call had set it.
  EXPECT_EQ(client->get_info("dated.txt").last_modification_time, expected.toUTC());
}

} // namespace

namespace {

// The desktop's "gio" tool stood in by a script on PATH that records its arguments, one per line,
// and answers "info" with what it was last given by "set".
class FolderIconTest : public ::testing::Test {
protected:
  QTemporaryDir tmp;
  // Saved when the fixture is built, before SetUp changes either variable.
  QByteArray saved_path = qgetenv("PATH");
  QByteArray saved_home = qgetenv("HOME");
  QString calls;

  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    ASSERT_TRUE(QDir().mkpath(tmp.path() + "/bin"));
    ASSERT_TRUE(QDir().mkpath(tmp.path() + "/home"));
    ASSERT_TRUE(QDir().mkpath(tmp.path() + "/root"));
    calls = tmp.path() + "/calls";
    const QString script = tmp.path() + "/bin/gio";
    // The script ends each call with a "--" line, which separates the calls in the record. A "set"
    // leaves a marker file next to it, and only when that exists does "info" report the emblem.
    write_file(script, "#!/bin/sh\n"
                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$GIO_CALLS\"\n"
                       "printf -- '--\\n' >> \"$GIO_CALLS\"\n"
                       "if [ \"$1\" = info ] && [ -f \"$GIO_CALLS.set\" ]; then\n"
                       "  echo 'attributes:'; echo '  metadata::emblems: [emblem-orvane]'; fi\n"
                       "if [ \"$1\" = set ]; then touch \"$GIO_CALLS.set\"; fi\n");
    // Without the execute permission the script could not be started as a program.
    ASSERT_TRUE(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Placed first so that this script is found before any real gio; the rest of PATH stays
    // because the script itself calls touch.
    qputenv("PATH", QFile::encodeName(tmp.path() + "/bin") + ":" + saved_path);
    // The icon is copied below the home folder, which must not be the user's own.
    qputenv("HOME", QFile::encodeName(tmp.path() + "/home"));
    qputenv("GIO_CALLS", QFile::encodeName(calls));
  }
  void TearDown() override {
    qputenv("PATH", saved_path);
    qputenv("HOME", saved_home);
    qunsetenv("GIO_CALLS");
  }
};

TEST_F(FolderIconTest, LinuxEmblemThroughGio) {
  const QString root = tmp.path() + "/root";
  LocalClientLinux client(root);
  const QString icon = tmp.path() + "/emblem.svg";
  write_file(icon, "<svg/>");
  EXPECT_FALSE(client.has_folder_icon("")); // no emblem file yet: gio is not even asked
  EXPECT_FALSE(QFileInfo::exists(calls));

  // Copies the icon under the emblem's name into the user's icon folder, then has gio attach that
  // emblem to the folder.
  client.set_folder_icon("", icon);
  EXPECT_EQ(read_file(tmp.path() + "/home/.local/share/icons/emblem-orvane.svg"), "<svg/>");
  EXPECT_TRUE(client.has_folder_icon(""));
  // The tool is given the resolved path, which may differ from the temporary path as returned.
  const QString canonical_root = QFileInfo(root).canonicalFilePath();
  // Exactly two calls: the "set" from set_folder_icon and the "info" from has_folder_icon. The
  // earlier question, asked before any emblem file existed, left no trace.
  EXPECT_EQ(QString::fromUtf8(read_file(calls)),
            QString("set\n-t\nstringv\n%1\nmetadata::emblems\nemblem-orvane\n--\n"
                    "info\n-a\nmetadata\n%1\n--\n")
                .arg(canonical_root));

  // A missing icon stops before the tool; a failing tool is only logged.
  QFile::remove(tmp.path() + "/home/.local/share/icons/emblem-orvane.svg");
  EXPECT_NO_THROW(client.set_folder_icon("", tmp.path() + "/missing.svg"));
  // The script would still report the emblem, as its marker file is there; the answer is false
  // because the copied icon is gone.
  EXPECT_FALSE(client.has_folder_icon(""));
  // No gio can be found from here on, so neither setting nor asking can start the tool; the first
  // must not throw and the second must answer false.
  qputenv("PATH", "/nonexistent");
  write_file(icon, "<svg/>");
  EXPECT_NO_THROW(client.set_folder_icon("", icon));
  EXPECT_FALSE(client.has_folder_icon(""));
}

} // namespace
