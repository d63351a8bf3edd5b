// The real `otessal console` bound to the development server: the user "alice" owns a workspace
// registered as a synchronization root, the client is bound with its default local folder and
// runs until the test ends. Helpers act on either side and wait for the other side to follow.
#pragma once

#include "tests/support/console_harness.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out) {
  *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace ovtessal::console_sync_test {

using test_support::ConsoleClient;
using test_support::DevServerHarness;

// Deadline of a wait for a change to go through: a few small files take seconds, and the suite runs
// beside the others on a loaded machine. Waits that outlast a retry delay say so.
constexpr int WAIT_MS = 60000;
// A retry comes a minute after the first error.
constexpr int RETRY_WAIT_MS = 120000;

using test_support::file_md5_hex;
using test_support::md5_hex;
using test_support::PairRow;

class ConsoleSyncTest : public ::testing::Test {
protected:
  // Lines added to the [test] section of the client's config.ini.
  virtual QString extraConfig() const { return {}; }
  // Runs once the account is bound, before the console starts.
  virtual void beforeConsole() {}
  // Stores a user setting in the application database, as the settings window does.
  void storeSetting(const QString &name, const QString &value) const;

  void SetUp() override;
  void TearDown() override;

  // Server side; `rel` is a path below the workspace ("a/b.txt").
  QString serverPath(const QString &rel) const { return ws_path_ + (rel.isEmpty() ? "" : "/" + rel); }
  QJsonObject createRemoteFile(const QString &parent_rel, const QString &title, const QByteArray &content);
  QJsonObject createRemoteFolder(const QString &parent_rel, const QString &title);
  // New content for a document (a uid), as another user saves it.
  QJsonObject modifyRemote(const QString &uid, const QString &name, const QByteArray &content);
  // The document at the path as alice sees it, or nothing.
  std::optional<QJsonObject> remoteDoc(const QString &rel) const;
  std::optional<QJsonObject> remoteDocById(const QString &uid) const;
  // Waits until the document at the path exists and holds the content.
  bool waitRemoteContent(const QString &rel, const QByteArray &content, int timeout_ms = WAIT_MS) const;
  bool waitRemote(const QString &rel, const std::function<bool(const QJsonObject &)> &check,
                  int timeout_ms = WAIT_MS) const;
  // Change-log entries of the server for one document.
  QStringList eventNames(const QString &uid) const;

  // Local side, below the workspace's local folder.
  QString localPath(const QString &rel) const;
  void writeLocal(const QString &rel, const QByteArray &content) const;
  QByteArray readLocal(const QString &rel) const;
  bool waitLocalContent(const QString &rel, const QByteArray &content, int timeout_ms = WAIT_MS) const;
  bool waitLocalGone(const QString &rel, int timeout_ms = WAIT_MS) const;

  // The engine database's pair at a local path below the workspace.
  std::optional<PairRow> pair(const QString &rel) const;
  bool waitPair(const QString &rel, const std::function<bool(const PairRow &)> &check,
                int timeout_ms = WAIT_MS) const;
  // Waits until the pair is synchronized.
  bool waitSynchronized(const QString &rel, int timeout_ms = WAIT_MS) const;
  // The pair at the path as text, for failure messages.
  std::string describe(const QString &rel) const;
  // Pairs whose state is neither synchronized nor unsynchronized, as text (empty when none).
  QString pendingPairs() const;

  // Starts the console again and waits until it is back at work.
  void startConsole();
  bool stopConsole();

  // The lines of the application's log that contain the text.
  QString logLines(const QString &text) const;
  // For failure messages.
  std::string tail() const { return client_->logTail(8000); }

  std::unique_ptr<DevServerHarness> server_;
  std::unique_ptr<ConsoleClient> client_;
  QString ws_uid_, ws_path_;
  QString ws_local_name_; // the workspace's folder in the local root

private:
  QString databasePath() const;
};

} // namespace ovtessal::console_sync_test
