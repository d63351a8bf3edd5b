/*
 * Builds the CREATE TABLE statements of the engine database from one map of definitions, and adds
 * single columns to existing tables. create_table runs what create_statement puts together from
 * the text found under the table's name. With IF NOT EXISTS an existing table keeps its layout,
 * however old, so a column new to a definition does not reach it that way; add_column covers that
 * case.
 */
#include "ovtessal/dao/migrations/engine/schema.h"

#include "ovtessal/core/exceptions.h"

#include <QMap>

namespace ovtessal::migrations::engine {

namespace {
// Each value starts with the table's own name, because create_statement puts it directly after
// CREATE TABLE. The UNIQUE pairs of States do not restrict rows whose remote_ref is null, since
// SQLite treats nulls as distinct there: many items without a remote reference can coexist.
// SessionItems declares no key, so its order comes from the implicit rowid.
const QMap<QString, QString> &definitions() {
  static const QMap<QString, QString> tables = {
      {"Configuration", "Configuration (name VARCHAR NOT NULL, value VARCHAR, PRIMARY KEY (name))"},
      {"Filters", "Filters (path STRING NOT NULL, PRIMARY KEY (path))"},
      {"RemoteScan", "RemoteScan (path STRING NOT NULL, PRIMARY KEY (path))"},
      {"ToRemoteScan", "ToRemoteScan (path STRING NOT NULL, PRIMARY KEY (path))"},
      {"States",
       "States (id INTEGER NOT NULL, last_local_updated TIMESTAMP, last_remote_updated TIMESTAMP, "
       "local_digest VARCHAR, remote_digest VARCHAR, local_path VARCHAR, remote_ref VARCHAR, "
       "local_parent_path VARCHAR, remote_parent_ref VARCHAR, remote_parent_path VARCHAR, local_name "
       "VARCHAR, "
       "remote_name VARCHAR, size INTEGER DEFAULT (0), folderish INTEGER, local_state VARCHAR "
       "DEFAULT('unknown'), "
       "remote_state VARCHAR DEFAULT('unknown'), pair_state VARCHAR DEFAULT('unknown'), remote_can_rename "
       "INTEGER, "
       "remote_can_delete INTEGER, remote_can_update INTEGER, remote_can_create_child INTEGER, "
       "last_remote_modifier VARCHAR, last_sync_date TIMESTAMP, error_count INTEGER DEFAULT (0), "
       "last_sync_error_date TIMESTAMP, last_error VARCHAR, last_error_details TEXT, version INTEGER DEFAULT "
       "(0), "
       "processor INTEGER DEFAULT (0), last_transfer VARCHAR, creation_date TIMESTAMP, "
       "duplicate_behavior VARCHAR DEFAULT ('create'), session INTEGER DEFAULT (0), PRIMARY KEY (id), "
       "UNIQUE(remote_ref, remote_parent_ref), UNIQUE(remote_ref, local_path))"},
      {"Downloads",
       "Downloads (uid INTEGER NOT NULL, path VARCHAR UNIQUE, status INTEGER, engine VARCHAR DEFAULT NULL, "
       "is_direct_edit INTEGER DEFAULT 0, progress REAL, filesize INTEGER DEFAULT 0, doc_pair INTEGER "
       "UNIQUE, "
       "tmpname VARCHAR, url VARCHAR, PRIMARY KEY (uid))"},
      {"Uploads", "Uploads (uid INTEGER NOT NULL, path VARCHAR, status INTEGER, engine VARCHAR DEFAULT NULL, "
                  "is_direct_edit INTEGER DEFAULT 0, is_direct_transfer INTEGER DEFAULT 0, progress REAL, "
                  "filesize INTEGER DEFAULT 0, doc_pair INTEGER UNIQUE, batch VARCHAR, chunk_size INTEGER, "
                  "remote_parent_path VARCHAR DEFAULT NULL, remote_parent_ref VARCHAR DEFAULT NULL, "
                  "request_uid VARCHAR DEFAULT NULL, PRIMARY KEY (uid))"},
      {"Sessions", "Sessions (uid INTEGER NOT NULL, status INTEGER, remote_ref VARCHAR, remote_path VARCHAR, "
                   "uploaded INTEGER DEFAULT (0), total INTEGER, engine VARCHAR DEFAULT '', "
                   "created_on DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, completed_on DATETIME, "
                   "description VARCHAR DEFAULT '', planned_items INTEGER, PRIMARY KEY (uid))"},
      {"SessionItems", "SessionItems (session_id INTEGER NOT NULL, data VARCHAR NOT NULL)"},
  };
  return tables;
}
} // namespace

// A separate list, because QMap iterates in key order and would put Downloads before Filters. A
// table added to the definitions has to be added here too.
const QStringList &table_names() {
  static const QStringList names = {"Configuration", "Filters", "RemoteScan", "ToRemoteScan", "States",
                                    "Downloads",     "Uploads", "Sessions",   "SessionItems"};
  return names;
}

QString create_statement(const QString &table, bool if_not_exists) {
  const auto found = definitions().constFind(table);
  // An unknown name stops here, before any SQL is run.
  if (found == definitions().constEnd())
    throw ValueError(QString("Unknown table %1").arg(table));
  return QString("CREATE TABLE %1%2").arg(if_not_exists ? "IF NOT EXISTS " : "", *found);
}

void create_table(sqlite::Connection &cursor, const QString &table, bool if_not_exists) {
  cursor.execute_script(create_statement(table, if_not_exists));
}

void add_column(sqlite::Connection &cursor, const QString &table, const QString &column,
                const QString &type_and_default) {
  // A column already present ends the call, so a step can be repeated, or run on a table created
  // from the current definition. A missing table yields no rows here and fails at the ALTER TABLE
  // instead.
  for (const sqlite::Row &row : cursor.query("SELECT name FROM pragma_table_info(?)", {table}))
    if (row.value(0).toString() == column)
      return;
  // Identifiers cannot be bound as parameters, hence the quoting. type_and_default goes in as raw
  // SQL, for example INTEGER DEFAULT 0.
  cursor.execute_script(
      QString("ALTER TABLE %1 ADD COLUMN %2 %3")
          .arg(sqlite::quote_identifier(table), sqlite::quote_identifier(column), type_and_default));
}

} // namespace ovtessal::migrations::engine
