#include "tests/integration/console_sync/console_sync_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QUrl>

#include <sqlite3.h>

#include <iostream>

namespace ovtessal::console_sync_test {

using test_support::wait_until;

QByteArray md5_hex(const QByteArray &data) {
  return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

QByteArray file_md5_hex(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return {};
  QCryptographicHash hash(QCryptographicHash::Md5);
  hash.addData(&file);
  return hash.result().toHex();
}

void ConsoleSyncTest::SetUp() {
  server_ = std::make_unique<DevServerHarness>();
  client_ = std::make_unique<ConsoleClient>(extraConfig());
  // The server's configuration has the remote watcher poll every second.
  test_support::write_client_configuration(*server_, 1);
  const QJsonObject ws = server_->control(
      "documents/create",
      {{"as", "alice"}, {"parent", "/default-domain/workspaces"}, {"type", "Workspace"}, {"title", "Team"}});
  ws_uid_ = ws.value("uid").toString();
  ws_path_ = ws.value("path").toString();
  server_->control("sync-roots", {{"as", "alice"}, {"doc", ws_uid_}});
  const auto bind = client_->bindServer(*server_, "alice", "alice-password");
  ASSERT_EQ(bind.exit_code, 0) << bind.output.toStdString();
  beforeConsole();
  startConsole();
}

void ConsoleSyncTest::TearDown() {
  if (client_ && client_->consoleRunning()) {
    EXPECT_TRUE(client_->stopConsole()) << client_->consoleOutput().toStdString();
  }
  if (client_ && HasFailure()) {
    // The whole log outlives the temporary home, for the failure's story.
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Parameterized tests have "/" in their names.
    const QString kept = QDir::temp().filePath(
        QString("console_sync_%1.%2.log").arg(info->test_suite_name(), info->name()).replace('/', '_'));
    QFile::remove(kept);
    if (QFile::copy(QDir(client_->appHome()).filePath("logs/ovtessal.log"), kept))
      std::cerr << "The client's log is kept in " << kept.toStdString() << std::endl;
  }
}

void ConsoleSyncTest::startConsole() {
  client_->startConsole();
  // The workspace folder appears once the remote watcher polled and the processors run; after a
  // restart it exists already, and the synchronized root pair shows the engine at work again.
  // The synchronization root is the only folder of the local root.
  ASSERT_TRUE(wait_until(
      [&] {
        const QStringList found =
            QDir(client_->localFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
        if (found.size() == 1)
          ws_local_name_ = found.first();
        return !ws_local_name_.isEmpty() || !client_->consoleRunning();
      },
      WAIT_MS))
      << tail();
  ASSERT_TRUE(client_->consoleRunning()) << client_->consoleOutput().toStdString();
  ASSERT_TRUE(waitSynchronized({})) << tail();
}

bool ConsoleSyncTest::stopConsole() {
  return client_->stopConsole(60000);
}

// Server side

QJsonObject ConsoleSyncTest::createRemoteFile(const QString &parent_rel, const QString &title,
                                              const QByteArray &content) {
  return server_->control("documents/create", {{"as", "alice"},
                                               {"parent", serverPath(parent_rel)},
                                               {"title", title},
                                               {"contentBase64", QString::fromLatin1(content.toBase64())}});
}

QJsonObject ConsoleSyncTest::createRemoteFolder(const QString &parent_rel, const QString &title) {
  return server_->control(
      "documents/create",
      {{"as", "alice"}, {"parent", serverPath(parent_rel)}, {"title", title}, {"type", "Folder"}});
}

QJsonObject ConsoleSyncTest::modifyRemote(const QString &uid, const QString &name,
                                          const QByteArray &content) {
  return server_->control("documents/modify", {{"as", "bob"},
                                               {"doc", uid},
                                               {"name", name},
                                               {"contentBase64", QString::fromLatin1(content.toBase64())}});
}

std::optional<QJsonObject> ConsoleSyncTest::remoteDoc(const QString &rel) const {
  try {
    return server_->control("documents/get", {{"doc", serverPath(rel)}, {"as", "alice"}});
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

std::optional<QJsonObject> ConsoleSyncTest::remoteDocById(const QString &uid) const {
  try {
    return server_->control("documents/get", {{"doc", uid}, {"as", "alice"}});
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

bool ConsoleSyncTest::waitRemote(const QString &rel, const std::function<bool(const QJsonObject &)> &check,
                                 int timeout_ms) const {
  return wait_until(
      [&] {
        const auto doc = remoteDoc(rel);
        return doc && check(*doc);
      },
      timeout_ms);
}

bool ConsoleSyncTest::waitRemoteContent(const QString &rel, const QByteArray &content, int timeout_ms) const {
  const QString digest = QString::fromLatin1(md5_hex(content));
  return waitRemote(
      rel,
      [&](const QJsonObject &doc) {
        return doc.value("properties")
                   .toObject()
                   .value("file:content")
                   .toObject()
                   .value("digest")
                   .toString() == digest;
      },
      timeout_ms);
}

QStringList ConsoleSyncTest::eventNames(const QString &uid) const {
  QStringList names;
  const auto reply = server_->request("GET", "__test__/events?since=0");
  for (const auto &event : reply.json().value("events").toArray())
    if (event.toObject().value("doc").toString() == uid)
      names << event.toObject().value("name").toString();
  return names;
}

// Local side

QString ConsoleSyncTest::localPath(const QString &rel) const {
  const QString ws = QDir(client_->localFolder()).filePath(ws_local_name_);
  return rel.isEmpty() ? ws : QDir(ws).filePath(rel);
}

void ConsoleSyncTest::writeLocal(const QString &rel, const QByteArray &content) const {
  const QString path = localPath(rel);
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
    throw std::runtime_error("cannot write " + path.toStdString());
}

QByteArray ConsoleSyncTest::readLocal(const QString &rel) const {
  QFile file(localPath(rel));
  if (!file.open(QIODevice::ReadOnly))
    return {};
  return file.readAll();
}

bool ConsoleSyncTest::waitLocalContent(const QString &rel, const QByteArray &content, int timeout_ms) const {
  const QString path = localPath(rel);
  return wait_until(
      [&] {
        const QFileInfo info(path);
        return info.isFile() && info.size() == content.size() && readLocal(rel) == content;
      },
      timeout_ms);
}

bool ConsoleSyncTest::waitLocalGone(const QString &rel, int timeout_ms) const {
  const QString path = localPath(rel);
  return wait_until([&] { return !QFileInfo::exists(path); }, timeout_ms);
}

QString ConsoleSyncTest::logLines(const QString &text) const {
  QFile file(QDir(client_->appHome()).filePath("logs/ovtessal.log"));
  if (!file.open(QIODevice::ReadOnly))
    return {};
  QString out;
  for (const QByteArray &line : file.readAll().split('\n'))
    if (QString::fromUtf8(line).contains(text))
      out += QString::fromUtf8(line) + "\n";
  return out;
}

// Engine database

QString ConsoleSyncTest::databasePath() const {
  const QStringList found = QDir(client_->appHome()).entryList({"otessal_*.db"}, QDir::Files);
  return found.isEmpty() ? QString() : QDir(client_->appHome()).filePath(found.first());
}

namespace {

struct Db {
  sqlite3 *handle = nullptr;
  explicit Db(const QString &path) {
    if (sqlite3_open_v2(path.toUtf8().constData(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(handle);
      handle = nullptr;
    } else {
      sqlite3_busy_timeout(handle, 5000);
    }
  }
  ~Db() { sqlite3_close(handle); }
};

QString column_text(sqlite3_stmt *statement, int column) {
  const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
  return text ? QString::fromUtf8(text) : QString();
}

} // namespace

void ConsoleSyncTest::storeSetting(const QString &name, const QString &value) const {
  Db db(QDir(client_->appHome()).filePath("manager.db"));
  ASSERT_TRUE(db.handle);
  sqlite3_stmt *statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.handle, "INSERT OR REPLACE INTO Configuration (name, value) VALUES (?, ?)",
                               -1, &statement, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db.handle);
  const QByteArray n = name.toUtf8(), v = value.toUtf8();
  sqlite3_bind_text(statement, 1, n.constData(), n.size(), SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, v.constData(), v.size(), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db.handle);
  sqlite3_finalize(statement);
}

std::optional<PairRow> ConsoleSyncTest::pair(const QString &rel) const {
  const QString path = databasePath();
  if (path.isEmpty())
    return std::nullopt;
  Db db(path);
  if (!db.handle)
    return std::nullopt;
  sqlite3_stmt *statement = nullptr;
  const char *sql = "SELECT pair_state, local_state, remote_state, remote_ref, last_error, error_count "
                    "FROM States WHERE local_path IN (?, ?)";
  if (sqlite3_prepare_v2(db.handle, sql, -1, &statement, nullptr) != SQLITE_OK)
    return std::nullopt;
  // Paths relative to the local root, written with or without a leading "/".
  const QByteArray local_path = (ws_local_name_ + (rel.isEmpty() ? QString() : "/" + rel)).toUtf8();
  const QByteArray rooted = "/" + local_path;
  sqlite3_bind_text(statement, 1, local_path.constData(), local_path.size(), SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, rooted.constData(), rooted.size(), SQLITE_TRANSIENT);
  std::optional<PairRow> row;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    row = PairRow{column_text(statement, 0), column_text(statement, 1), column_text(statement, 2),
                  column_text(statement, 3), column_text(statement, 4), sqlite3_column_int(statement, 5)};
  }
  sqlite3_finalize(statement);
  return row;
}

std::string ConsoleSyncTest::describe(const QString &rel) const {
  const auto row = pair(rel);
  if (!row)
    return rel.toStdString() + ": no pair\n";
  return QString("%1: %2 (local %3, remote %4, ref %5, error %6 x%7)\n")
      .arg(rel, row->pair_state, row->local_state, row->remote_state, row->remote_ref, row->last_error)
      .arg(row->error_count)
      .toStdString();
}

QString ConsoleSyncTest::pendingPairs() const {
  const QString path = databasePath();
  if (path.isEmpty())
    return "(no database)";
  Db db(path);
  if (!db.handle)
    return "(database not open)";
  sqlite3_stmt *statement = nullptr;
  const char *sql = "SELECT local_path, pair_state, last_error, error_count FROM States "
                    "WHERE pair_state NOT IN ('synchronized', 'unsynchronized')";
  if (sqlite3_prepare_v2(db.handle, sql, -1, &statement, nullptr) != SQLITE_OK)
    return "(query failed)";
  QString out;
  while (sqlite3_step(statement) == SQLITE_ROW)
    out += QString("%1 %2 %3 %4\n")
               .arg(column_text(statement, 0), column_text(statement, 1), column_text(statement, 2))
               .arg(sqlite3_column_int(statement, 3));
  sqlite3_finalize(statement);
  return out;
}

bool ConsoleSyncTest::waitPair(const QString &rel, const std::function<bool(const PairRow &)> &check,
                               int timeout_ms) const {
  return wait_until(
      [&] {
        const auto row = pair(rel);
        return row && check(*row);
      },
      timeout_ms);
}

bool ConsoleSyncTest::waitSynchronized(const QString &rel, int timeout_ms) const {
  return waitPair(
      rel, [](const PairRow &row) { return row.pair_state == "synchronized"; }, timeout_ms);
}

} // namespace ovtessal::console_sync_test
