// What the macOS integration asks of the system beyond its command-line tools, as small
// interfaces of our own: the distributed notification centre shared with the Finder extension,
// the Finder's favourite items, Launch Services, the user defaults, the scripting bridge to
// running applications and the user notification centre. Each has an in-memory substitute that
// records its calls and can be told to fail.
#pragma once

#include "ovtessal/osi/command_runner.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace ovtessal {

class DistributedNotifier {
public:
  virtual ~DistributedNotifier() = default;
  // Raises on failure.
  virtual void post(const QString &name, const QVariantMap &user_info) = 0;
};

struct FinderFavorite {
  QString name;
  QString url;
};

class FinderFavorites {
public:
  virtual ~FinderFavorites() = default;
  // None when the list cannot be read.
  virtual std::optional<QList<FinderFavorite>> items() = 0;
  virtual bool insert_first(const FinderFavorite &item) = 0;
  virtual bool remove(const QString &name) = 0;
};

class LaunchServices {
public:
  virtual ~LaunchServices() = default;
  // The identifier of the running application's bundle; empty in development runs.
  virtual QString main_bundle_identifier() = 0;
  virtual bool set_default_handler(const QString &scheme, const QString &bundle_identifier) = 0;
};

class UserDefaults {
public:
  virtual ~UserDefaults() = default;
  virtual std::optional<QString> value(const QString &key) = 0;
};

class ScriptingBridge {
public:
  virtual ~ScriptingBridge() = default;
  // The file paths of the documents of the running application of `bundle_identifier`; none
  // when it does not run. Raises when it cannot be asked.
  virtual std::optional<QStringList> open_documents(const QString &bundle_identifier) = 0;
};

struct UserNotification {
  QString title, subtitle, text;
  bool sound = false;
  QVariantMap user_info;
};

class NotificationCenter {
public:
  virtual ~NotificationCenter() = default;
  virtual void deliver(const UserNotification &notification) = 0;
  virtual void remove_delivered(const QVariantMap &user_info) = 0;
};

class MemoryDistributedNotifier : public DistributedNotifier {
public:
  void post(const QString &name, const QVariantMap &user_info) override;
  QList<QPair<QString, QVariantMap>> posted() const;
  bool fail = false;

private:
  mutable QMutex lock_;
  QList<QPair<QString, QVariantMap>> posted_;
};

class MemoryFinderFavorites : public FinderFavorites {
public:
  std::optional<QList<FinderFavorite>> items() override;
  bool insert_first(const FinderFavorite &item) override;
  bool remove(const QString &name) override;
  QList<FinderFavorite> list;
  bool unreadable = false;
  bool fail = false;
};

class MemoryLaunchServices : public LaunchServices {
public:
  QString main_bundle_identifier() override { return identifier; }
  bool set_default_handler(const QString &scheme, const QString &bundle_identifier) override;
  QString identifier;
  QMap<QString, QString> handlers;
};

class MemoryUserDefaults : public UserDefaults {
public:
  std::optional<QString> value(const QString &key) override;
  QMap<QString, QString> values;
};

class MemoryScriptingBridge : public ScriptingBridge {
public:
  std::optional<QStringList> open_documents(const QString &bundle_identifier) override;
  QMap<QString, QStringList> running;
  QSet<QString> failing;
};

class MemoryNotificationCenter : public NotificationCenter {
public:
  void deliver(const UserNotification &notification) override { delivered.append(notification); }
  void remove_delivered(const QVariantMap &user_info) override { removed.append(user_info); }
  QList<UserNotification> delivered;
  QList<QVariantMap> removed;
};

struct DarwinFacilities {
  std::shared_ptr<CommandRunner> tools;
  std::shared_ptr<DistributedNotifier> notifier;
  std::shared_ptr<FinderFavorites> favorites;
  std::shared_ptr<LaunchServices> launch_services;
  std::shared_ptr<UserDefaults> defaults;
  std::shared_ptr<ScriptingBridge> scripting;
  QString executable;

  // Every one in memory (the executable is this process's).
  static DarwinFacilities in_memory();
};

} // namespace ovtessal
