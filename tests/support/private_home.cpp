/*
 * Builds a throwaway home in the system's temporary folder and points this process's environment
 * at it; a free function gives a child's environment the same layout from the same table.
 */
#include "tests/support/private_home.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <cstdio>
#include <cstdlib>

namespace ovtessal::test_support {

namespace {
// Folders are relative to the home: for /tmp/x/home, XDG_CONFIG_HOME becomes /tmp/x/home/.config.
// The runtime folder lies beside the home, so it is not listed and use_home leaves XDG_RUNTIME_DIR
// alone.
const char *const XDG_FOLDERS[][2] = {
    {"XDG_DATA_HOME", ".local/share"}, {"XDG_CONFIG_HOME", ".config"}, {"XDG_CACHE_HOME", ".cache"}};
} // namespace

PrivateHome::PrivateHome() : dir_(QDir::tempPath() + "/ovtessal-test-home-XXXXXX") {
  if (!dir_.isValid()) {
    // Going on would leave HOME at the user's real home, so the whole process ends.
    std::fprintf(stderr, "cannot create a temporary home: %s\n", qPrintable(dir_.errorString()));
    std::exit(1);
  }
  home_ = dir_.filePath("home");
  const QString runtime = dir_.filePath("runtime");
  QDir().mkpath(home_);
  QDir().mkpath(runtime);
  // The runtime folder must be the user's alone, or Qt refuses it.
  QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  ::setenv("HOME", QFile::encodeName(home_).constData(), 1);
  for (const auto &[name, folder] : XDG_FOLDERS) {
    const QString path = QDir(home_).filePath(folder);
    QDir().mkpath(path);
    ::setenv(name, QFile::encodeName(path).constData(), 1);
  }
  ::setenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime).constData(), 1);
}

// dir_ deletes the tree in its own destructor, which runs after this body.
PrivateHome::~PrivateHome() {
  // Tests leave bound roots read-only: give every folder its write permission back first.
  QDirIterator it(dir_.path(), QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile::setPermissions(path,
                          QFile::permissions(path) | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOwner);
  }
}

void use_home(QProcessEnvironment &env, const QString &home) {
  env.insert("HOME", home);
  for (const auto &[name, folder] : XDG_FOLDERS)
    env.insert(name, QDir(home).filePath(folder));
}

} // namespace ovtessal::test_support
