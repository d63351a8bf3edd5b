/*
 * Gives each test a development server, an engine database and a remote client wired to both.
 * Tests create documents through the server's control calls as alice, drive the client, then check
 * the server's request log. That log is read relative to a mark: mark() comes just before the
 * action to measure, requests_since_mark() after it.
 */
#include "tests/integration/remote/remote_fixture.h"

#include "tests/support/loopback.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QThread>

namespace ovtessal::remote_test {

// Each step needs the ones before it: the token comes from the server, the store wraps the
// database, and the client takes all three.
void RemoteFixture::SetUp() {
  Options::reset();
  ASSERT_TRUE(home.isValid());
  server = std::make_unique<test_support::DevServerHarness>(server_options());
  token = server->token("alice", "alice-password", "0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(token.isEmpty());
  dao = std::make_unique<EngineDAO>(home.filePath("engine.db"));
  store = std::make_unique<EngineTransferStore>(*dao);
  remote = make_remote();
  // Whatever the set-up made the server log stays out of the test's first reading.
  mark();
}

void RemoteFixture::TearDown() {
  // Reverse order of creation: the client holds a plain pointer to the store, and the store a
  // reference to the database.
  remote.reset();
  store.reset();
  dao.reset();
  server.reset();
  Options::reset();
}

std::unique_ptr<Remote> RemoteFixture::make_remote() {
  Remote::Settings s;
  s.url = server->baseUrl();
  s.user_id = "alice";
  s.device_id = "0123456789abcdef0123456789abcdef";
  s.version = OVTESSAL_VERSION;
  s.token = token;
  s.dao = store.get();
  s.timeout = 20;
  // The hook is looked up at each call, so a test can set or clear download_check after the client
  // is built.
  s.download_callback = [this] {
    if (download_check) {
      download_check();
    }
  };
  s.upload_callback = [this] {
    if (upload_check) {
      upload_check();
    }
  };
  return std::make_unique<Remote>(s);
}

QJsonObject RemoteFixture::make_folder(const QString &title, const QString &parent) {
  const QJsonObject doc = server->control(
      "documents/create", {{"as", "alice"},
                           {"parent", parent},
                           {"type", parent == "/default-domain/workspaces" ? "Workspace" : "Folder"},
                           {"title", title}});
  EXPECT_FALSE(doc.value("uid").toString().isEmpty()) << QJsonDocument(doc).toJson().toStdString();
  return doc;
}

QJsonObject RemoteFixture::make_file_doc(const QString &parent_path, const QString &title, qint64 size,
                                         int seed) {
  const QJsonObject doc = server->control(
      "documents/create",
      {{"as", "alice"}, {"parent", parent_path}, {"title", title}, {"size", double(size)}, {"seed", seed}});
  EXPECT_FALSE(doc.value("uid").toString().isEmpty()) << QJsonDocument(doc).toJson().toStdString();
  return doc;
}

RemoteFileInfo RemoteFixture::fs_info(const QString &uid) {
  return remote->get_fs_info("defaultFileSystemItemFactory#default#" + uid);
}

QString RemoteFixture::make_local_file(const QString &name, qint64 size, char fill) {
  const QString path = home.filePath(name);
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  const QByteArray block(MiB, fill);
  // Written in blocks of at most 1 MiB: 1234 bytes take one short write, 21 MiB take 21, and a
  // size of 0 leaves an empty file.
  for (qint64 left = size; left > 0;) {
    const qint64 n = std::min<qint64>(left, MiB);
    file.write(block.constData(), n);
    left -= n;
  }
  return path;
}

namespace {

// The server logs a request once its answer is sent: the log read when it is still.
QJsonArray still_log(const test_support::DevServerHarness &server, qint64 since) {
  QJsonArray log = server.requestLog(since);
  // Two equal counts 30 ms apart mean the log is still; a log that keeps growing is given up on
  // after 100 rounds, about 3 seconds.
  for (int i = 0; i < 100; ++i) {
    QThread::msleep(30);
    const QJsonArray again = server.requestLog(since);
    if (again.size() == log.size()) {
      break;
    }
    log = again;
  }
  return log;
}

} // namespace

void RemoteFixture::mark() {
  const QJsonArray all = still_log(*server, mark_);
  // With nothing new in the log the mark stays where it was.
  if (!all.isEmpty()) {
    mark_ = qint64(all.last().toObject().value("id").toDouble());
  }
}

QJsonArray RemoteFixture::requests_since_mark(const QString &path_part) const {
  const QJsonArray log = still_log(*server, mark_);
  QJsonArray kept;
  for (const QJsonValue &value : log) {
    const QJsonObject request = value.toObject();
    if (path_part.isEmpty() || request.value("path").toString().contains(path_part)) {
      kept.append(request);
    }
  }
  return kept;
}

QString RemoteFixture::header(const QJsonObject &request, const QString &name) {
  const QJsonObject headers = request.value("headers").toObject();
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    // HTTP header names are case-insensitive. A missing header and an empty one both give an empty
    // string.
    if (it.key().compare(name, Qt::CaseInsensitive) == 0) {
      return it.value().toString();
    }
  }
  return QString();
}

QString RemoteFixture::md5_of(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return QString();
  }
  QCryptographicHash hash(QCryptographicHash::Md5);
  hash.addData(&file);
  return QString::fromLatin1(hash.result().toHex());
}

} // namespace ovtessal::remote_test
