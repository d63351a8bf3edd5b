/*
 * Pins down how values are enciphered with a key text. The bare form, checked against the openssl
 * tool, depends on the key text alone; the marked form also depends on a secret file kept in a
 * home folder, and reading accepts both. The later tests call installation_secret directly and
 * check the file's size, mode and stability, then what happens when several threads ask first or
 * the file cannot be used. Tests that need a home make it inside a QTemporaryDir of their own, so
 * no secret passes from one test to another.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

#include "ovtessal/core/cipher.h"
#include "ovtessal/core/exceptions.h"
#include "qt_printers.h"

using namespace ovtessal;
using namespace ovtessal::utils;

namespace {

mode_t mode_of(const QString &path) {
  struct stat st;
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  // st_mode also carries the file type bits; the mask leaves just the permission bits, so the
  // result can be compared with 0600.
  return st.st_mode & 07777;
}

} // namespace

TEST(Cipher, BareCipherIsAes256Cfb8WithTheIvFirst) {
  const QByteArray key = "jane@example.orghttps://server/orvane";
  const QByteArray plaintext = "the token value, 32+ bytes long ........";
  const QString stored = encrypt_with_key(plaintext, key);
  const QByteArray raw = QByteArray::fromBase64(stored.toLatin1());
  // CFB8 works byte by byte, so 40 bytes of text give 16 + 40 = 56; padding to whole blocks would
  // have given 64.
  ASSERT_EQ(raw.size(), 16 + plaintext.size()); // no padding
  EXPECT_EQ(decrypt_with_key(stored, key), plaintext);
  EXPECT_NE(encrypt_with_key(plaintext, key), stored); // a fresh IV every time

  // The same bytes deciphered by the openssl tool with the normalised key.
  QProcess openssl;
  // The key text has 37 bytes, so it must be normalised to 32 before openssl can take it as 64 hex
  // digits.
  openssl.start("openssl", {"enc", "-d", "-aes-256-cfb8", "-K", QString(normalize_cipher_key(key).toHex()),
                            "-iv", QString(raw.left(16).toHex())});
  ASSERT_TRUE(openssl.waitForStarted());
  openssl.write(raw.mid(16));
  // openssl reads until its input ends; with the channel left open it would keep waiting and never
  // finish.
  openssl.closeWriteChannel();
  ASSERT_TRUE(openssl.waitForFinished());
  EXPECT_EQ(openssl.readAllStandardOutput(), plaintext);
}

TEST(Cipher, KeysAreBroughtTo32Bytes) {
  EXPECT_EQ(normalize_cipher_key(QByteArray(40, 'k')), QByteArray(32, 'k'));
  // Each filler byte holds the number of bytes missing: "abc" lacks 29, so 29 bytes of value 29
  // follow. A key of exactly 32 bytes gets no filler.
  EXPECT_EQ(normalize_cipher_key("abc"), QByteArray("abc") + QByteArray(29, char(29)));
  EXPECT_EQ(normalize_cipher_key(""), QByteArray(32, char(32)));
  EXPECT_EQ(normalize_cipher_key(QByteArray(32, 'x')), QByteArray(32, 'x'));

  // Only the first 32 bytes of a longer key count, with or without the installation secret.
  QTemporaryDir home;
  const QByteArray base(32, 'b');
  EXPECT_EQ(decrypt_with_key(encrypt_with_key("secret", base + "one"), base + "two"), QByteArray("secret"));
  EXPECT_EQ(decrypt(encrypt(QByteArray("secret"), base + "one", home.path()), base + "two", home.path()),
            QByteArray("secret"));
}

TEST(Cipher, ValuesAreMarkedAndNeedTheInstallationSecret) {
  QTemporaryDir home, other_home;
  const QString key = "jane" + QString("https://server/orvane");
  const QString stored = encrypt(QString::fromUtf8("tokén"), key, home.path());
  EXPECT_TRUE(stored.startsWith(CIPHER_MARKER));
  EXPECT_FALSE(needs_reencryption(stored));
  EXPECT_EQ(decrypt(stored, key, home.path()), QString::fromUtf8("tokén").toUtf8());

  // The key text alone no longer deciphers it, nor does another installation.
  EXPECT_NE(decrypt_with_key(stored.mid(CIPHER_MARKER.size()), key.toUtf8()),
            QString::fromUtf8("tokén").toUtf8());
  // CFB8 has no integrity check, so a wrong key can give junk bytes instead of a failure. That is
  // why these checks ask for a different result and not for an empty optional.
  EXPECT_NE(decrypt(stored, key, other_home.path()), QString::fromUtf8("tokén").toUtf8());
  EXPECT_NE(decrypt(stored, QString("wrong key"), home.path()), QString::fromUtf8("tokén").toUtf8());

  // A value written by an earlier version with the key text alone is still read, and the
  // caller is told to write it again.
  const QString legacy = encrypt_with_key("old token", key.toUtf8());
  EXPECT_TRUE(needs_reencryption(legacy));
  EXPECT_EQ(decrypt(legacy, key, home.path()), QByteArray("old token"));

  // An enciphered empty value must come back as empty bytes, distinct from the missing value that
  // malformed input gives.
  EXPECT_EQ(decrypt(encrypt(QByteArray(), key.toUtf8(), home.path()), key, home.path()), QByteArray(""));
}

TEST(Cipher, MalformedValuesGiveNothing) {
  QTemporaryDir home;
  // "AAAA" is valid base64 but decodes to three bytes, too few to hold the 16-byte IV.
  for (const char *value : {"", "not base64 !", "AAAA", "$ot2$", "$ot2$AAAA", "$ot2$!!!!"})
    EXPECT_FALSE(decrypt(QString(value), QString("key"), home.path()).has_value()) << value;
}

TEST(Cipher, TheInstallationSecretIsPrivateAndStable) {
  QTemporaryDir base;
  // Neither "new" nor "home" exists yet, so the first call has to create the whole path.
  const QString home = base.filePath("new/home");
  const QByteArray secret = installation_secret(home);
  EXPECT_EQ(secret.size(), 32);
  const QString path = QDir(home).filePath(INSTALLATION_SECRET_FILE);
  EXPECT_EQ(mode_of(path), static_cast<mode_t>(0600));
  EXPECT_EQ(installation_secret(home), secret);
  EXPECT_NE(installation_secret(base.filePath("another")), secret);
  // Hidden files are listed too, so a temporary file left behind by the creation would show up
  // here.
  EXPECT_EQ(QDir(home).entryList(QDir::Files | QDir::Hidden), QStringList({INSTALLATION_SECRET_FILE}));

  // Wider permissions are narrowed, the secret kept.
  ::chmod(QFile::encodeName(path).constData(), 0644);
  EXPECT_EQ(installation_secret(home), secret);
  EXPECT_EQ(mode_of(path), static_cast<mode_t>(0600));
}

TEST(Cipher, ConcurrentFirstUseAgreesOnOneSecret) {
  QTemporaryDir base;
  const QString home = base.filePath("home");
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated.
  std::vector<QByteArray> secrets(8);
  std::vector<std::unique_ptr<QThread>> threads;
  for (size_t i = 0; i < secrets.size(); ++i)
    threads.emplace_back(QThread::create([&secrets, &home, i] { secrets[i] = installation_secret(home); }));
  // Starting comes after all threads are built, so that the first calls overlap as much as
  // possible.
  for (auto &thread : threads)
    thread->start();
  for (auto &thread : threads)
    thread->wait();
  for (const QByteArray &secret : secrets)
    EXPECT_EQ(secret, secrets.front());
  EXPECT_EQ(QDir(home).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST(Cipher, AnUnsafeOrDamagedSecretIsRefused) {
  QTemporaryDir base;
  // Damaged: the wrong size.
  const QString damaged = base.filePath("damaged");
  QDir().mkpath(damaged);
  {
    // The inner block closes the file, so the five bytes are on disk before the secret is read.
    QFile file(QDir(damaged).filePath(INSTALLATION_SECRET_FILE));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("short");
  }
  // Enciphering must throw instead of replacing the damaged secret, while deciphering just gives
  // no value.
  EXPECT_THROW(encrypt(QByteArray("x"), QByteArray("k"), damaged), OSError);
  EXPECT_FALSE(decrypt(CIPHER_MARKER + encrypt_with_key("x", "k"), QByteArray("k"), damaged).has_value());

  // A symbolic link in its place is not followed.
  const QString linked = base.filePath("linked");
  QDir().mkpath(linked);
  // The link's target is a valid secret, so the refusal can only come from the link itself.
  installation_secret(base.filePath("target"));
  ASSERT_TRUE(QFile::link(QDir(base.filePath("target")).filePath(INSTALLATION_SECRET_FILE),
                          QDir(linked).filePath(INSTALLATION_SECRET_FILE)));
  EXPECT_THROW(installation_secret(linked), OSError);

  // A home that cannot be created.
  QFile blocker(base.filePath("file"));
  // A regular file in the middle of the path makes creating the folder fail for every user, root
  // included.
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_THROW(encrypt(QByteArray("x"), QByteArray("k"), base.filePath("file/home")), OSError);
}
