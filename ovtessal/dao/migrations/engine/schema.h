// Table definitions of the engine database at its current layout ("current definition" for
// rebuilding tables in the old migration steps).
#pragma once

#include "ovtessal/dao/sqlite.h"

#include <QString>
#include <QStringList>

namespace ovtessal::migrations::engine {

// The nine tables, in creation order.
const QStringList &table_names();
// The CREATE TABLE statement of one table; `if_not_exists` adds "IF NOT EXISTS".
QString create_statement(const QString &table, bool if_not_exists);
void create_table(sqlite::Connection &cursor, const QString &table, bool if_not_exists = true);
// Adds a column unless the table already has one of that name.
void add_column(sqlite::Connection &cursor, const QString &table, const QString &column,
                const QString &type_and_default);

} // namespace ovtessal::migrations::engine
