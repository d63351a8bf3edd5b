/*
 * Gathers the state of each account bound in a home folder and prints it as text.
 * run_status_command calls read_home_status, which takes the accounts from manager.db and has
 * read_engine fill one AccountStatus from each account's own database; print_home_status then
 * works on these plain values alone. A database error in one account is kept in that account's
 * error field, so the others are still shown, while a DatabaseError from manager.db travels up and
 * becomes exit code 1.
 */
#include "ovtessal/account_status.h"

#include "ovtessal/auth/token.h"
#include "ovtessal/core/local_path.h"
#include "ovtessal/core/pair_states.h"
#include "ovtessal/dao/sqlite.h"
#include "ovtessal/pid_lock_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <QUrl>

#include <iostream>
#include <memory>

namespace ovtessal {

namespace {

// first_paths fetches one path more than this and with_paths cuts the list back to it.
constexpr int LISTED_PATHS = 5;

// Opens a database for reading only. A file beside which no write-ahead log or rollback journal
// exists has no process writing it: it is read as an immutable file, which opens no companion
// file at all (a plain read-only connection to a write-ahead-log database would leave an empty
// log and a shared-memory file behind). Otherwise a process is at work, and its files are
// shared read-only.
std::unique_ptr<sqlite::Connection> open_for_reading(const QString &path) {
  const bool in_use = QFileInfo::exists(path + "-wal") || QFileInfo::exists(path + "-journal");
  auto connection = std::make_unique<sqlite::Connection>(
      path, in_use ? sqlite::Connection::Mode::ReadOnly : sqlite::Connection::Mode::Immutable, 2000);
  // query_only makes SQLite refuse statements that would change the database, a second guard
  // besides the open mode.
  connection->scalar("PRAGMA query_only = 1");
  return connection;
}

// Asks SQLite's own catalogue, which also answers for a database without tables, where selecting
// from the missing table would raise an error.
bool has_table(sqlite::Connection &db, const QString &table) {
  return db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table})
             .toLongLong() > 0;
}

QString config_value(sqlite::Connection &db, const QString &name) {
  return db.scalar("SELECT value FROM Configuration WHERE name = ?", {name}).toString();
}

// `condition` becomes part of the SQL text, so it must be fixed text from this code; values belong
// in `params`. Their placeholders come before the one of LIMIT, and since + binds tighter than <<,
// a copy of `params` gets 6 as its last value.
QStringList first_paths(sqlite::Connection &db, const QString &condition, const QVariantList &params) {
  QStringList paths;
  const sqlite::Rows rows =
      db.query("SELECT local_path FROM States WHERE " + condition + " ORDER BY local_path LIMIT ?",
               QVariantList(params) << LISTED_PATHS + 1);
  for (const sqlite::Row &row : rows) {
    paths << LocalRef(row.value(0).toString()).text();
  }
  return paths;
}

// A missing file, missing tables and an SQLite error all return normally with account.error set.
// Fields read before an SQLite error keep their values, so a caller has to look at error before
// using the rest.
void read_engine(AccountStatus &account, const QString &path, int max_errors) {
  if (!QFileInfo::exists(path)) {
    account.error = QString("its database %1 is missing").arg(path);
    return;
  }
  try {
    std::unique_ptr<sqlite::Connection> db = open_for_reading(path);
    if (!has_table(*db, "Configuration") || !has_table(*db, "States")) {
      account.error = QString("its database %1 is not set up yet").arg(path);
      return;
    }
    account.server_url = config_value(*db, "server_url");
    account.user = config_value(*db, "remote_user");
    // Only the fact that a token is stored is kept; the token itself does not reach AccountStatus.
    account.has_credentials = !config_value(*db, REMOTE_TOKEN_KEY).isEmpty();
    account.last_sync_date = config_value(*db, "last_sync_date");
    // One pass over the pairs for every count.
    const QString synchronized = to_text(PairState::Synchronized);
    const QString unsynchronized = to_text(PairState::Unsynchronized);
    const QString conflicted = to_text(PairState::Conflicted);
    // A comparison is 1 or 0 in SQLite, so SUM counts the rows where it holds; over an empty table
    // SUM is NULL, which COALESCE turns into 0. With max_errors 3, a pair that is in none of the
    // three states is pending at error_count 3 and failed at 4. The counts can overlap: a
    // conflicted pair with error_count 4 is both conflicted and failed.
    const sqlite::Row counts =
        db->query_one("SELECT "
                      "COALESCE(SUM(pair_state NOT IN (?1, ?2, ?3) AND error_count <= ?4), 0), "
                      "COALESCE(SUM(pair_state = ?3), 0), "
                      "COALESCE(SUM(error_count > ?4), 0), "
                      "COALESCE(SUM(pair_state = ?2), 0), "
                      "COALESCE(SUM(pair_state = ?1 AND folderish = 0), 0) "
                      "FROM States",
                      {synchronized, unsynchronized, conflicted, max_errors});
    account.pending = counts.value(0).toLongLong();
    account.conflicted = counts.value(1).toLongLong();
    account.failed = counts.value(2).toLongLong();
    account.unsynchronized = counts.value(3).toLongLong();
    account.synchronized_files = counts.value(4).toLongLong();
    if (account.conflicted)
      account.conflicted_paths = first_paths(*db, "pair_state = ?", {conflicted});
    if (account.failed)
      account.failed_paths = first_paths(*db, "error_count > ?", {max_errors});
  } catch (const sqlite::DatabaseError &error) {
    account.error = QString("its database %1 cannot be read: %2").arg(path, error.message());
  }
}

// The process that holds the home's single-instance lock, read without touching the file.
std::optional<qint64> running_instance(const QString &home) {
  const QString path = QDir(home).filePath("ovtessal_qt.pid");
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return std::nullopt;
  bool ok = false;
  // Reads at most 64 bytes; content that is not a whole number after trimming counts as no running
  // instance.
  const qint64 pid = QString::fromUtf8(file.read(64)).trimmed().toLongLong(&ok);
  if (!ok)
    return std::nullopt;
  // The system can give the id of an ended process to a new one. The holder must have existed when
  // the file was written, so with a file modified at 10:00, a process created at 10:05 is a
  // stranger and one created at 09:59 is accepted.
  const std::optional<qint64> created = process_creation_time_ms(pid);
  if (!created || *created > QFileInfo(path).lastModified().toMSecsSinceEpoch())
    return std::nullopt;
  return pid;
}

// Text that does not have the stored format comes back unchanged instead of being lost.
QString local_time(const QString &utc) {
  QDateTime time = QDateTime::fromString(utc, "yyyy-MM-dd HH:mm:ss");
  if (!time.isValid())
    return utc;
  // The parsed time is taken as local at first. Setting the zone keeps the clock digits and
  // changes only their meaning, so 12:00:00 is shown as 14:00:00 where local time is two hours
  // ahead of UTC.
  time.setTimeZone(QTimeZone::utc());
  return time.toLocalTime().toString("yyyy-MM-dd HH:mm:ss");
}

// "2 conflicted (a.txt, b.txt)".
QString with_paths(qint64 count, const QString &what, const QStringList &paths) {
  if (count == 0 || paths.isEmpty())
    return QString("%1 %2").arg(count).arg(what);
  // With 7 conflicted items `paths` holds 6 entries: 5 are shown, followed by "...". With exactly
  // 5 items no dots are added.
  QStringList shown = paths.mid(0, LISTED_PATHS);
  if (count > shown.size())
    shown << "...";
  return QString("%1 %2 (%3)").arg(count).arg(what, shown.join(", "));
}

} // namespace

// A home without manager.db, or with one that has no Engines table yet, gives an empty account
// list and no error.
HomeStatus read_home_status(const QString &home, int max_errors) {
  HomeStatus status;
  status.home = home;
  status.running_pid = running_instance(home);
  const QString manager_db = QDir(home).filePath("manager.db");
  if (!QFileInfo::exists(manager_db))
    return status;
  std::unique_ptr<sqlite::Connection> db = open_for_reading(manager_db);
  if (!has_table(*db, "Engines"))
    return status;
  for (const sqlite::Row &row : db->query("SELECT uid, name, local_folder FROM Engines ORDER BY rowid")) {
    AccountStatus account;
    account.uid = row.value(0).toString();
    account.name = row.value(1).toString();
    account.local_folder = row.value(2).toString();
    // The file name has to stay the same as the one Accounts::get_engine_db builds.
    read_engine(account, QDir(home).filePath(QString("otessal_%1.db").arg(account.uid)), max_errors);
    status.accounts << account;
  }
  return status;
}

void print_home_status(const HomeStatus &status, std::ostream &out) {
  const auto line = [&out](const QString &text) { out << text.toStdString() << '\n'; };
  if (status.accounts.isEmpty()) {
    line(QString("No account is bound in %1. Bind one with: otessal bind-server USERNAME URL --local-folder "
                 "FOLDER")
             .arg(status.home));
    return;
  }
  for (const AccountStatus &account : status.accounts) {
    const QUrl url(account.server_url);
    // QUrl::port() is -1 when the address names no port, and then the host stands alone.
    const QString host = url.port() > 0 ? QString("%1:%2").arg(url.host()).arg(url.port()) : url.host();
    // The user is empty when the account's database could not be read, so the stored name serves
    // as the heading.
    line(account.user.isEmpty() ? account.name : QString("%1@%2").arg(account.user, host));
    line("  folder:               " + account.local_folder);
    if (!account.error.isEmpty()) {
      line("  state:                unknown: " + account.error);
      // Without a readable database the counts are no more than their defaults, so they are not
      // printed.
      continue;
    }
    line("  server:               " + account.server_url);
    QString state;
    // Tested before the running process, because an account without a token needs a new binding
    // whether or not a process runs.
    if (!account.has_credentials)
      state = QString("no credentials: bind the account again with: otessal unbind-server --local-folder "
                      "\"%3\", then "
                      "otessal bind-server %1 %2 --local-folder \"%3\"")
                  .arg(account.user, account.server_url, account.local_folder);
    else if (status.running_pid)
      state = QString("running (process %1)").arg(*status.running_pid);
    else
      state = "not running (start it with: otessal console)";
    line("  state:                " + state);
    line("  last synchronization: " +
         (account.last_sync_date.isEmpty() ? QStringLiteral("never") : local_time(account.last_sync_date)));
    line(QString("  items:                %1 synchronized files, %2 pending, %3, %4, %5 not synchronized")
             .arg(account.synchronized_files)
             .arg(account.pending)
             .arg(with_paths(account.conflicted, "conflicted", account.conflicted_paths),
                  with_paths(account.failed, "failed", account.failed_paths))
             .arg(account.unsynchronized));
  }
  out.flush();
}

int run_status_command(const QString &home, int max_errors, std::ostream &out) {
  try {
    // Reading is complete before the first line is printed, so a failure on manager.db leaves no
    // partial status on `out`.
    print_home_status(read_home_status(home, max_errors), out);
    return 0;
  } catch (const sqlite::DatabaseError &error) {
    out.flush();
    std::cerr
        << QString("Cannot read %1: %2").arg(QDir(home).filePath("manager.db"), error.message()).toStdString()
        << std::endl;
    return 1;
  }
}

} // namespace ovtessal
