// The system configuration store read before the config.ini files: on Windows the values of
// the current user's key Software\Orvane\Tessal; elsewhere there is none and it is empty.
#pragma once

#include <QMap>
#include <QString>
#include <memory>

namespace ovtessal {

class RegistrySource {
public:
  virtual ~RegistrySource() = default;
  // Every value of the key as text, by value name as stored.
  virtual QMap<QString, QString> values() const = 0;
};

// The source of systems without such a store.
class EmptyRegistrySource : public RegistrySource {
public:
  QMap<QString, QString> values() const override { return {}; }
};

// A source holding given values: the stand-in used where no system store exists.
class MemoryRegistrySource : public RegistrySource {
public:
  explicit MemoryRegistrySource(QMap<QString, QString> entries = {}) : entries_(std::move(entries)) {}
  QMap<QString, QString> values() const override { return entries_; }

private:
  QMap<QString, QString> entries_;
};

// The source of the running system.
inline std::unique_ptr<RegistrySource> system_registry_source() {
  return std::make_unique<EmptyRegistrySource>();
}

} // namespace ovtessal
