/*
 * Covers configuration files at three levels: the parsed document, the typed option values read
 * from it, and saving options back to disk. Reading takes env from [DEFAULT], goes to the section
 * it names and converts that section's values; a file that cannot be used gives no value, but an
 * env naming a missing section throws. Saving reads the existing file first, sets the given keys
 * in the env section and writes the document back, so other keys and sections survive and an
 * unreadable or malformed file raises an error instead of being overwritten. Files are written
 * only inside temporary folders.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

#include "ovtessal/core/config_ini.h"
#include "qt_printers.h"

using namespace ovtessal;
using namespace ovtessal::utils;

namespace {

// Hands the path back so that a call can be nested in the function under test. Opening with
// WriteOnly empties an existing file, and the QFile closes on return, so the content is complete
// before anyone reads it.
QString write_file(const QString &path, const QByteArray &content) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(content);
  return path;
}

// Opened without the Text flag, so line endings and trailing newlines are compared exactly as they
// are on disk.
QByteArray read_file(const QString &path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return file.readAll();
}

} // namespace

TEST(IniDocument, DefaultsContinuationsCommentsAndCase) {
  const auto doc = IniDocument::parse(QStringLiteral("# leading comment\n"
                                                     "[DEFAULT]\n"
                                                     "env = dev\n"
                                                     "Shared-Key = from default\n"
                                                     "overridden = default\n"
                                                     "\n"
                                                     "[dev]\n"
                                                     "; a comment\n"
                                                     "Update-Check-Delay = 0\n"
                                                     "overridden: section\n"
                                                     "ignored_suffixes =\n"
                                                     "    .foo\n"
                                                     "\n"
                                                     "    .bar\n"
                                                     "\n"
                                                     "empty =\n"
                                                     "with = equals = inside\n"
                                                     "[Other]\n"
                                                     "key = other\n"));
  // [DEFAULT] is not listed as a section; it is asked for separately and only supplies fallback
  // values.
  EXPECT_EQ(doc.sections(), QStringList({"dev", "Other"}));
  EXPECT_TRUE(doc.has_default_section());
  // Keys are matched without regard to case, unlike section names.
  EXPECT_EQ(doc.value("dev", "UPDATE-CHECK-DELAY"), QString("0"));
  EXPECT_EQ(doc.value("dev", "shared-key"), QString("from default"));
  EXPECT_EQ(doc.value("Other", "shared-key"), QString("from default"));
  EXPECT_EQ(doc.value("dev", "overridden"), QString("section"));
  EXPECT_EQ(doc.value("Other", "overridden"), QString("default"));
  // A blank line inside a value is kept, trailing blank lines are not.
  EXPECT_EQ(doc.value("dev", "ignored_suffixes"), QString("\n.foo\n\n.bar"));
  EXPECT_EQ(doc.value("dev", "empty"), QString(""));
  // Only the first delimiter splits the line; later equals signs belong to the value.
  EXPECT_EQ(doc.value("dev", "with"), QString("equals = inside"));
  EXPECT_FALSE(doc.value("dev", "missing").has_value());
  EXPECT_FALSE(doc.has_section("other")); // section names keep their case

  const IniItems items = doc.items("dev");
  QStringList keys;
  for (const auto &item : items)
    keys.append(item.first);
  // Keys from [DEFAULT] come first, then those only the section has. "overridden" keeps its place
  // among the defaults although its value is the section's, and names come out in lower case.
  EXPECT_EQ(keys, QStringList({"env", "shared-key", "overridden", "update-check-delay", "ignored_suffixes",
                               "empty", "with"}));
  // Asking for the items of an unknown section throws, whereas a missing key in value() merely
  // gives nothing.
  EXPECT_THROW(doc.items("nope"), ValueError);
}

TEST(IniDocument, MalformedTextsAreRefusedWithTheLine) {
  const struct {
    const char *text;
    const char *message;
  } cases[] = {
      {"key = value\n", "Line 1: a section header is expected"},
      {"[a]\nno delimiter here\n", "Line 2: 'no delimiter here' is not a 'key = value' line"},
      {"[a]\n= value\n", "Line 2: a key is missing"},
      {"[a]\nk = 1\n[a]\n", "Line 3: section [a] already exists"},
      {"[DEFAULT]\n[DEFAULT]\n", "Line 2: section [DEFAULT] already exists"},
      {"[a]\nk = 1\nK = 2\n", "Line 3: key 'k' already exists in section [a]"},
      {"[a\nk = 1\n", "Line 1: malformed section header"},
      {"[ ]\n", "Line 1: empty section name"},
  };
  for (const auto &c : cases) {
    try {
      IniDocument::parse(QString::fromUtf8(c.text));
      // A text that parses without an error is recorded as a failure, and the loop still goes on
      // to the remaining cases.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const IniParseError &error) {
      EXPECT_TRUE(error.message().startsWith(QString::fromUtf8(c.message))) << error.what();
    }
  }
}

TEST(IniDocument, WritesWhatItReadsBack) {
  IniDocument doc;
  // set() creates a section that is not there yet, so the document can be built from nothing.
  doc.set("DEFAULT", "env", "features");
  doc.set("features", "Feature_S3", "True");
  doc.set("features", "ignored_suffixes", ".a\n.b");
  doc.set("features", "empty", "");
  doc.set("features", "feature_s3", "False"); // same key, any case
  // A newline inside a value is written with a tab after it, which makes the next line a
  // continuation when read again. Replacing feature_s3 kept its first place, and a blank line
  // follows each section.
  EXPECT_EQ(doc.to_string(),
            QString("[DEFAULT]\nenv = features\n\n"
                    "[features]\nfeature_s3 = False\nignored_suffixes = .a\n\t.b\nempty = \n\n"));
  const auto again = IniDocument::parse(doc.to_string());
  EXPECT_EQ(again.items("features"), doc.items("features"));

  // These names hold characters with a meaning in the syntax: = splits key from value, # starts a
  // comment and ] ends a header. Written out, they would not be read back as the same names.
  EXPECT_THROW(doc.set("features", "a=b", "x"), ValueError);
  EXPECT_THROW(doc.set("features", "#a", "x"), ValueError);
  EXPECT_THROW(doc.set("bad]name", "a", "x"), ValueError);
}

TEST(ConfigFile, ReadsTheEnvSectionAsOptionValues) {
  QTemporaryDir dir;
  // The text starts with a UTF-8 byte order mark and uses CRLF line ends; neither may end up in a
  // name or value. The bracket right after \xBF also ends the escape, which would otherwise take
  // in any hex digits that followed.
  const QString path = write_file(dir.filePath("config.ini"), "\xEF\xBB\xBF[DEFAULT]\r\n"
                                                              "env = dev\r\n"
                                                              "log-level-file = ERROR\r\n"
                                                              "[dev]\r\n"
                                                              "Update-Check-Delay = 0\r\n"
                                                              "feature.auto-update = oui\r\n"
                                                              "tmp_file_limit = 1.5\r\n"
                                                              "client_version = 1.2.3\r\n"
                                                              "proxy_server =\r\n"
                                                              "ignored_suffixes =\r\n"
                                                              "  .tmp .zz\r\n"
                                                              "  .aa\r\n");
  const auto values = read_config_file(path);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->file, QFileInfo(path).absoluteFilePath());
  EXPECT_EQ(values->section, QString("dev"));
  // Names are lower-cased, with dashes and dots turned into underscores. log-level-file is
  // inherited from [DEFAULT], while env itself and the empty proxy_server are left out. "1.5"
  // becomes a number but "1.2.3" stays text, and the suffixes are split at spaces as well as
  // lines, then sorted.
  const QList<QPair<QString, QVariant>> expected = {
      {"log_level_file", QString("ERROR")},
      {"update_check_delay", false}, // "0" reads as false everywhere; the registry makes it 0
      {"feature_auto_update", true},
      {"tmp_file_limit", 1.5},
      {"client_version", QString("1.2.3")},
      {"ignored_suffixes", QStringList({".aa", ".tmp", ".zz"})},
  };
  // Must stop the test on a mismatch, since the loop below indexes both lists by the expected
  // size.
  ASSERT_EQ(values->values.size(), expected.size());
  for (int i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(values->values[i].first, expected[i].first);
    EXPECT_EQ(values->values[i].second, expected[i].second) << expected[i].first.toStdString();
  }
}

TEST(ConfigFile, SkipsWhatCannotBeUsedAndStopsOnAMissingSection) {
  QTemporaryDir dir;
  EXPECT_FALSE(read_config_file(dir.filePath("absent.ini")).has_value());
  EXPECT_FALSE(read_config_file(dir.path()).has_value()); // a folder
  EXPECT_FALSE(read_config_file(write_file(dir.filePath("no_default.ini"), "[dev]\na = 1\n")).has_value());
  EXPECT_FALSE(read_config_file(write_file(dir.filePath("no_env.ini"), "[DEFAULT]\na = 1\n")).has_value());
  // The parser throws on this text, but read_config_file turns that into a missing value, as it
  // does for an absent file.
  EXPECT_FALSE(
      read_config_file(write_file(dir.filePath("malformed.ini"), "[DEFAULT\nenv = x\n")).has_value());
  // The bytes 0xFF and 0xFE cannot occur in UTF-8 text, so the file is refused as a whole.
  EXPECT_FALSE(
      read_config_file(write_file(dir.filePath("binary.ini"), "[DEFAULT]\nenv = \xff\xfe\n")).has_value());
  // Here the file itself is sound but env points at a section that does not exist. That is an
  // error and not a skip, and its message must name both the section and the file.
  try {
    read_config_file(write_file(dir.filePath("missing.ini"), "[DEFAULT]\nenv = prod\n[dev]\na = 1\n"));
    ADD_FAILURE() << "a missing env section was accepted";
  } catch (const ValueError &error) {
    EXPECT_TRUE(error.message().contains("[prod]")) << error.what();
    EXPECT_TRUE(error.message().contains(dir.filePath("missing.ini"))) << error.what();
  }
}

TEST(ConfigFile, UnreadableFileIsSkipped) {
  // A regular file whose reading fails, for any user.
  if (QFileInfo("/proc/self/mem").isFile()) {
    // On Linux the file opens, but reading from its start fails because address 0 is not mapped.
    // This reaches the read error path even when the tests run as root.
    EXPECT_THROW(IniDocument::read_file("/proc/self/mem"), OSError);
    EXPECT_FALSE(read_config_file("/proc/self/mem").has_value());
  }
  // Root is not held back by permission bits, so the check means something only for ordinary
  // users.
  if (geteuid() != 0) {
    QTemporaryDir dir;
    const QString path = write_file(dir.filePath("config.ini"), "[DEFAULT]\nenv = dev\n[dev]\na = 1\n");
    QFile::setPermissions(path, QFileDevice::WriteOwner);
    EXPECT_FALSE(read_config_file(path).has_value());
    // Writing is still permitted here, yet saving must fail: it cannot keep the other content of a
    // file that it is unable to read.
    EXPECT_THROW(save_config({{"a", true}}, path), OSError);
  }
}

TEST(ConfigFile, SaveCreatesAFileWithTheFeaturesSection) {
  QTemporaryDir dir;
  // Neither folder exists, so saving has to create them before the file.
  const QString path = dir.filePath("nested/home/config.ini");
  EXPECT_EQ(save_config({{"feature_auto_update", true}, {"Feature_S3", false}, {"delay", 60}}, path), path);
  // Booleans are written as True and False, numbers as plain digits, and the keys in lower case in
  // the order they were given.
  EXPECT_EQ(read_file(path),
            QByteArray("[DEFAULT]\nenv = features\n\n[features]\nfeature_auto_update = True\n"
                       "feature_s3 = False\ndelay = 60\n\n"));
  const auto values = read_config_file(path);
  ASSERT_TRUE(values.has_value());
  // env steers the reading and is not counted among the values, which leaves the three saved ones.
  EXPECT_EQ(values->values.size(), 3);
}

TEST(ConfigFile, SaveKeepsOtherKeysAndSections) {
  QTemporaryDir dir;
  // Without [DEFAULT] the file gets env = features; the other sections stay as they were.
  const QString path = write_file(dir.filePath("config.ini"), "[dev]\nkeep = 1\n");
  save_config({{"ssl_no_verify", true}}, path);
  auto doc = IniDocument::read_file(path);
  EXPECT_EQ(doc.value("DEFAULT", "env"), QString("features"));
  // own_items leaves out what comes from [DEFAULT]; items() would also show env here and hide
  // whether the section itself had changed.
  EXPECT_EQ(doc.own_items("dev"), IniItems({{"keep", "1"}}));
  EXPECT_EQ(doc.own_items("features"), IniItems({{"ssl_no_verify", "True"}}));

  // With env naming an existing section, given keys are set there, others kept.
  write_file(path, "[DEFAULT]\nenv = dev\n[dev]\nkeep = 1\nca_bundle = /old\n[other]\nx = y\n");
  // env names dev, so both keys go there: ca_bundle is replaced in its old place, ignored_suffixes
  // is added at the end with one suffix on each line, and no features section appears.
  save_config({{"ca_bundle", QString("/new")}, {"ignored_suffixes", QStringList({".a", ".b"})}}, path);
  doc = IniDocument::read_file(path);
  EXPECT_EQ(doc.sections(), QStringList({"dev", "other"}));
  EXPECT_EQ(doc.own_items("dev"),
            IniItems({{"keep", "1"}, {"ca_bundle", "/new"}, {"ignored_suffixes", ".a\n.b"}}));
  EXPECT_EQ(doc.own_items("other"), IniItems({{"x", "y"}}));

  // env naming a missing section creates it.
  write_file(path, "[DEFAULT]\nenv = prod\n");
  save_config({{"a", QString("b")}}, path);
  EXPECT_EQ(IniDocument::read_file(path).own_items("prod"), IniItems({{"a", "b"}}));
}

TEST(ConfigFile, SaveKeepsThePermissionsOfTheFile) {
  QTemporaryDir dir;
  const QString path = write_file(dir.filePath("config.ini"), "[DEFAULT]\nenv = features\n");
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  save_config({{"feature_s3", true}}, path);
  // Qt on Unix reports the User flags for the current user beside the Owner flags, so a file set
  // to 0600 by its owner shows all four. Saving must not fall back to the default mode for new
  // files.
  EXPECT_EQ(QFile::permissions(path), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ReadUser | QFileDevice::WriteUser);
  EXPECT_EQ(IniDocument::read_file(path).value("features", "feature_s3"), QString("True"));
}

TEST(ConfigFile, SaveWritesThroughASymbolicLink) {
  QTemporaryDir dir;
  const QString target = write_file(dir.filePath("real.ini"), "[DEFAULT]\nenv = features\n");
  ASSERT_TRUE(QFile::link(target, dir.filePath("config.ini")));
  save_config({{"feature_s3", true}}, dir.filePath("config.ini"));
  // Putting a new file at the link's path would turn the link into a regular file and leave the
  // target as it was, so both sides are checked.
  EXPECT_TRUE(QFileInfo(dir.filePath("config.ini")).isSymLink());
  EXPECT_EQ(IniDocument::read_file(target).value("features", "feature_s3"), QString("True"));
}

TEST(ConfigFile, SaveLeavesAMalformedFileAlone) {
  QTemporaryDir dir;
  const QByteArray content("not an ini file\n");
  const QString path = write_file(dir.filePath("config.ini"), content);
  // Reading skips such a file quietly, but saving has to throw, or the user's text would be lost.
  EXPECT_THROW(save_config({{"a", true}}, path), IniParseError);
  EXPECT_EQ(read_file(path), content);
}

TEST(ConfigFile, PathsInReadingOrder) {
  QTemporaryDir home;
  // Three paths are given although the home folder is empty: the list says where to look, not what
  // was found.
  const QStringList paths = config_paths(home.path());
  ASSERT_EQ(paths.size(), 3);
  EXPECT_EQ(paths[0], QDir(QCoreApplication::applicationDirPath()).filePath("config.ini"));
  EXPECT_EQ(paths[1], QDir(home.path()).filePath("config.ini"));
  EXPECT_EQ(paths[2], QDir(QDir::currentPath()).filePath("config.ini"));
  // Nothing exists yet (the test binaries' folder and working folder hold no config.ini).
  if (!QFileInfo(paths[0]).isFile() && !QFileInfo(paths[2]).isFile()) {
    // With none of the three files present, the one in the home folder is chosen.
    EXPECT_EQ(get_config_path(home.path()), paths[1]);
  }
}
