// What the Windows integration asks of the system, as small interfaces of our own: the current
// user's registry hive, the shell's change notifications, shortcut files, the clipboard, the
// shell's launcher and the automation objects of running applications. Each has an in-memory
// substitute that records its calls and can be told to fail.
#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace ovtessal {

// The current user's hive; keys are "\"-separated paths relative to it.
class Registry {
public:
  enum class Result { Ok, NotFound, Failed };
  virtual ~Registry() = default;
  virtual Result create_key(const QString &key) = 0;
  // Deletes a key without sub-keys.
  virtual Result delete_key(const QString &key) = 0;
  virtual std::optional<QStringList> sub_keys(const QString &key) = 0;
  // Every value (name → data; the default value has an empty name).
  virtual std::optional<QMap<QString, QString>> values(const QString &key) = 0;
  virtual Result set_value(const QString &key, const QString &name, const QString &data) = 0;
  virtual Result delete_value(const QString &key, const QString &name) = 0;
};

class ShellNotifier {
public:
  virtual ~ShellNotifier() = default;
  // The item at the path changed (update-item, flushed).
  virtual void update_item(const QString &path) = 0;
};

class ShortcutMaker {
public:
  virtual ~ShortcutMaker() = default;
  virtual bool create(const QString &link, const QString &target, const QString &working_dir,
                      const QString &icon) = 0;
};

class Clipboard {
public:
  virtual ~Clipboard() = default;
  virtual QString text() = 0;
  // Empties the clipboard and puts the text.
  virtual void set_text(const QString &text) = 0;
};

class Launcher {
public:
  virtual ~Launcher() = default;
  // The shell's open verb, the window shown normally; does not wait.
  virtual bool shell_open(const QString &file, const QString &parameters) = 0;
  // Runs a program and waits for its end: its exit code, none when it could not run.
  virtual std::optional<int> run_and_wait(const QString &program) = 0;
};

class Automation {
public:
  virtual ~Automation() = default;
  // The paths of the documents open in the running application of `prog_id`; none when it does
  // not run. Raises on any other failure.
  virtual std::optional<QStringList> open_documents(const QString &prog_id) = 0;
};

// In memory: keys by lower-cased path, as the registry ignores case.
class MemoryRegistry : public Registry {
public:
  Result create_key(const QString &key) override;
  Result delete_key(const QString &key) override;
  std::optional<QStringList> sub_keys(const QString &key) override;
  std::optional<QMap<QString, QString>> values(const QString &key) override;
  Result set_value(const QString &key, const QString &name, const QString &data) override;
  Result delete_value(const QString &key, const QString &name) override;

  bool has_key(const QString &key) const;
  // Keys whose calls fail, by lower-cased path.
  QSet<QString> failing;
  int writes = 0;

private:
  static QString id(const QString &key) { return key.toLower(); }
  mutable QMutex lock_;
  QMap<QString, QMap<QString, QString>> keys_; // lower-cased path → values
  QHash<QString, QString> names_;              // lower-cased path → path as created
};

class MemoryShellNotifier : public ShellNotifier {
public:
  void update_item(const QString &path) override;
  QStringList updated() const;

private:
  mutable QMutex lock_;
  QStringList updated_;
};

class MemoryShortcutMaker : public ShortcutMaker {
public:
  // Writes an empty file at the link, so that it exists as a real one would.
  bool create(const QString &link, const QString &target, const QString &working_dir,
              const QString &icon) override;
  struct Shortcut {
    QString link, target, working_dir, icon;
  };
  QList<Shortcut> created;
  bool fail = false;
};

class MemoryClipboard : public Clipboard {
public:
  QString text() override { return content; }
  void set_text(const QString &text) override { content = text; }
  QString content;
};

class MemoryLauncher : public Launcher {
public:
  bool shell_open(const QString &file, const QString &parameters) override;
  std::optional<int> run_and_wait(const QString &program) override;
  QList<QPair<QString, QString>> opened;
  QStringList ran;
  bool fail = false;
  // Run when a program is run (an installer writing its marker, say).
  std::function<int(const QString &)> on_run;
};

class MemoryAutomation : public Automation {
public:
  std::optional<QStringList> open_documents(const QString &prog_id) override;
  QMap<QString, QStringList> running;
  QSet<QString> failing;
};

// The facilities of a Windows integration and the executable it registers.
struct WindowsFacilities {
  std::shared_ptr<Registry> registry;
  std::shared_ptr<ShellNotifier> shell;
  std::shared_ptr<ShortcutMaker> shortcuts;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<Automation> automation;
  QString executable;

  // Every one in memory (the executable is this process's).
  static WindowsFacilities in_memory();
};

} // namespace ovtessal
