// The engine database's layout as old releases left it at version 21.
#include "ovtessal/dao/migration.h"
#include "ovtessal/dao/migrations/engine/schema.h"

namespace ovtessal::migrations {

namespace {
class M0021InitialMigration : public Migration {
public:
  QString name() const override { return "0021_initial_migration"; }
  int version() const override { return 21; }
  int previous_version() const override { return 0; }
  void upgrade(sqlite::Connection &cursor) override {
    // Builds from the shared definitions, so an edit there also changes what this step creates.
    for (const QString &table : engine::table_names())
      engine::create_table(cursor, table);
  }
  void downgrade(sqlite::Connection &cursor) override {
    // Drops the tables with all their rows; IF EXISTS lets it pass over tables already gone.
    for (const QString &table : engine::table_names())
      cursor.execute_script("DROP TABLE IF EXISTS " + sqlite::quote_identifier(table));
  }
};

// The document type chosen for Direct Transfer items.
class M0022InitialMigration : public Migration {
public:
  QString name() const override { return "0022_initial_migration"; }
  int version() const override { return 22; }
  int previous_version() const override { return 21; }
  void upgrade(sqlite::Connection &cursor) override {
    // Does nothing when doc_type is already there, so the step can run again.
    engine::add_column(cursor, "States", "doc_type", "VARCHAR");
  }
  void downgrade(sqlite::Connection &cursor) override {
    // SQLite knows DROP COLUMN only from 3.35 on.
    cursor.execute_script("ALTER TABLE States DROP COLUMN doc_type");
  }
};
} // namespace

// The order matters: 22 alters the States table that 21 creates, and its previous_version names
// 21. A new step goes at the end.
Migrations engine_migrations() {
  Migrations list;
  list.push_back(std::make_unique<M0021InitialMigration>());
  list.push_back(std::make_unique<M0022InitialMigration>());
  return list;
}

} // namespace ovtessal::migrations
