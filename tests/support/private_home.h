// Homes of the tests' own: no test reads or writes the user's real home, trash, settings or
// logs.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace ovtessal::test_support {

// A temporary home with its XDG data, configuration, cache and runtime folders, set in this
// process's environment for as long as it lives (child processes inherit it). The shared test
// main makes one before anything else runs.
class PrivateHome {
public:
  PrivateHome();
  ~PrivateHome();
  PrivateHome(const PrivateHome &) = delete;
  PrivateHome &operator=(const PrivateHome &) = delete;

  QString home() const { return home_; }

private:
  QTemporaryDir dir_;
  QString home_;
};

// Points HOME and the XDG data, configuration and cache folders of a child's environment at
// `home`, where a user with that home would find them.
void use_home(QProcessEnvironment &env, const QString &home);

} // namespace ovtessal::test_support
