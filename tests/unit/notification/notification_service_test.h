// Small objects that send the signals the notification service listens to, as the engines,
// Direct Edit and the auto-locker send them.
#pragma once

#include "ovtessal/dao/engine_dao.h"
#include "tests/support/manager_fakes.h"

#include <memory>

namespace ovtessal::test_support {

class SignalEngine : public FakeEngine {
  Q_OBJECT

public:
  SignalEngine(const EngineDef &definition, const QString &db)
      : FakeEngine(definition, "http://127.0.0.1:1/"), dao_(db.isEmpty() ? nullptr : new EngineDAO(db)) {}
  EngineDAO *dao() const override { return dao_.get(); }

Q_SIGNALS:
  void newConflict(qint64 row_id);
  void newError(qint64 row_id);
  void newReadonly(const QString &name, const QString &parent);
  void deleteReadonly(const QString &name);
  void newLocked(const QString &name, const QString &owner, const QString &created);
  void invalidAuthentication();
  void errorOpenedFile(const QString &local_path);
  void longPathError(const QString &local_path);
  void directTranferError(const QString &path);
  void directTransferSessionFinished(const QString &engine_uid, const QString &remote_ref,
                                     const QString &remote_path);

private:
  std::unique_ptr<EngineDAO> dao_;
};

class DirectEditSignals : public QObject {
  Q_OBJECT

Q_SIGNALS:
  void directEditLockError(const QString &action, const QString &name, const QString &ref);
  void directEditStarting(const QString &hostname, const QString &name);
  void directEditForbidden(const QString &doc_id, const QString &user_id, const QString &hostname);
  void directEditReadonly(const QString &name);
  void directEditLocked(const QString &name, const QString &owner, const QString &created);
  void directEditUploadCompleted(const QString &name);
};

class AutoLockerSignals : public QObject {
  Q_OBJECT

Q_SIGNALS:
  void documentLocked(const QString &name);
  void documentUnlocked(const QString &name);
};

// What the Manager announces.
class EngineAnnouncer : public QObject {
  Q_OBJECT

Q_SIGNALS:
  void initEngine(ovtessal::EngineInterface *engine);
  void newEngine(ovtessal::EngineInterface *engine);
};

} // namespace ovtessal::test_support
