/*
 * Runs a console client against a development server for each test and gives the tests ways to
 * change one side and watch the other. SetUp builds server, workspace and binding in that order,
 * then startConsole records the workspace's local folder name, on which the local paths and the
 * database lookups depend. Remote helpers go through the server's control calls, local ones
 * through plain files, and pair lookups read the engine's database. The wait helpers poll these
 * same readers until a condition holds or the timeout passes, so a reader reports "not there yet"
 * as an empty result instead of failing.
 */
#include "tests/integration/console_sync/console_sync_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QUrl>

#include <iostream>

namespace ovtessal::console_sync_test {

using test_support::wait_until;

void ConsoleSyncTest::SetUp() {
  server_ = std::make_unique<DevServerHarness>();
  // extraConfig() is virtual; calling it here and not in a constructor lets a derived fixture's
  // override take effect.
  client_ = std::make_unique<ConsoleClient>(extraConfig());
  const test_support::TeamWorkspace team = test_support::share_team_workspace(*server_);
  ws_uid_ = team.uid;
  ws_path_ = team.path;
  const auto bind = client_->bindServer(*server_, "alice", "alice-password");
  // A fatal failure leaves SetUp before the console starts; GoogleTest then skips the test body
  // but still runs TearDown.
  ASSERT_EQ(bind.exit_code, 0) << bind.output.toStdString();
  // The hook can already create server documents, since ws_path_ is set, but ws_local_name_ is
  // still empty, so localPath() and pair() can't address the workspace yet.
  beforeConsole();
  startConsole();
}

void ConsoleSyncTest::TearDown() {
  // client_ is null if SetUp threw before creating it. The console is stopped before the log is
  // copied, so the copy includes what it logs while stopping, and EXPECT lets the copy go on when
  // the stop fails.
  if (client_ && client_->consoleRunning()) {
    EXPECT_TRUE(client_->stopConsole()) << client_->consoleOutput().toStdString();
  }
  if (client_ && HasFailure()) {
    // The whole log outlives the temporary home, for the failure's story.
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Parameterized tests have "/" in their names.
    const QString kept = QDir::temp().filePath(
        QString("console_sync_%1.%2.log").arg(info->test_suite_name(), info->name()).replace('/', '_'));
    // QFile::copy refuses to overwrite, so a log kept by an earlier run under the same name has to
    // go first.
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
        // With no folder yet, or more than one, the name keeps its value: empty on a first start,
        // the known name after a restart.
        if (found.size() == 1)
          ws_local_name_ = found.first();
        // Also ends when the console has exited, so an early crash is reported at once by the next
        // assertion, with the console's output, rather than after the full timeout.
        return !ws_local_name_.isEmpty() || !client_->consoleRunning();
      },
      WAIT_MS))
      << tail();
  ASSERT_TRUE(client_->consoleRunning()) << client_->consoleOutput().toStdString();
  // The empty path stands for the workspace root, which pair() looks up under ws_local_name_
  // alone.
  ASSERT_TRUE(waitSynchronized({})) << tail();
}

bool ConsoleSyncTest::stopConsole() {
  return client_->stopConsole(60000);
}

// Server side

QJsonObject ConsoleSyncTest::createRemoteFile(const QString &parent_rel, const QString &title,
                                              const QByteArray &content) {
  // Base64 lets arbitrary bytes travel in a JSON string.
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
    // A refused or failed request looks the same as a missing document; callers that poll simply
    // ask again.
    return std::nullopt;
  }
}

// Looking up by uid still finds a document whose path has changed, which is how the tests check
// trashed documents.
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
        // The check only ever receives an existing document; a missing one counts as "not yet".
        return doc && check(*doc);
      },
      timeout_ms);
}

bool ConsoleSyncTest::waitRemoteContent(const QString &rel, const QByteArray &content, int timeout_ms) const {
  // Computed once, outside the polling. Missing JSON members read as an empty string, which never
  // equals an MD5 digest, not even that of empty content, so a document without a file keeps the
  // wait going.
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
  // Asks for the log from 0 on and filters it here, keeping the reply's order and repeated names.
  const auto reply = server_->request("GET", "__test__/events?since=0");
  for (const auto &event : reply.json().value("events").toArray())
    if (event.toObject().value("doc").toString() == uid)
      names << event.toObject().value("name").toString();
  return names;
}

// Local side

QString ConsoleSyncTest::localPath(const QString &rel) const {
  // Needs ws_local_name_, so it is meaningful only after startConsole() has found the folder.
  const QString ws = QDir(client_->localFolder()).filePath(ws_local_name_);
  return rel.isEmpty() ? ws : QDir(ws).filePath(rel);
}

void ConsoleSyncTest::writeLocal(const QString &rel, const QByteArray &content) const {
  const QString path = localPath(rel);
  // Creates missing parents, so writing "folder/child.txt" makes the folder too.
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  // Opening with WriteOnly truncates, so old content is replaced. A short write throws as well,
  // which GoogleTest reports as a test failure.
  if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
    throw std::runtime_error("cannot write " + path.toStdString());
}

QByteArray ConsoleSyncTest::readLocal(const QString &rel) const {
  QFile file(localPath(rel));
  // An unreadable file and an empty one give the same result; waitLocalContent() tells them apart
  // by checking isFile() first.
  if (!file.open(QIODevice::ReadOnly))
    return {};
  return file.readAll();
}

bool ConsoleSyncTest::waitLocalContent(const QString &rel, const QByteArray &content, int timeout_ms) const {
  const QString path = localPath(rel);
  return wait_until(
      [&] {
        // QFileInfo caches what it reads, so each poll builds a new one. Comparing sizes first
        // avoids reading a file that can't match.
        const QFileInfo info(path);
        return info.isFile() && info.size() == content.size() && readLocal(rel) == content;
      },
      timeout_ms);
}

bool ConsoleSyncTest::waitLocalGone(const QString &rel, int timeout_ms) const {
  const QString path = localPath(rel);
  // Works for folders as well as files.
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
  return test_support::engine_database_path(client_->appHome());
}

void ConsoleSyncTest::storeSetting(const QString &name, const QString &value) const {
  test_support::set_application_setting(client_->appHome(), name, value);
}

std::optional<PairRow> ConsoleSyncTest::pair(const QString &rel) const {
  const QString path = databasePath();
  // An empty path means there is no database to open yet.
  if (path.isEmpty())
    return std::nullopt;
  // Paths relative to the local root, written with or without a leading "/".
  const QString local_path = ws_local_name_ + (rel.isEmpty() ? QString() : "/" + rel);
  try {
    // A reader is opened for each call, so polling sees rows written since the last one. For
    // "sub/m.txt" in a workspace folder "Docs" it looks for "Docs/sub/m.txt" and
    // "/Docs/sub/m.txt".
    return test_support::DatabaseReader(path).pair(QStringList{local_path, "/" + local_path});
  } catch (const std::exception &) {
    return std::nullopt; // not written yet
  }
}

std::string ConsoleSyncTest::describe(const QString &rel) const {
  const auto row = pair(rel);
  if (!row)
    return rel.toStdString() + ": no pair\n";
  return QString("%1: %2 (local %3, remote %4, ref %5, error %6 x%7)\n")
      .arg(rel, to_text(row->pair_state), to_text(row->local_state), to_text(row->remote_state),
           row->remote_ref, row->last_error)
      .arg(row->error_count)
      .toStdString();
}

// An empty result means the database was read and holds no unsettled pair. A missing or unreadable
// database gives text instead, so a wait for isEmpty() doesn't end on it. A database without pairs
// also gives an empty result, so such a wait should check for an expected pair too.
QString ConsoleSyncTest::pendingPairs() const {
  const QString path = databasePath();
  if (path.isEmpty())
    return "(no database)";
  QList<PairRow> rows;
  try {
    rows = test_support::DatabaseReader(path).pairs();
  } catch (const std::exception &error) {
    return QString("(%1)").arg(error.what());
  }
  QString out;
  for (const PairRow &row : rows)
    if (row.pair_state != PairState::Synchronized && row.pair_state != PairState::Unsynchronized)
      out += QString("%1 %2 %3 %4\n")
                 .arg(row.local_path, to_text(row.pair_state), row.last_error)
                 .arg(row.error_count);
  return out;
}

bool ConsoleSyncTest::waitPair(const QString &rel, const std::function<bool(const PairRow &)> &check,
                               int timeout_ms) const {
  return wait_until(
      [&] {
        const auto row = pair(rel);
        // A missing row is "not yet", so this can't wait for a pair to disappear; tests poll
        // !pair(rel) for that.
        return row && check(*row);
      },
      timeout_ms);
}

// Looks at the state alone: a pair still synchronized from before a change satisfies it at once,
// so use waitRemoteContent() or waitLocalContent() to see that change arrive.
bool ConsoleSyncTest::waitSynchronized(const QString &rel, int timeout_ms) const {
  return waitPair(
      rel, [](const PairRow &row) { return row.pair_state == PairState::Synchronized; }, timeout_ms);
}

} // namespace ovtessal::console_sync_test
