/*
 * Gives the console tests their view of both sides: the client's SQLite databases, log and file
 * attributes, and the documents on the development server. Every database read goes through a
 * Query that opens its own connection, steps one statement and closes again, so a condition polled
 * by wait_until sees what the client committed in the meantime. Account finds the engine database
 * in two steps, reading the engine's uid from manager.db and building the file name from it. The
 * wait functions repeat such reads until a condition holds or the timeout ends.
 */
#include "tests/integration/console_engine/console_engine_fixture.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <sqlite3.h>
#include <stdexcept>
#include <sys/xattr.h>

namespace ovtessal::console_engine_test {

namespace {

// A statement on a connection opened for one read.
class Query {
public:
  // The flags hold no SQLITE_OPEN_CREATE, so a missing database is an error here and not a new,
  // empty file.
  Query(const QString &path, const QString &sql, int flags = SQLITE_OPEN_READONLY) {
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db_, flags, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path.toStdString());
    // The running client may hold a lock on the same file; SQLite then retries for up to ten
    // seconds before it reports busy.
    sqlite3_busy_timeout(db_, 10000);
    if (sqlite3_prepare_v2(db_, sql.toUtf8().constData(), -1, &st_, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot prepare " + sql.toStdString() + ": " + sqlite3_errmsg(db_));
  }
  // The statement goes first: sqlite3_close refuses a connection that still has unfinalized
  // statements.
  ~Query() {
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  // A copy would finalize the statement and close the connection a second time.
  Query(const Query &) = delete;
  Query &operator=(const Query &) = delete;

  // Indexes start at 1, unlike the column numbers of the readers below. Text is bound from a
  // temporary byte array, so SQLITE_TRANSIENT is needed to make SQLite take its own copy before
  // the array is gone.
  void bind(int index, const QVariant &value) {
    if (value.type() == QVariant::Int || value.type() == QVariant::LongLong || value.type() == QVariant::Bool)
      sqlite3_bind_int64(st_, index, value.toLongLong());
    else
      sqlite3_bind_text(st_, index, value.toString().toUtf8().constData(), -1, SQLITE_TRANSIENT);
  }
  // False means that the statement ran to its end; any other result, including a lock that
  // outlasts the busy timeout, throws.
  bool next() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW)
      return true;
    if (rc != SQLITE_DONE)
      throw std::runtime_error(std::string("query failed: ") + sqlite3_errmsg(db_));
    return false;
  }
  // SQL NULL becomes a null QString; callers that must tell it from empty text can ask null().
  QString text(int column) const {
    const auto *value = reinterpret_cast<const char *>(sqlite3_column_text(st_, column));
    return value ? QString::fromUtf8(value) : QString();
  }
  bool null(int column) const { return sqlite3_column_type(st_, column) == SQLITE_NULL; }
  qint64 integer(int column) const { return sqlite3_column_int64(st_, column); }

private:
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *st_ = nullptr;
};

// The order is a contract with read_pair, which fetches by position: a new column goes at the end
// or shifts the numbers there.
const char *const kPairColumns =
    "id, local_path, local_parent_path, local_name, remote_ref, remote_parent_ref, remote_name, local_state, "
    "remote_state, pair_state, last_error, local_digest, remote_digest, folderish, remote_can_update, "
    "remote_can_delete, remote_can_rename, remote_can_create_child, remote_parent_path";

// Needs a current row, so next() must have returned true. A NULL flag reads as 0 and thus as
// false.
Pair read_pair(const Query &q) {
  Pair p;
  p.id = q.integer(0);
  p.local_path = q.text(1);
  p.local_parent_path = q.text(2);
  p.local_name = q.text(3);
  p.remote_ref = q.text(4);
  p.remote_parent_ref = q.text(5);
  p.remote_name = q.text(6);
  p.local_state = q.text(7);
  p.remote_state = q.text(8);
  p.pair_state = q.text(9);
  p.last_error = q.text(10);
  p.local_digest = q.text(11);
  p.remote_digest = q.text(12);
  p.folderish = q.integer(13) != 0;
  p.can_update = q.integer(14) != 0;
  p.can_delete = q.integer(15) != 0;
  p.can_rename = q.integer(16) != 0;
  p.can_create_child = q.integer(17) != 0;
  p.remote_parent_path = q.text(18);
  return p;
}

} // namespace

std::string Pair::describe() const {
  // The one call with all arguments substitutes in a single pass, so a "%2" inside a file name
  // stays as it is.
  return QString("%1 [%2/%3 -> %4] ref=%5 error=%6")
      .arg(local_path, local_state, remote_state, pair_state, remote_ref, last_error)
      .toStdString();
}

bool DatabaseReader::exists() const {
  return QFile::exists(path_);
}

QList<Pair> DatabaseReader::pairs() const {
  QList<Pair> result;
  Query q(path_, QString("SELECT %1 FROM States ORDER BY local_path").arg(kPairColumns));
  while (q.next())
    result << read_pair(q);
  return result;
}

std::optional<Pair> DatabaseReader::pair(const QString &local_path) const {
  Query q(path_, QString("SELECT %1 FROM States WHERE local_path = ?").arg(kPairColumns));
  // Binding the path spares any escaping of quotes in file names.
  q.bind(1, local_path);
  if (q.next())
    return read_pair(q);
  return std::nullopt;
}

QVariant DatabaseReader::config(const QString &name) const {
  Query q(path_, "SELECT value FROM Configuration WHERE name = ?");
  q.bind(1, name);
  // A stored NULL gives the same invalid variant as an absent name; other values come back as
  // text, a stored 0 as "0".
  if (q.next() && !q.null(0))
    return q.text(0);
  return {};
}

QStringList DatabaseReader::filters() const {
  return column("SELECT path FROM Filters ORDER BY path");
}

QStringList DatabaseReader::column(const QString &sql) const {
  QStringList result;
  Query q(path_, sql);
  while (q.next())
    result << q.text(0);
  return result;
}

void set_application_setting(const QString &app_home, const QString &name, const QVariant &value) {
  Query q(QDir(app_home).filePath("manager.db"),
          "INSERT OR REPLACE INTO Configuration (name, value) VALUES (?, ?)", SQLITE_OPEN_READWRITE);
  q.bind(1, name);
  q.bind(2, value);
  // This step executes the insert. It returns no row, so the result says nothing, and a failure
  // throws.
  q.next();
}

std::optional<QByteArray> xattr(const QString &path, const QString &name) {
  const QByteArray p = QFile::encodeName(path);
  const QByteArray n = "user." + name.toUtf8();
  // With a zero size, getxattr only reports the length of the value. An attribute that exists but
  // is empty therefore gives an empty array, not nullopt.
  const ssize_t size = ::getxattr(p.constData(), n.constData(), nullptr, 0);
  if (size < 0)
    return std::nullopt;
  QByteArray value(size, '\0');
  const ssize_t got =
      ::getxattr(p.constData(), n.constData(), value.data(), static_cast<size_t>(value.size()));
  // The attribute can vanish or grow between the two calls, which makes the second one fail.
  if (got < 0)
    return std::nullopt;
  value.truncate(got);
  return value;
}

void write_file(const QString &path, const QByteArray &content) {
  QFile file(path);
  // A failed ASSERT leaves only this function; the caller goes on with the failure recorded.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(file.write(content), content.size());
}

QByteArray md5_hex(const QByteArray &data) {
  return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

// The server is declared before the client, so it is constructed first and destroyed last.
Account::Account(const QString &extra_config) : client(extra_config) {
  // The engines start once the server's client configuration was read; polls every second.
  test_support::write_client_configuration(server, 1);
  const QJsonObject ws = server.control(
      "documents/create",
      {{"as", "alice"}, {"parent", "/default-domain/workspaces"}, {"type", "Workspace"}, {"title", "Team"}});
  workspace_uid = ws.value("uid").toString();
  workspace_path = ws.value("path").toString();
  server.control("sync-roots", {{"as", "alice"}, {"doc", workspace_uid}});
}

void Account::bind() {
  const auto result = client.bindServer(server, "alice", "alice-password");
  ASSERT_EQ(result.exit_code, 0) << result.output.toStdString() << client.logTail();
}

DatabaseReader Account::managerDb() const {
  return DatabaseReader(QDir(client.appHome()).filePath("manager.db"));
}

QString Account::engineUid() const {
  // Takes the first engine, or an empty string when none is bound yet.
  return managerDb().column("SELECT uid FROM Engines").value(0);
}

QString Account::deviceId() const {
  return managerDb().config("device_id").toString();
}

DatabaseReader Account::db() const {
  return DatabaseReader(QDir(client.appHome()).filePath(QString("otessal_%1.db").arg(engineUid())));
}

QString Account::workspaceLocal() const {
  // Matches by document uid, since the local name is the client's choice. A row still without a
  // local path is passed over, so polling callers keep waiting.
  for (const Pair &p : db().pairs())
    if (p.folderish && p.uid() == workspace_uid && !p.local_path.isEmpty())
      return p.local_path;
  return {};
}

QJsonObject Account::create(const QString &parent, const QString &title, const QByteArray &content,
                            const QString &type, const QString &as) {
  QJsonObject body{{"as", as}, {"parent", parent}, {"title", title}, {"type", type}};
  // Folders and workspaces carry no content, so whatever was passed for them is dropped.
  if (type != "Folder" && type != "Workspace")
    body.insert("contentBase64", QString::fromLatin1(content.toBase64()));
  return server.control("documents/create", body);
}

QJsonObject Account::doc(const QString &ref) const {
  const auto reply = server.request("POST", "__test__/documents/get",
                                    QJsonDocument(QJsonObject{{"doc", ref}}).toJson(QJsonDocument::Compact),
                                    {{"Content-Type", "application/json"}});
  return reply.status == 200 ? reply.json() : QJsonObject();
}

bool Account::docLive(const QString &ref) const {
  const QJsonObject d = doc(ref);
  // A trashed document is still returned by the server, hence the second check.
  return !d.isEmpty() && !d.value("isTrashed").toBool();
}

QByteArray Account::docDigest(const QString &ref) const {
  // A missing step in the chain yields an empty object, so a document without a file ends as an
  // empty digest.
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
  // Sorting is by character code, capitals first: "G" comes before "case.txt".
  titles.sort();
  return titles;
}

bool Account::waitPair(const QString &local_path, const std::function<bool(const Pair &)> &condition,
                       int timeout_ms) const {
  return wait_until(
      [&] {
        const std::optional<Pair> p = db().pair(local_path);
        // A pair that does not exist yet counts as not reached, and the condition is never called
        // without one.
        return p && condition(*p);
      },
      timeout_ms);
}

bool Account::waitSynchronized(const QString &local_path, int timeout_ms) const {
  return waitPair(
      local_path, [](const Pair &p) { return p.pair_state == "synchronized" && !p.remote_ref.isEmpty(); },
      timeout_ms);
}

QString Account::log() const {
  QFile file(QDir(client.appHome()).filePath("logs/ovtessal.log"));
  // No log file yet reads as empty, so waitLog simply polls on.
  if (!file.open(QIODevice::ReadOnly))
    return {};
  return QString::fromUtf8(file.readAll());
}

bool Account::waitLog(const QString &text, int timeout_ms) const {
  // The whole log is searched, so a line from an earlier run matches at once; a test that restarts
  // the client has to count occurrences instead.
  return wait_until([&] { return log().contains(text); }, timeout_ms);
}

std::string Account::dump() const {
  std::string out = "pairs:\n";
  // This text goes into failure messages, so an unreadable database is reported in it and the log
  // still follows.
  try {
    for (const Pair &p : db().pairs())
      out += "  " + p.describe() + "\n";
  } catch (const std::exception &error) {
    out += std::string("  (") + error.what() + ")\n";
  }
  return out + "log:\n" + client.logTail(8000);
}

} // namespace ovtessal::console_engine_test
