// An account whose engine sends the signals the boxes answer and records what they ask of it.
#pragma once

#include "tests/support/manager_fakes.h"

#include <QStringList>

namespace ovtessal::test_support {

class BoxEngine : public FakeEngine {
  Q_OBJECT

public:
  using FakeEngine::FakeEngine;
  QStringList calls;

public Q_SLOTS:
  void reinit() { calls << "reinit"; }
  void rollback_delete(const QString &path) { calls << "rollback_delete " + path; }
  void delete_doc(const QString &path, const QString &mode) { calls << "delete_doc " + path + " " + mode; }

Q_SIGNALS:
  void rootDeleted();
  void rootMoved(const QString &new_path);
  void docDeleted(const QString &path);
  void fileAlreadyExists(const QString &old_path, const QString &new_path);
  void noSpaceLeftOnDevice();
};

class DirectEditBoxes : public QObject {
  Q_OBJECT

public:
  QStringList forced;

public Q_SLOTS:
  void force_update(const QString &ref, const QString &digest) { forced << ref + " " + digest; }

Q_SIGNALS:
  void directEditConflict(const QString &name, const QString &ref, const QString &digest);
};

} // namespace ovtessal::test_support
