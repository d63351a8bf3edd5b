/*
 * Keeps the state of the macOS interfaces in plain members that a caller can set beforehand and
 * read afterwards. Where a failure is asked for, it is checked before any change, so a refused
 * call leaves the state as it was. The notifier alone guards its record with a lock.
 */
#include "ovtessal/osi/darwin/darwin_facilities.h"

#include <QCoreApplication>

#include <stdexcept>

namespace ovtessal {

void MemoryDistributedNotifier::post(const QString &name, const QVariantMap &user_info) {
  if (fail)
    throw std::runtime_error("The notification centre is not reachable");
  const QMutexLocker locker(&lock_);
  posted_.append({name, user_info});
}

// Returns a copy made under the lock, so the caller can read it while posts go on.
QList<QPair<QString, QVariantMap>> MemoryDistributedNotifier::posted() const {
  const QMutexLocker locker(&lock_);
  return posted_;
}

std::optional<QList<FinderFavorite>> MemoryFinderFavorites::items() {
  if (unreadable)
    return std::nullopt;
  return list;
}

bool MemoryFinderFavorites::insert_first(const FinderFavorite &item) {
  if (fail)
    return false;
  list.prepend(item);
  return true;
}

// Only the first match goes: names A, B, A become B, A.
bool MemoryFinderFavorites::remove(const QString &name) {
  if (fail)
    return false;
  for (int i = 0; i < list.size(); ++i)
    if (list[i].name == name) {
      list.removeAt(i);
      return true;
    }
  return false;
}

bool MemoryLaunchServices::set_default_handler(const QString &scheme, const QString &bundle_identifier) {
  handlers.insert(scheme, bundle_identifier);
  return true;
}

// A key stored with an empty text is told apart from an absent one.
std::optional<QString> MemoryUserDefaults::value(const QString &key) {
  if (!values.contains(key))
    return std::nullopt;
  return values.value(key);
}

// A failing entry wins over a running one; a running application without documents gives an empty
// list, not none.
std::optional<QStringList> MemoryScriptingBridge::open_documents(const QString &bundle_identifier) {
  if (failing.contains(bundle_identifier))
    throw std::runtime_error("The application did not answer");
  if (!running.contains(bundle_identifier))
    return std::nullopt;
  return running.value(bundle_identifier);
}

DarwinFacilities DarwinFacilities::in_memory() {
  return {std::make_shared<MemoryCommandRunner>(),   std::make_shared<MemoryDistributedNotifier>(),
          std::make_shared<MemoryFinderFavorites>(), std::make_shared<MemoryLaunchServices>(),
          std::make_shared<MemoryUserDefaults>(),    std::make_shared<MemoryScriptingBridge>(),
          QCoreApplication::applicationFilePath()};
}

} // namespace ovtessal
