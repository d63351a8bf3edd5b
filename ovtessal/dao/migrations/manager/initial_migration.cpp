// The manager database's layout at version 4.
#include "ovtessal/dao/migration.h"

namespace ovtessal::migrations {

namespace {
// Goes straight from an empty database (version 0) to version 4, with no steps for the versions
// between.
class M0004InitialMigration : public Migration {
public:
  QString name() const override { return "0004_initial_migration"; }
  int version() const override { return 4; }
  int previous_version() const override { return 0; }
  // IF NOT EXISTS leaves a table that is already there as it is, with its rows and its columns, so
  // running this again does no harm to stored data.
  void upgrade(sqlite::Connection &cursor) override {
    cursor.execute_script("CREATE TABLE IF NOT EXISTS Configuration (name VARCHAR NOT NULL, value VARCHAR, "
                          "PRIMARY KEY (name))");
    cursor.execute_script(
        "CREATE TABLE IF NOT EXISTS Engines (uid VARCHAR, engine VARCHAR NOT NULL, name VARCHAR, "
        "local_folder VARCHAR NOT NULL UNIQUE, PRIMARY KEY (uid))");
    cursor.execute_script("CREATE TABLE IF NOT EXISTS Notifications (uid VARCHAR UNIQUE, engine VARCHAR, "
                          "level VARCHAR, title VARCHAR, description VARCHAR, action VARCHAR, flags INT, "
                          "PRIMARY KEY (uid))");
    cursor.execute_script(
        "CREATE TABLE IF NOT EXISTS AutoLock (path VARCHAR, remote_id VARCHAR, process INT, "
        "PRIMARY KEY (path))");
    // Written last: if a CREATE above throws, this line is not reached and the file does not claim
    // a layout it lacks.
    cursor.execute_script("PRAGMA user_version = 4");
  }
  // Drops the tables with everything stored in them; a later upgrade brings back the tables, not
  // the rows.
  void downgrade(sqlite::Connection &cursor) override {
    for (const char *table : {"Configuration", "Engines", "Notifications", "AutoLock"})
      cursor.execute_script(QString("DROP TABLE IF EXISTS %1").arg(table));
    cursor.execute_script("PRAGMA user_version = 0");
  }
};
} // namespace

Migrations manager_migrations() {
  Migrations list;
  list.push_back(std::make_unique<M0004InitialMigration>());
  return list;
}

} // namespace ovtessal::migrations
