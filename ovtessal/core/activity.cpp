/*
 * Keeps a process-wide registry with at most one current action per thread, and lets file
 * transfers report through signals. A thread enters its action with register_action() and ends it
 * with finish_action(); other threads read the registry through get_actions(). A FileAction
 * connects its reporter when it is built and then emits on created(), set_progress() and finish().
 * The constructor itself emits nothing, so created() has to be called to announce the start.
 */
#include "ovtessal/core/activity.h"

#include <QFileInfo>
#include <QMetaMethod>
#include <QMutex>
#include <QThread>
#include <QUuid>

#if defined(Q_OS_LINUX)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace ovtessal {

namespace {
QMutex &registry_mutex() {
  static QMutex mutex;
  return mutex;
}

// Shared by all threads: hold registry_mutex() for each access.
QMap<quint64, Action::Ptr> &registry() {
  static QMap<quint64, Action::Ptr> actions;
  return actions;
}

// The type must be registered for the signals' argument to travel through queued connections; this
// runs while the program's statics are initialized.
const int file_action_type = qRegisterMetaType<QSharedPointer<ovtessal::FileAction>>();
} // namespace

// Action

Action::Action(const QString &type, double progress)
    : type_(type), progress_(progress), uid_(QUuid::createUuid().toString(QUuid::WithoutBraces)) {
  Q_UNUSED(file_action_type)
}

quint64 Action::current_thread_id() {
#if defined(Q_OS_LINUX)
  // Cached per thread, so the system call is made once in each.
  thread_local const quint64 id = quint64(::syscall(SYS_gettid));
#else
  thread_local const quint64 id = quint64(reinterpret_cast<quintptr>(QThread::currentThreadId()));
#endif
  return id;
}

void Action::register_action(const Ptr &action) {
  // May hold the last reference, whose release runs a destructor; that should not happen with the
  // mutex held.
  Ptr replaced;
  QMutexLocker locker(&registry_mutex());
  const quint64 me = current_thread_id();
  replaced = registry().value(me);
  registry().insert(me, action);
  locker.unlock();
  // `replaced` goes out of scope outside the lock: a replaced action is not finished.
}

QMap<quint64, Action::Ptr> Action::get_actions() {
  QMutexLocker locker(&registry_mutex());
  return registry();
}

Action::Ptr Action::get_current_action(std::optional<quint64> thread_id) {
  QMutexLocker locker(&registry_mutex());
  // A thread without an action gives a null pointer.
  return registry().value(thread_id.value_or(current_thread_id()));
}

void Action::finish_action() {
  Ptr action;
  {
    // The action is taken out under the lock but finished after it. finish() can emit signals, and
    // a directly connected slot that reads the registry would deadlock on the mutex, which is not
    // recursive.
    QMutexLocker locker(&registry_mutex());
    action = registry().take(current_thread_id());
  }
  if (action)
    action->finish();
}

void Action::set_progress(double value) {
  progress_ = value;
}

double Action::get_percent() const {
  return progress_;
}

void Action::finish() {
  finished_ = true;
}

QVariantMap Action::export_() const {
  return {{"uid", uid_}, {"action_type", type_}, {"progress", get_percent()}};
}

QString Action::to_string() const {
  if (progress_ == 0.0)
    return type_;
  return QString("%1(%2%)").arg(type_).arg(progress_);
}

// FileAction

FileAction::FileAction(const QString &type, const QString &filepath, qint64 size, const QString &tmppath,
                       QObject *reporter, const QString &engine, std::optional<qint64> doc_pair)
    : Action(type), filepath_(filepath), tmppath_(tmppath), engine_(engine), doc_pair_(doc_pair) {
  size_ = size;
  empty_ = size == 0;
  connect_reporter(reporter);
}

// Connects started, progressing and done to the reporter's slots action_started,
// action_progressing and action_done, found by name at run time. A reporter may lack some of them;
// those signals stay unconnected.
void FileAction::connect_reporter(QObject *reporter) {
  if (!reporter)
    return;
  const QMetaObject *mine = metaObject();
  const QMetaObject *theirs = reporter->metaObject();
  for (const char *signal : {"started", "progressing", "done"}) {
    const QByteArray slot_name = QByteArray("action_") + signal;
    const int signal_index =
        mine->indexOfSignal(QMetaObject::normalizedSignature(
                                (QByteArray(signal) + "(QSharedPointer<ovtessal::FileAction>)").constData())
                                .constData());
    if (signal_index < 0)
      continue;
    for (int i = 0; i < theirs->methodCount(); ++i) {
      const QMetaMethod method = theirs->method(i);
      // The name alone decides, so the first slot with it wins.
      if (method.methodType() == QMetaMethod::Slot && method.name() == slot_name) {
        QObject::connect(this, mine->method(signal_index), reporter, method);
        break;
      }
    }
  }
}

void FileAction::created() {
  Q_EMIT started(self_file());
}

void FileAction::set_progress(double value) {
  progress_ = value;
  // An empty file has no bytes to count; its first progress call marks it as transferred and takes
  // get_percent() from 0 to 100.
  if (empty_ && !uploaded_)
    uploaded_ = true;
  Q_EMIT progressing(self_file());
}

void FileAction::set_finalizing_status(const QString &text) {
  finalizing_status_ = text;
  Q_EMIT progressing(self_file());
}

// Here progress counts bytes, not percent as in the base class: 50 of 200 gives 25. An unknown,
// negative size gives 0, and an empty file is caught before the division.
double FileAction::get_percent() const {
  if (size_ < 0 || (empty_ && !uploaded_))
    return 0.0;
  if (progress_ >= double(size_)) {
    uploaded_ = true;
    return 100.0;
  }
  return progress_ * 100.0 / double(size_);
}

void FileAction::finish() {
  finished_ = true;
  // Emitting to a receiver that is gone is harmless: Qt drops the connection.
  Q_EMIT done(self_file());
}

QVariantMap FileAction::export_() const {
  // Calls get_percent(), which may set `uploaded_`; it therefore comes before that flag is
  // exported.
  QVariantMap map = Action::export_();
  map["size"] = size_;
  map["name"] = QFileInfo(filepath_).fileName();
  map["filepath"] = filepath_;
  map["tmppath"] = tmppath_;
  map["empty"] = empty_;
  map["uploaded"] = uploaded_;
  map["speed"] = last_chunk_transfer_speed;
  map["is_direct_transfer"] = is_direct_transfer;
  map["engine"] = engine_;
  map["doc_pair"] = doc_pair_ ? QVariant(qlonglong(*doc_pair_)) : QVariant();
  if (has_finalizing_status_)
    map["finalizing_status"] = finalizing_status_;
  return map;
}

// Gives, for instance, Upload('a.txt'[200]-25%), or Upload('a.txt') when the size is unknown.
QString FileAction::to_string() const {
  QString text = QString("%1('%2'").arg(type_, QFileInfo(filepath_).fileName());
  if (size_ >= 0) {
    text += QString("[%1]").arg(size_);
    const double percent = get_percent();
    if (percent > 0)
      text += QString("-%1%").arg(percent);
  }
  return text + ")";
}

LinkingAction::LinkingAction(const QString &filepath, qint64 size, QObject *reporter, const QString &engine,
                             std::optional<qint64> doc_pair)
    : FileAction("Linking", filepath, size, QString(), reporter, engine, doc_pair) {
  // Linking starts with the bytes counted as done, so a file that is not empty stands at 100
  // percent from the beginning.
  progress_ = double(size);
  has_finalizing_status_ = true;
}

} // namespace ovtessal
