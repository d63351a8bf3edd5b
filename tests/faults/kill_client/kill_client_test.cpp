// The client killed (SIGKILL) at random points while it uploads and downloads, then started
// again: the two sides converge, every file has the same content on both, and no document is
// created twice. The points are drawn from a seed, printed so that a failing run can be
// repeated (OVTESSAL_FAULT_SEED); OVTESSAL_FAULT_KILLS sets the number of kills (3 by default,
// the fast case; a long run asks for 100 or more).
#include "tests/support/console_harness.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

namespace ovtessal::faults_test {
namespace {

using test_support::ConsoleClient;
using test_support::DevServerHarness;
using test_support::wait_until;

// Local files per round. Every third one (i = 0, 3, 6, 9) also brings a server file, so a round
// adds 16 documents and the default three rounds add 48.
constexpr int FILES_PER_ROUND = 12;

class KillClient : public ::testing::Test {
protected:
  void SetUp() override {
    const quint32 given = qEnvironmentVariableIntValue("OVTESSAL_FAULT_SEED");
    seed = given ? given : QRandomGenerator::global()->generate();
    // Tested for being set, not for its value, so an explicit 0 is kept: no round runs and the
    // workspace must then stay empty.
    kills = qEnvironmentVariableIsSet("OVTESSAL_FAULT_KILLS")
                ? qEnvironmentVariableIntValue("OVTESSAL_FAULT_KILLS")
                : 3;
    // Printed and flushed before anything is started, so the seed is known even if the setup
    // fails.
    std::cout << "fault seed " << seed << " (OVTESSAL_FAULT_SEED), kills " << kills << std::endl;
    random.seed(seed);
    server = std::make_unique<DevServerHarness>();
    client = std::make_unique<ConsoleClient>();
    const test_support::TeamWorkspace team = test_support::share_team_workspace(*server);
    ws_uid = team.uid;
    ws_path = team.path;
    const auto bind = client->bindServer(*server, "alice", "alice-password");
    ASSERT_EQ(bind.exit_code, 0) << bind.output.toStdString();
    start();
  }
  // Runs after a failed SetUp too, when the client may not exist yet or its console may already
  // have ended.
  void TearDown() override {
    if (client && client->consoleRunning())
      client->stopConsole();
  }

  // Starts the console, at first and after each kill. The first time it waits until the shared
  // workspace shows up as the single folder of the local folder; later `ws_local` is already set,
  // so the wait ends at once and transfers resume while the test goes on.
  void start() {
    client->startConsole();
    ASSERT_TRUE(wait_until(
        [&] {
          const QStringList found =
              QDir(client->localFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
          if (found.size() == 1)
            ws_local = QDir(client->localFolder()).filePath(found.first());
          // A console that has ended also stops the wait, so the check below reports its output
          // without spending the full minute.
          return !ws_local.isEmpty() || !client->consoleRunning();
        },
        60000))
        << client->logTail();
    ASSERT_TRUE(client->consoleRunning()) << client->consoleOutput().toStdString();
  }

  // Content of 1 to 199999 bytes, or slightly more, as whole numbers are appended until the size
  // is reached. The name on the first line makes every file's content different, so a digest under
  // the wrong title cannot pass. The draws come from the seeded generator in a fixed order: adding
  // one elsewhere changes all later sizes and kill points.
  QByteArray content(const QString &name) {
    QByteArray data = name.toUtf8() + "\n";
    const int size = int(random.bounded(1, 200000));
    while (data.size() < size)
      data += QByteArray::number(random.generate()) + " ";
    return data;
  }

  // The workspace's documents on the server: title -> digests (one per document of that title).
  QMap<QString, QStringList> server_files() const {
    const QJsonObject params{
        {"query",
         QString("SELECT * FROM Document WHERE ecm:parentId = '%1' AND ecm:isTrashed = 0").arg(ws_uid)}};
    const auto reply =
        server->request("POST", "api/v1/automation/Document.Query",
                        QJsonDocument(QJsonObject{{"params", params}}).toJson(QJsonDocument::Compact),
                        {{"Authorization", "Basic " + QByteArray("alice:alice-password").toBase64()},
                         {"Content-Type", "application/json"},
                         {"properties", "*"}});
    QMap<QString, QStringList> files;
    for (const auto &value : reply.json().value("entries").toArray()) {
      const QJsonObject doc = value.toObject();
      // Appended rather than assigned: two documents with the same title give a list of two
      // digests, which is how a duplicate shows.
      files[doc.value("title").toString()]
          << doc.value("properties").toObject().value("file:content").toObject().value("digest").toString();
    }
    return files;
  }

  quint32 seed = 0;
  int kills = 3;
  QRandomGenerator random;
  // Declared before the client, so that the client is destroyed first, while its server still
  // exists.
  std::unique_ptr<DevServerHarness> server;
  std::unique_ptr<ConsoleClient> client;
  QString ws_uid, ws_path, ws_local;
};

TEST_F(KillClient, TransfersConvergeAfterKillsAtRandomPoints) {
  QMap<QString, QByteArray> expected; // every file of the workspace and its content
  for (int round = 0; round < kills; ++round) {
    for (int i = 0; i < FILES_PER_ROUND; ++i) {
      const QString local_name = QString("local-%1-%2.txt").arg(round).arg(i);
      expected[local_name] = content(local_name);
      QFile file(QDir(ws_local).filePath(local_name));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(expected[local_name]);
      file.close();
      if (i % 3 == 0) {
        const QString remote_name = QString("server-%1-%2.txt").arg(round).arg(i);
        expected[remote_name] = content(remote_name);
        server->control("documents/create",
                        {{"as", "alice"},
                         {"parent", ws_path},
                         {"title", remote_name},
                         {"contentBase64", QString::fromLatin1(expected[remote_name].toBase64())}});
      }
    }
    // 50 to 1499 ms after the last file of the round, so the kill may fall before, during or after
    // its transfers.
    QThread::msleep(random.bounded(50, 1500));
    // SIGKILL cannot be caught, so the client gets no chance to save or clean up. A result of 0
    // also proves that the process still existed.
    ASSERT_EQ(::kill(pid_t(client->consolePid()), SIGKILL), 0);
    // The killed process must be gone before the next one starts on the same folder and databases.
    client->waitConsoleEnd(10000);
    start();
  }

  // Each expected name needs exactly one document with the right digest on the server, and a local
  // file with the same digest. A missing, partial or doubled upload fails the first comparison, a
  // missing or partial download the second.
  const auto converged = [&] {
    const QMap<QString, QStringList> remote = server_files();
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      const QString md5 = QString::fromLatin1(test_support::md5_hex(it.value()));
      if (remote.value(it.key()) != QStringList{md5})
        return false;
      if (test_support::file_md5_hex(QDir(ws_local).filePath(it.key())) != md5.toLatin1())
        return false;
    }
    // All expected titles were found above, so equal sizes mean that no other title exists, such
    // as a renamed conflict copy.
    return remote.size() == expected.size();
  };
  const bool done = wait_until(converged, 180000);
  // What differs, for the failure message.
  QStringList differences;
  // Asked again after the wait, so the list describes the state now; the verdict itself stays with
  // `done`.
  const QMap<QString, QStringList> remote = server_files();
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    const QString md5 = QString::fromLatin1(test_support::md5_hex(it.value()));
    if (remote.value(it.key()) != QStringList{md5})
      differences << it.key() + " on the server: " + remote.value(it.key()).join(",");
    if (test_support::file_md5_hex(QDir(ws_local).filePath(it.key())) != md5.toLatin1())
      differences << it.key() + " locally";
  }
  for (const QString &title : remote.keys())
    if (!expected.contains(title))
      differences << title + " is not expected on the server";
  EXPECT_TRUE(done) << "seed " << seed << ": " << differences.join("; ").toStdString() << "\n"
                    << client->logTail();
}

} // namespace
} // namespace ovtessal::faults_test
