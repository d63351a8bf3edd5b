// The interface methods a triggered notification may call, recorded.
#pragma once

#include <QObject>
#include <QStringList>

namespace ovtessal::test_support {

class RecordingApi : public QObject {
  Q_OBJECT

public:
  QStringList calls;

  Q_INVOKABLE void show_conflicts_resolution(const QString &engine_uid) {
    calls << "conflicts " + engine_uid;
  }
  Q_INVOKABLE void web_update_token(const QString &engine_uid) { calls << "token " + engine_uid; }
  Q_INVOKABLE void open_remote_document(const QString &engine_uid, const QString &ref, const QString &path) {
    calls << "open " + engine_uid + " " + ref + " " + path;
  }
};

} // namespace ovtessal::test_support
