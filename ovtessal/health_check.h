// The crash marker: a scope object around the application's run. Entering it creates an
// empty "crash.state" (or reads the one a previous run that died left behind); leaving it
// removes the file, so the marker survives only an abrupt end of the process.
#pragma once

#include <QString>

namespace ovtessal {

class HealthCheck {
public:
  // `folder` defaults to ~/.orvane-tessal whatever the configured home folder.
  explicit HealthCheck(const QString &folder = default_folder());
  ~HealthCheck();
  HealthCheck(const HealthCheck &) = delete;
  HealthCheck &operator=(const HealthCheck &) = delete;

  QString path() const { return path_; }
  bool has_crashed() const { return has_crashed_; }
  QString crash_details() const { return crash_details_; }

  static QString default_folder();
  // The marker file of the default folder, also written by the fatal-error path.
  static QString default_path();

private:
  void enter();
  void leave();

  QString path_;
  bool has_crashed_ = false;
  QString crash_details_;
};

} // namespace ovtessal
