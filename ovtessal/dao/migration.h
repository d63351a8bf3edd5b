// One schema change of a database kind: what it does going up and coming down, and the schema
// versions before and after it. Each database kind keeps its changes in an ordered list.
#pragma once

#include "ovtessal/dao/sqlite.h"

#include <QString>

#include <memory>
#include <vector>

namespace ovtessal {

class Migration {
public:
  virtual ~Migration() = default;
  // The name begins with the four-digit version ("0021_initial_migration").
  virtual QString name() const = 0;
  virtual int version() const = 0;
  virtual int previous_version() const = 0;
  virtual void upgrade(sqlite::Connection &cursor) = 0;
  virtual void downgrade(sqlite::Connection &cursor) = 0;
};

using Migrations = std::vector<std::unique_ptr<Migration>>;

namespace migrations {
// The engine database's list, in version order.
Migrations engine_migrations();
// The manager database's list, in version order.
Migrations manager_migrations();
} // namespace migrations

} // namespace ovtessal
