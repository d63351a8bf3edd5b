/*
 * Gives tests a direct look at the files of the client, mostly through small SQLite queries.
 * DatabaseReader builds the SQL and hands it to Query, which opens a connection, steps through the
 * rows and closes again when it goes out of scope, so no lock or state outlives a call. Rows of
 * the pair table are turned into PairRow by read_pair. The remaining helpers read extended
 * attributes, compute digests, write files and prepare a shared workspace through the server's
 * test controls.
 */
#include "tests/support/console_harness.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <sqlite3.h>
#include <stdexcept>
#include <sys/xattr.h>

namespace ovtessal::test_support {

namespace {

// A statement on a connection opened for one read.
class Query {
public:
  Query(const QString &path, const QString &sql, int flags = SQLITE_OPEN_READONLY) {
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db_, flags, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path.toStdString());
    // The client may hold a lock while a test reads, so SQLite retries for up to 10 seconds before
    // it reports the database as busy.
    sqlite3_busy_timeout(db_, 10000);
    if (sqlite3_prepare_v2(db_, sql.toUtf8().constData(), -1, &st_, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot prepare " + sql.toStdString() + ": " + sqlite3_errmsg(db_));
  }
  ~Query() {
    // The statement goes first: sqlite3_close refuses to close a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  Query(const Query &) = delete;
  Query &operator=(const Query &) = delete;

  // Indexes start at 1. Integers and booleans are stored as integers, so true becomes 1, and other
  // types as their text. SQLITE_TRANSIENT makes SQLite copy that text, which is needed because the
  // temporary UTF-8 buffer is gone after the call.
  void bind(int index, const QVariant &value) {
    if (value.type() == QVariant::Int || value.type() == QVariant::LongLong || value.type() == QVariant::Bool)
      sqlite3_bind_int64(st_, index, value.toLongLong());
    else
      sqlite3_bind_text(st_, index, value.toString().toUtf8().constData(), -1, SQLITE_TRANSIENT);
  }
  // Steps once: true means a row can be read, false that the statement is done. A statement
  // without result rows, such as an INSERT, runs completely in the first call.
  bool next() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW)
      return true;
    if (rc != SQLITE_DONE)
      throw std::runtime_error(std::string("query failed: ") + sqlite3_errmsg(db_));
    return false;
  }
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

// The order is a contract with read_pair, which reads by position from 0 (id) to 19 (error_count).
// A new column is best added at the end, with its index there.
const char *const kPairColumns =
    "id, local_path, local_parent_path, local_name, remote_ref, remote_parent_ref, remote_name, local_state, "
    "remote_state, pair_state, last_error, local_digest, remote_digest, folderish, remote_can_update, "
    "remote_can_delete, remote_can_rename, remote_can_create_child, remote_parent_path, error_count";

// A NULL number reads as 0 in SQLite, so a NULL flag becomes false and a NULL error count 0.
PairRow read_pair(const Query &q) {
  PairRow p;
  p.id = q.integer(0);
  p.local_path = q.text(1);
  p.local_parent_path = q.text(2);
  p.local_name = q.text(3);
  p.remote_ref = q.text(4);
  p.remote_parent_ref = q.text(5);
  p.remote_name = q.text(6);
  p.local_state = local_state_from_text(q.text(7)).value_or(LocalState::Unknown);
  p.remote_state = remote_state_from_text(q.text(8)).value_or(RemoteState::Unknown);
  p.pair_state = pair_state_from_text(q.text(9)).value_or(PairState::None);
  p.last_error = q.text(10);
  p.local_digest = q.text(11);
  p.remote_digest = q.text(12);
  p.folderish = q.integer(13) != 0;
  p.can_update = q.integer(14) != 0;
  p.can_delete = q.integer(15) != 0;
  p.can_rename = q.integer(16) != 0;
  p.can_create_child = q.integer(17) != 0;
  p.remote_parent_path = q.text(18);
  p.error_count = static_cast<int>(q.integer(19));
  return p;
}

} // namespace

// The first arg call takes strings only, so the numeric error count fills the seventh marker in a
// second call. A pair without an error ends in "error= x0".
std::string PairRow::describe() const {
  return QString("%1 [%2/%3 -> %4] ref=%5 error=%6 x%7")
      .arg(local_path, to_text(local_state), to_text(remote_state), to_text(pair_state), remote_ref,
           last_error)
      .arg(error_count)
      .toStdString();
}

bool DatabaseReader::exists() const {
  return QFile::exists(path_);
}

QList<PairRow> DatabaseReader::pairs() const {
  QList<PairRow> result;
  Query q(path_, QString("SELECT %1 FROM States ORDER BY local_path").arg(kPairColumns));
  while (q.next())
    result << read_pair(q);
  return result;
}

std::optional<PairRow> DatabaseReader::pair(const QStringList &local_paths) const {
  // One placeholder for each path, so quotes in a file name need no escaping: two paths give "IN
  // (?, ?)". An empty list gives "IN ()", which SQLite accepts and which matches nothing. Without
  // an ORDER BY, SQLite decides which row comes first when several match.
  QStringList marks;
  for (int i = 0; i < local_paths.size(); ++i)
    marks << "?";
  Query q(path_,
          QString("SELECT %1 FROM States WHERE local_path IN (%2)").arg(kPairColumns, marks.join(", ")));
  for (int i = 0; i < local_paths.size(); ++i)
    q.bind(i + 1, local_paths.at(i));
  if (q.next())
    return read_pair(q);
  return std::nullopt;
}

QVariant DatabaseReader::config(const QString &name) const {
  Query q(path_, "SELECT value FROM Configuration WHERE name = ?");
  q.bind(1, name);
  // A missing name and a stored NULL both end in the invalid QVariant; an empty text is returned
  // as a valid value.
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

QString engine_database_path(const QString &app_home) {
  // QDir sorts by name unless told otherwise, so with several databases the first by name is
  // taken.
  const QStringList found = QDir(app_home).entryList({"otessal_*.db"}, QDir::Files);
  return found.isEmpty() ? QString() : QDir(app_home).filePath(found.first());
}

void set_application_setting(const QString &app_home, const QString &name, const QVariant &value) {
  try {
    // The open flags lack SQLITE_OPEN_CREATE, so a missing manager.db is an error and not a new,
    // empty database. Any exception becomes a non-fatal test failure, and the caller carries on.
    Query q(QDir(app_home).filePath("manager.db"),
            "INSERT OR REPLACE INTO Configuration (name, value) VALUES (?, ?)", SQLITE_OPEN_READWRITE);
    q.bind(1, name);
    q.bind(2, value);
    q.next();
  } catch (const std::exception &error) {
    ADD_FAILURE() << "cannot store the setting " << name.toStdString() << ": " << error.what();
  }
}

std::optional<QByteArray> xattr(const QString &path, const QString &name) {
  const QByteArray p = QFile::encodeName(path);
  const QByteArray n = "user." + name.toUtf8();
  // A call with size 0 only asks for the length. The attribute can change before the second call:
  // a shorter value is cut to what was read, and a longer one no longer fits and gives nothing. An
  // empty attribute still counts as present.
  const ssize_t size = ::getxattr(p.constData(), n.constData(), nullptr, 0);
  if (size < 0)
    return std::nullopt;
  QByteArray value(size, '\0');
  const ssize_t got =
      ::getxattr(p.constData(), n.constData(), value.data(), static_cast<size_t>(value.size()));
  if (got < 0)
    return std::nullopt;
  value.truncate(got);
  return value;
}

QByteArray md5_hex(const QByteArray &data) {
  return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

QByteArray file_md5_hex(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return {};
  QCryptographicHash hash(QCryptographicHash::Md5);
  // Reads the file in blocks, so a large file is not loaded into memory at once.
  hash.addData(&file);
  return hash.result().toHex();
}

void write_file(const QString &path, const QByteArray &content) {
  QFile file(path);
  // A failed ASSERT returns from this function only, which is why it returns void; the calling
  // test goes on unless it checks for the failure itself.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(file.write(content), content.size());
}

// Needs a server with test controls. The workspace is created first because its uid is what the
// second call registers; control throws if either step is refused.
TeamWorkspace share_team_workspace(const DevServerHarness &server) {
  write_client_configuration(server, 1);
  const QJsonObject ws = server.control(
      "documents/create",
      {{"as", "alice"}, {"parent", "/default-domain/workspaces"}, {"type", "Workspace"}, {"title", "Team"}});
  TeamWorkspace team{ws.value("uid").toString(), ws.value("path").toString()};
  server.control("sync-roots", {{"as", "alice"}, {"doc", team.uid}});
  return team;
}

} // namespace ovtessal::test_support
