// The helpers' forms that read the options registry at call time.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ovtessal/core/options.h"
#include "ovtessal/core/utils.h"
#include "qt_printers.h"

using namespace ovtessal;
using namespace ovtessal::utils;

namespace {

// The options registry is shared by the whole process, so the fixture clears it before and after
// each test and points ovtessal_home at a temporary folder. The helpers called without a home then
// work in that folder and not in the user's own.
class OptionForms : public ::testing::Test {
protected:
  void SetUp() override {
    Options::reset();
    // The expected paths are built from this same normalised text, so they can be compared with
    // what the option gives.
    home = normalized_path(home_dir.path());
    Options::set("ovtessal_home", OptionValue::path(home), Setter::MANUAL);
  }
  // Runs even when an assertion ends the test early, so options never leak into the next one.
  void TearDown() override { Options::reset(); }

  QTemporaryDir home_dir;
  QString home;
};

// Answers one request with 200 and gives back what it read.
QByteArray serve_one(int fd) {
  const int client = ::accept(fd, nullptr, nullptr);
  QByteArray request;
  char buffer[4096];
  // One read may return only part of the request, so reading goes on until the blank line that
  // ends the headers, or until the client closes. If accept failed, the loop is skipped and the
  // result stays empty.
  while (client >= 0 && !request.contains("\r\n\r\n")) {
    const ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n <= 0)
      break;
    request.append(buffer, static_cast<int>(n));
  }
  // A zero length and a closed connection tell the client that the answer is complete, so it does
  // not wait for a body.
  const QByteArray answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  if (client >= 0) {
    (void)!::write(client, answer.constData(), answer.size());
    ::close(client);
  }
  return request;
}

} // namespace

TEST_F(OptionForms, ConfigAndCipherUseTheHomeFolder) {
  EXPECT_EQ(config_paths().at(1), QDir(home).filePath("config.ini"));
  // A config.ini beside the test binary or in the working folder could be chosen instead of the
  // one in the home, so the check is left out when either exists.
  if (!QFileInfo(config_paths().at(0)).isFile() && !QFileInfo(config_paths().at(2)).isFile()) {
    EXPECT_EQ(get_config_path(), QDir(home).filePath("config.ini"));
    // This umask lets new files be readable by everyone, so the 0600 found below must come from
    // save_config itself. The umask belongs to the whole process and is put back right after.
    const mode_t previous = ::umask(022);
    EXPECT_EQ(save_config({{"feature_direct_edit", false}}), QDir(home).filePath("config.ini"));
    ::umask(previous);
    EXPECT_EQ(QFile::permissions(QDir(home).filePath("config.ini")),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                  QFileDevice::WriteUser)
        << "readable by other users";
    EXPECT_EQ(
        IniDocument::read_file(QDir(home).filePath("config.ini")).value("features", "feature_direct_edit"),
        QString("False"));
  }

  const QString stored = encrypt(QString("token"), QString("user") + "https://server");
  EXPECT_TRUE(QFileInfo::exists(QDir(home).filePath(INSTALLATION_SECRET_FILE)));
  EXPECT_EQ(decrypt(stored, QString("user") + "https://server"), QByteArray("token"));
  // The form with an explicit home reads what the form without one wrote, so both must use the
  // same secret and the same key text.
  EXPECT_EQ(decrypt(stored, QByteArray("userhttps://server"), home), QByteArray("token"));
  EXPECT_EQ(cipher_key_suffix(), QString("Tessal"));
  EXPECT_EQ(proxy_cipher_key("device"), QString("deviceTessal"));
}

TEST_F(OptionForms, PathsReadTheirOptions) {
  // The option counts in MiB and the limit is included: 1 means 1048576 bytes, and one byte less
  // is not large.
  Options::set("big_file", 1, Setter::MANUAL);
  EXPECT_TRUE(is_large_file(1048576));
  EXPECT_FALSE(is_large_file(1048575));
  EXPECT_EQ(is_generated_tmp_file("report.tmp"), (GeneratedTmpFile{true, false}));
  EXPECT_EQ(is_generated_tmp_file("atmp1234"), (GeneratedTmpFile{true, false}));
  EXPECT_EQ(is_generated_tmp_file("report.docx"), (GeneratedTmpFile{false, std::nullopt}));

  Options::set("home", OptionValue::path(home), Setter::MANUAL);
  EXPECT_EQ(get_default_local_folder(), QDir(home).filePath("Orvane Tessal"));
  Options::set("res_dir", OptionValue::path(home), Setter::MANUAL);
  EXPECT_EQ(find_icon("app.svg"), QDir(home).filePath("icons/app.svg"));
  EXPECT_EQ(find_resource("qml"), QDir(home).filePath("qml"));

  QDir(home).mkpath("tree/.git");
  QFile(QDir(home).filePath("tree/.git/x")).open(QIODevice::WriteOnly);
  QFile(QDir(home).filePath("tree/a.part")).open(QIODevice::WriteOnly);
  QFile(QDir(home).filePath("tree/b")).open(QIODevice::WriteOnly);
  QStringList seen;
  get_tree_list(QDir(home).filePath("tree"), [&](const QString &path, qint64) {
    seen.append(QFileInfo(path).fileName());
    return true;
  });
  // The folder itself is reported before its content; .git with all it holds and a.part are left
  // out.
  EXPECT_EQ(seen, QStringList({"tree", "b"}));
}

TEST_F(OptionForms, VerificationFollowsTheOptionsAndTheUserConfig) {
  EXPECT_EQ(get_verify(), SslVerify::system());
  EXPECT_FALSE(client_certificate().has_value());
  const QString cert = QDir(home).filePath("c.pem"), key = QDir(home).filePath("c.key");
  // Empty files are enough, because client_certificate hands back the two paths without needing
  // valid content.
  QFile(cert).open(QIODevice::WriteOnly);
  QFile(key).open(QIODevice::WriteOnly);
  Options::set("cert_file", OptionValue::path(cert), Setter::MANUAL);
  Options::set("cert_key_file", OptionValue::path(key), Setter::MANUAL);
  EXPECT_EQ(client_certificate(), std::make_pair(cert, key));

  if (!QFileInfo(config_paths().at(0)).isFile() && !QFileInfo(config_paths().at(2)).isFile()) {
    // The registry option is untouched here, so the result comes from the saved file. The second
    // save changes the answer again, which shows that the file is read on each call.
    save_config({{"ssl_no_verify", true}});
    EXPECT_EQ(get_verify(), SslVerify::off());
    save_config({{"ssl_no_verify", false}});
    EXPECT_EQ(get_verify(), SslVerify::system());
  }
  Options::set("ssl_no_verify", true, Setter::MANUAL);
  EXPECT_EQ(get_verify(), SslVerify::off());
  // Both certificate options are still set, but with verification turned off no client certificate
  // is offered.
  EXPECT_FALSE(client_certificate().has_value());
}

TEST_F(OptionForms, TestUrlAsksForTheStartupPage) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the system picks a free one, and getsockname below finds out
  // which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
  QByteArray request;
  // The socket is already listening at this point, so a connection made before the thread reaches
  // accept simply waits in the queue.
  std::thread server([&] { request = serve_one(fd); });
  Options::set("startup_page", "probe.jsp", Setter::MANUAL);
  // An empty text means that the address was accepted.
  EXPECT_EQ(test_url(QStringLiteral("http://127.0.0.1:%1/orvane").arg(ntohs(address.sin_port))), QString());
  // The thread writes request, so it must be joined before the text is examined.
  server.join();
  ::close(fd);
  EXPECT_TRUE(request.startsWith("GET /orvane/probe.jsp HTTP/1.1\r\n")) << request.toStdString();
  EXPECT_TRUE(request.contains("\r\nUser-Agent: Orvane-Tessal/5.4.0 (")) << request.toStdString();
}

TEST_F(OptionForms, IfFrozenAsksTheOptionAtCallTime) {
  int runs = 0;
  // Wrapped before is_frozen is set, so the two calls can differ only if the option is read each
  // time.
  auto wrapped = if_frozen([&runs] { return ++runs > 0; });
  Options::set("is_frozen", false, Setter::MANUAL);
  EXPECT_FALSE(wrapped());
  Options::set("is_frozen", true, Setter::MANUAL);
  EXPECT_TRUE(wrapped());
  // The call made while the option was false returned without running the function.
  EXPECT_EQ(runs, 1);
}

TEST_F(OptionForms, ConfigFileValuesApplyToTheRegistry) {
  const QString path = QDir(home).filePath("dev.ini");
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[DEFAULT]\nenv = dev\n[dev]\nUpdate-Check-Delay = 0\ntmp_file_limit = 5\n"
               "feature.auto-update = oui\nignored_suffixes =\n  .zz\n  .aa\n");
  }
  const auto values = read_config_file(path);
  ASSERT_TRUE(values.has_value());
  // The file and section are passed along so that an error can name its origin.
  Options::update(option_items(*values), Setter::LOCAL, true, values->file, values->section);
  // The file reader turns "0" into false, and the registry then brings it to the option's own
  // type, here the number 0; in the same way 5 becomes 5.0.
  EXPECT_EQ(Options::get("update_check_delay"), OptionValue(0));
  EXPECT_EQ(Options::setter("update_check_delay"), Setter::LOCAL);
  EXPECT_EQ(Options::get("tmp_file_limit"), OptionValue(5.0));
  EXPECT_TRUE(Options::get_bool("feature_auto_update"));
  // A multi-line value replaces the list instead of adding to it.
  EXPECT_EQ(Options::get_list("ignored_suffixes"), QStringList({".aa", ".zz"}));

  // An unknown key names the file and the section.
  {
    // Opening with WriteOnly empties the file, so the valid keys from before are gone.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[DEFAULT]\nenv = dev\n[dev]\nnot-an-option = 1\n");
  }
  const auto unknown = read_config_file(path);
  ASSERT_TRUE(unknown.has_value());
  try {
    Options::update(option_items(*unknown), Setter::LOCAL, true, unknown->file, unknown->section);
    ADD_FAILURE() << "an unknown key was accepted";
  } catch (const UnknownOptionError &error) {
    // The message shows the name after conversion, with underscores, although the file spells it
    // not-an-option.
    EXPECT_EQ(error.message(),
              QString("'not_an_option' is not a recognized parameter. From '%1', section [dev].").arg(path));
  }
}
