// What each thread is doing right now: every thread may publish one current Action (a file
// transfer step with its progress, or a plain labelled activity) in a process-wide registry
// keyed by the native thread id, read by the tray tooltip and the transfer lists.
#pragma once

#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <optional>
#include <utility>

namespace ovtessal {

// Nanoseconds of the monotonic clock.
inline qint64 monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Action : public QObject {
  Q_OBJECT

public:
  using Ptr = QSharedPointer<Action>;

  // Builds an action and registers it for the calling thread, replacing that thread's entry.
  template <typename T, typename... Args> static QSharedPointer<T> create(Args &&...args) {
    QSharedPointer<T> action(new T(std::forward<Args>(args)...));
    action->self_ = action.template staticCast<Action>().toWeakRef();
    register_action(action);
    action->created();
    return action;
  }
  // Builds an action without registering it.
  template <typename T, typename... Args> static QSharedPointer<T> create_unregistered(Args &&...args) {
    QSharedPointer<T> action(new T(std::forward<Args>(args)...));
    action->self_ = action.template staticCast<Action>().toWeakRef();
    return action;
  }

  ~Action() override = default;

  QString type() const { return type_; }
  qint64 size() const { return size_; }
  QString uid() const { return uid_; }
  bool finished() const { return finished_; }

  double progress() const { return progress_; }
  virtual void set_progress(double value);
  // For a plain action the progress is already a percentage.
  virtual double get_percent() const;
  virtual void finish();
  virtual QVariantMap export_() const;
  virtual QString to_string() const;

  // The native identifier of the calling thread (nonzero).
  static quint64 current_thread_id();
  // A copy of the registry.
  static QMap<quint64, Ptr> get_actions();
  // The action of the given thread, or of the calling thread.
  static Ptr get_current_action(std::optional<quint64> thread_id = std::nullopt);
  // Removes the calling thread's entry and finishes it.
  static void finish_action();

protected:
  explicit Action(const QString &type, double progress = 0.0);
  // Called once the action is registered.
  virtual void created() {}
  QSharedPointer<Action> self() const { return self_.toStrongRef(); }

  QString type_;
  double progress_ = 0.0;
  qint64 size_ = 0;
  QString uid_;
  bool finished_ = false;

private:
  static void register_action(const Ptr &action);
  QWeakPointer<Action> self_;
};

class IdleAction : public Action {
  Q_OBJECT
  friend class Action;

protected:
  IdleAction() : Action("Idle") {}
};

// One step of a file transfer. `reporter` is an object whose slots "action_started",
// "action_progressing" and "action_done" (any of them) receive the matching signals.
class FileAction : public Action {
  Q_OBJECT
  friend class Action;

public:
  QString filepath() const { return filepath_; }
  QString tmppath() const { return tmppath_; }
  QString engine() const { return engine_; }
  std::optional<qint64> doc_pair() const { return doc_pair_; }
  bool empty() const { return empty_; }
  bool uploaded() const { return uploaded_; }

  void set_progress(double value) override;
  double get_percent() const override;
  void finish() override;
  QVariantMap export_() const override;
  QString to_string() const override;

  QString finalizing_status() const { return finalizing_status_; }
  void set_finalizing_status(const QString &text);

  // Transfer measurements, written by the remote client and the uploaders.
  qint64 chunk_size = 0;
  double chunk_transfer_start_time_ns = 0.0;
  double chunk_transfer_end_time_ns = 0.0;
  double last_chunk_transfer_speed = 0.0;
  qint64 transferred_chunks = 0;
  bool is_direct_transfer = false;

Q_SIGNALS:
  void started(QSharedPointer<ovtessal::FileAction> action);
  void progressing(QSharedPointer<ovtessal::FileAction> action);
  void done(QSharedPointer<ovtessal::FileAction> action);

protected:
  FileAction(const QString &type, const QString &filepath, qint64 size, const QString &tmppath = QString(),
             QObject *reporter = nullptr, const QString &engine = QString(),
             std::optional<qint64> doc_pair = std::nullopt);
  void created() override;
  QSharedPointer<FileAction> self_file() const { return self().staticCast<FileAction>(); }

  QString filepath_;
  QString tmppath_;
  QString engine_;
  std::optional<qint64> doc_pair_;
  bool empty_ = false;
  mutable bool uploaded_ = false;
  QString finalizing_status_;
  bool has_finalizing_status_ = false;

private:
  void connect_reporter(QObject *reporter);
};

// Download, step 1 of 2: fetch the content into the temporary file.
class DownloadAction : public FileAction {
  Q_OBJECT
  friend class Action;

protected:
  DownloadAction(const QString &filepath, qint64 size, const QString &tmppath, QObject *reporter = nullptr,
                 const QString &engine = QString(), std::optional<qint64> doc_pair = std::nullopt)
      : FileAction("Download", filepath, size, tmppath, reporter, engine, doc_pair) {}
};

// Download, step 2 of 2: check the integrity of the fetched file.
class VerificationAction : public FileAction {
  Q_OBJECT
  friend class Action;

protected:
  VerificationAction(const QString &filepath, qint64 size, QObject *reporter = nullptr,
                     const QString &engine = QString(), std::optional<qint64> doc_pair = std::nullopt)
      : FileAction("Verification", filepath, size, QString(), reporter, engine, doc_pair) {}
};

// Upload, step 1 of 2: send the content.
class UploadAction : public FileAction {
  Q_OBJECT
  friend class Action;

protected:
  UploadAction(const QString &filepath, qint64 size, QObject *reporter = nullptr,
               const QString &engine = QString(), std::optional<qint64> doc_pair = std::nullopt)
      : FileAction("Upload", filepath, size, QString(), reporter, engine, doc_pair) {}
};

// Upload, step 2 of 2: create the document on the server and attach the uploaded content.
class LinkingAction : public FileAction {
  Q_OBJECT
  friend class Action;

protected:
  LinkingAction(const QString &filepath, qint64 size, QObject *reporter = nullptr,
                const QString &engine = QString(), std::optional<qint64> doc_pair = std::nullopt);
};

// Runs `work` with a plain action of that label registered for the calling thread, and
// finishes it afterwards, also when `work` raises.
template <typename F> decltype(auto) tooltip(const QString &label, F &&work) {
  struct Finish {
    ~Finish() { Action::finish_action(); }
  };
  class Labelled : public Action {
  public:
    explicit Labelled(const QString &type) : Action(type) {}
  };
  Action::create<Labelled>(label);
  Finish finish;
  return work();
}

} // namespace ovtessal

Q_DECLARE_METATYPE(QSharedPointer<ovtessal::FileAction>)
