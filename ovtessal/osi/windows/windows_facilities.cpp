/*
 * Implements the in-memory facilities: a registry, and recorders for shell updates, shortcuts,
 * launches and automation. The registry is a flat map from lower-cased path to values, with a
 * second map keeping the spelling used at creation; the tree exists only through the backslashes
 * in the paths. The registry and the shell notifier guard their data with a mutex, while the
 * others use plain public members that the caller sets and reads.
 */
#include "ovtessal/osi/windows/windows_facilities.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace ovtessal {

Registry::Result MemoryRegistry::create_key(const QString &key) {
  const QMutexLocker locker(&lock_);
  if (failing.contains(id(key)))
    return Result::Failed;
  // Its parents come with it.
  const QStringList parts = key.split('\\');
  // For a\b\c this adds a, a\b and a\b\c; a key already there keeps its values and spelling.
  for (int i = 1; i <= parts.size(); ++i) {
    const QString path = parts.mid(0, i).join('\\');
    if (!keys_.contains(id(path))) {
      keys_.insert(id(path), {});
      names_.insert(id(path), path);
    }
  }
  return Result::Ok;
}

Registry::Result MemoryRegistry::delete_key(const QString &key) {
  const QMutexLocker locker(&lock_);
  if (failing.contains(id(key)))
    return Result::Failed;
  if (!keys_.contains(id(key)))
    return Result::NotFound;
  // The added backslash keeps a sibling such as ab from counting as a sub-key of a.
  for (auto it = keys_.constBegin(); it != keys_.constEnd(); ++it)
    if (it.key().startsWith(id(key) + '\\'))
      return Result::Failed; // has sub-keys
  keys_.remove(id(key));
  names_.remove(id(key));
  return Result::Ok;
}

std::optional<QStringList> MemoryRegistry::sub_keys(const QString &key) {
  const QMutexLocker locker(&lock_);
  if (!keys_.contains(id(key)))
    return std::nullopt;
  QStringList children;
  const QString prefix = id(key) + '\\';
  // Direct children only: under a, the path a\b gives b, while a\b\c is passed over because a
  // backslash remains after the prefix.
  for (auto it = keys_.constBegin(); it != keys_.constEnd(); ++it)
    if (it.key().startsWith(prefix) && !it.key().mid(prefix.size()).contains('\\'))
      children << names_.value(it.key()).mid(prefix.size());
  return children;
}

std::optional<QMap<QString, QString>> MemoryRegistry::values(const QString &key) {
  const QMutexLocker locker(&lock_);
  // A key marked as failing looks the same as an absent one here.
  if (failing.contains(id(key)) || !keys_.contains(id(key)))
    return std::nullopt;
  return keys_.value(id(key));
}

Registry::Result MemoryRegistry::set_value(const QString &key, const QString &name, const QString &data) {
  {
    const QMutexLocker locker(&lock_);
    if (failing.contains(id(key)))
      return Result::Failed;
    if (!keys_.contains(id(key)))
      return Result::NotFound;
    // Value names, unlike keys, keep their case. Setting one again replaces its data and still
    // counts as a write.
    keys_[id(key)].insert(name, data);
    ++writes;
  }
  return Result::Ok;
}

Registry::Result MemoryRegistry::delete_value(const QString &key, const QString &name) {
  const QMutexLocker locker(&lock_);
  if (failing.contains(id(key)))
    return Result::Failed;
  if (!keys_.contains(id(key)) || !keys_[id(key)].contains(name))
    return Result::NotFound;
  keys_[id(key)].remove(name);
  return Result::Ok;
}

bool MemoryRegistry::has_key(const QString &key) const {
  const QMutexLocker locker(&lock_);
  return keys_.contains(id(key));
}

void MemoryShellNotifier::update_item(const QString &path) {
  const QMutexLocker locker(&lock_);
  updated_ << path;
}

QStringList MemoryShellNotifier::updated() const {
  const QMutexLocker locker(&lock_);
  return updated_;
}

bool MemoryShortcutMaker::create(const QString &link, const QString &target, const QString &working_dir,
                                 const QString &icon) {
  if (fail)
    return false;
  // Opening a file for writing does not create its parent directories, so they are made first.
  QDir().mkpath(QFileInfo(link).absolutePath());
  QFile file(link);
  if (!file.open(QIODevice::WriteOnly))
    return false;
  created.append({link, target, working_dir, icon});
  return true;
}

bool MemoryLauncher::shell_open(const QString &file, const QString &parameters) {
  if (fail)
    return false;
  opened.append({file, parameters});
  return true;
}

std::optional<int> MemoryLauncher::run_and_wait(const QString &program) {
  if (fail)
    return std::nullopt;
  ran << program;
  return on_run ? on_run(program) : 0;
}

std::optional<QStringList> MemoryAutomation::open_documents(const QString &prog_id) {
  // Tested before running, so an application listed in both throws.
  if (failing.contains(prog_id))
    throw std::runtime_error("The application did not answer");
  if (!running.contains(prog_id))
    return std::nullopt;
  return running.value(prog_id);
}

// Each call builds new objects, so two results share no state, but copies of one result share its
// facilities.
WindowsFacilities WindowsFacilities::in_memory() {
  return {std::make_shared<MemoryRegistry>(),      std::make_shared<MemoryShellNotifier>(),
          std::make_shared<MemoryShortcutMaker>(), std::make_shared<MemoryClipboard>(),
          std::make_shared<MemoryLauncher>(),      std::make_shared<MemoryAutomation>(),
          QCoreApplication::applicationFilePath()};
}

} // namespace ovtessal
