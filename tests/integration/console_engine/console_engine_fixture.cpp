/*
 * Runs one client against its own development server and looks at the outcome from both ends: the
 * client's databases and log on disk, and the server's documents over HTTP. The constructor shares
 * the workspace on the server, and bind() then has to succeed before the engine database can be
 * found, because its file name contains the uid stored in the manager database. Nothing is cached
 * between calls, so the wait functions simply repeat these reads until a condition holds or the
 * time runs out.
 */
#include "tests/integration/console_engine/console_engine_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace ovtessal::console_engine_test {

// The server member is declared before the client, so it is constructed first and destroyed last.
Account::Account(const QString &extra_config) : client(extra_config) {
  const test_support::TeamWorkspace team = test_support::share_team_workspace(server);
  workspace_uid = team.uid;
  workspace_path = team.path;
}

void Account::bind() {
  const auto result = client.bindServer(server, "alice", "alice-password");
  // A failed ASSERT leaves only this function; the calling test carries on unless it checks for
  // the failure itself.
  ASSERT_EQ(result.exit_code, 0) << result.output.toStdString() << client.logTail();
}

DatabaseReader Account::managerDb() const {
  return DatabaseReader(QDir(client.appHome()).filePath("manager.db"));
}

QString Account::engineUid() const {
  // Without an engine row this is an empty string, and db() would then look for "otessal_.db".
  return managerDb().column("SELECT uid FROM Engines").value(0);
}

QString Account::deviceId() const {
  return managerDb().config("device_id").toString();
}

DatabaseReader Account::db() const {
  return DatabaseReader(QDir(client.appHome()).filePath(QString("otessal_%1.db").arg(engineUid())));
}

QString Account::workspaceLocal() const {
  // Matches on the server uid, and skips a pair that has no local path yet, so callers can poll
  // until the result is not empty.
  for (const Pair &p : db().pairs())
    if (p.folderish && p.uid() == workspace_uid && !p.local_path.isEmpty())
      return p.local_path;
  return {};
}

QJsonObject Account::create(const QString &parent, const QString &title, const QByteArray &content,
                            const QString &type, const QString &as) {
  QJsonObject body{{"as", as}, {"parent", parent}, {"title", title}, {"type", type}};
  // Every other type sends its content, even when that is empty.
  if (type != "Folder" && type != "Workspace")
    body.insert("contentBase64", QString::fromLatin1(content.toBase64()));
  return server.control("documents/create", body);
}

QJsonObject Account::doc(const QString &ref) const {
  const auto reply = server.request("POST", "__test__/documents/get",
                                    QJsonDocument(QJsonObject{{"doc", ref}}).toJson(QJsonDocument::Compact),
                                    {{"Content-Type", "application/json"}});
  // Any other status becomes an empty object, which docLive() takes as not live and docDigest()
  // turns into an empty digest.
  return reply.status == 200 ? reply.json() : QJsonObject();
}

bool Account::docLive(const QString &ref) const {
  const QJsonObject d = doc(ref);
  return !d.isEmpty() && !d.value("isTrashed").toBool();
}

QByteArray Account::docDigest(const QString &ref) const {
  return doc(ref)
      .value("properties")
      .toObject()
      .value("file:content")
      .toObject()
      .value("digest")
      .toString()
      .toUtf8();
}

QStringList Account::childTitles(const QString &ref) const {
  const auto reply = server.request(
      "POST", "api/v1/automation/Document.Query",
      QJsonDocument(
          QJsonObject{{"params", QJsonObject{{"query", QString("SELECT * FROM Document WHERE "
                                                               "ecm:parentId = '%1' AND "
                                                               "ecm:isTrashed = 0")
                                                           .arg(doc(ref).value("uid").toString())}}}})
          .toJson(QJsonDocument::Compact),
      {{"Authorization", "Basic " + QByteArray("alice:alice-password").toBase64()},
       {"Content-Type", "application/json"}});
  QStringList titles;
  for (const auto &entry : reply.json().value("entries").toArray())
    titles << entry.toObject().value("title").toString();
  // Sorted so that expectations do not depend on the order of the server's reply.
  titles.sort();
  return titles;
}

bool Account::waitPair(const QString &local_path, const std::function<bool(const Pair &)> &condition,
                       int timeout_ms) const {
  return wait_until(
      [&] {
        const std::optional<Pair> p = db().pair(local_path);
        // A pair that does not exist yet counts as not ready, and the condition never sees it.
        return p && condition(*p);
      },
      timeout_ms);
}

bool Account::waitSynchronized(const QString &local_path, int timeout_ms) const {
  return waitPair(
      local_path,
      [](const Pair &p) { return p.pair_state == PairState::Synchronized && !p.remote_ref.isEmpty(); },
      timeout_ms);
}

QString Account::log() const {
  QFile file(QDir(client.appHome()).filePath("logs/ovtessal.log"));
  if (!file.open(QIODevice::ReadOnly))
    return {};
  return QString::fromUtf8(file.readAll());
}

bool Account::waitLog(const QString &text, int timeout_ms) const {
  // Searches the whole file, so a line from an earlier console run also matches; to await a
  // repeated message, compare counts from log().
  return wait_until([&] { return log().contains(text); }, timeout_ms);
}

std::string Account::dump() const {
  std::string out = "pairs:\n";
  // An unreadable database must not hide the log, so the error text takes the place of the pairs.
  try {
    for (const Pair &p : db().pairs())
      out += "  " + p.describe() + "\n";
  } catch (const std::exception &error) {
    out += std::string("  (") + error.what() + ")\n";
  }
  return out + "log:\n" + client.logTail(8000);
}

} // namespace ovtessal::console_engine_test
