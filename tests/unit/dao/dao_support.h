// Helpers shared by the database tests: captured log lines, temporary homes, raw SQL on
// fixture files through the C API layer.
#pragma once

#include "ovtessal/dao/sqlite.h"

#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace dao_test {

// Captures every log message while alive; `on_message` runs for each one, on the logging thread.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  QStringList lines() const;
  int count(const QString &fragment) const;
  std::function<void(const QString &)> on_message;

private:
  static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);
  QtMessageHandler previous_;
  mutable QMutex mutex_;
  QStringList lines_;
};

inline const QString ENGINE_UID = QStringLiteral("0123456789abcdef0123456789abcdef");

// Runs a script on a fixture file through the C API layer.
inline void exec(const QString &path, const QString &script) {
  ovtessal::sqlite::Connection connection(path);
  connection.execute_script(script);
}

inline QVariant scalar(const QString &path, const QString &sql, const QVariantList &params = {}) {
  ovtessal::sqlite::Connection connection(path);
  return connection.scalar(sql, params);
}

} // namespace dao_test
