// What the client itself changed on the server comes back in the change summary: it is a
// metadata update of the pair, never a download over the local file, and a download never
// replaces a local file that changed while it was under way.
#include "tests/integration/sync_roads/sync_roads.h"

#include "ovtessal/core/options.h"
#include "ovtessal/engine/engine.h"
#include "ovtessal/engine/watcher/local_watcher.h"
#include "ovtessal/engine/watcher/remote_watcher.h"
#include "tests/support/wait_until.h"

#include <QCoreApplication>
#include <QDir>

#include <QJsonArray>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

namespace ovtessal::sync_roads_test {
namespace {

// The engine's log lines while it lives: the category and the message of each.
class LogLines {
public:
  LogLines() {
    QMutexLocker locker(&mutex());
    lines().clear();
    previous() = qInstallMessageHandler(&LogLines::capture);
  }
  ~LogLines() { qInstallMessageHandler(previous()); }
  // The lines that contain any of the texts, or of the given level and above.
  static QStringList matching(const QStringList &texts, QtMsgType at_least = QtFatalMsg) {
    QMutexLocker locker(&mutex());
    QStringList found;
    for (const auto &[type, line] : std::as_const(lines()))
      if ((type >= at_least && type != QtInfoMsg) ||
          std::any_of(texts.begin(), texts.end(), [&](const QString &t) { return line.contains(t); }))
        found << line;
    return found;
  }

private:
  static void capture(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    {
      QMutexLocker locker(&mutex());
      lines().append({type, QString::fromLatin1(context.category ? context.category : "") + ": " + message});
    }
    if (type >= QtWarningMsg && type != QtInfoMsg && previous())
      previous()(type, context, message);
  }
  static QMutex &mutex() {
    static QMutex m;
    return m;
  }
  static QList<QPair<QtMsgType, QString>> &lines() {
    static QList<QPair<QtMsgType, QString>> l;
    return l;
  }
  static QtMessageHandler &previous() {
    static QtMessageHandler h = nullptr;
    return h;
  }
};

// At the engine's own pace, as a user runs it: the harness's quicker settings hide the races.
class OwnChanges : public SyncRoads {
protected:
  SyncHarness::Setup setup() override {
    SyncHarness::Setup s;
    s.before_start = [](SyncHarness &) {
      Options::set("local_event_batch_ms", 100, Setter::CLI);
      Options::set("pair_in_use_delay", 3, Setter::CLI);
      Options::set("error_check_interval_ms", 1000, Setter::CLI);
    };
    return s;
  }
};

// The downloads the server answered since the log entry `since`.
QStringList downloads(SyncHarness &sync, qint64 since) {
  QStringList paths;
  for (const auto &entry : sync.server().requestLog(since)) {
    const QString path = entry.toObject().value("path").toString();
    if (path.contains("/tessalfiles/"))
      paths << path;
  }
  return paths;
}

qint64 last_request(SyncHarness &sync) {
  const QJsonArray log = sync.server().requestLog();
  return log.isEmpty() ? 0 : qint64(log.last().toObject().value("id").toDouble());
}

TEST_F(OwnChanges, SavedFilesAreNotDownloadedBack) {
  const qint64 start = last_request(*sync);
  sync->write("new.txt", "created here");
  sync->make_folder("folder");
  sync->write("folder/inner.txt", "inner");
  ASSERT_TRUE(sync->run_until_idle());
  for (int save = 1; save <= 5; ++save) {
    sync->write("new.txt", "save " + QByteArray::number(save));
    sync->write("folder/inner.txt", "inner save " + QByteArray::number(save));
    ASSERT_TRUE(sync->run_until_idle());
  }
  EXPECT_EQ(sync->differences(), "");
  EXPECT_EQ(digestOf(sync->remote("new.txt").value_or(QJsonObject())), md5("save 5"));
  EXPECT_EQ(downloads(*sync, start).join("\n"), "");
}

TEST_F(OwnChanges, AChangeSummaryReadWhileTheSaveIsAnsweredIsNoDownload) {
  // The server has taken the new content, its answer is held: a poll meanwhile reads the client's
  // own change before the client knows it is done.
  for (const bool creation : {true, false}) {
    SCOPED_TRACE(creation ? "a new file" : "a saved file");
    const QString name = creation ? "new.txt" : "saved.txt";
    if (!creation) {
      sync->write(name, "before");
      ASSERT_TRUE(sync->run_until_idle());
    }
    const qint64 start = last_request(*sync);
    const qint64 hold =
        sync->server().addFault({{"path", creation ? "OrvaneTessal.CreateFile" : "OrvaneTessal.UpdateFile"},
                                 {"hold", true},
                                 {"after", true}});
    sync->write(name, creation ? "created" : "after");
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          QCoreApplication::processEvents();
          return sync->server().waitHeld(hold, 1, 10);
        },
        30000));
    std::atomic<int> polls{0};
    RemoteWatcher *watcher = sync->engine().remote_watcher();
    const auto connection = QObject::connect(
        watcher, &RemoteWatcher::updated, watcher, [&] { ++polls; }, Qt::DirectConnection);
    watcher->poll_now();
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          QCoreApplication::processEvents();
          return polls.load() >= 1;
        },
        30000));
    QObject::disconnect(connection);
    sync->server().releaseHold(hold);
    sync->server().clearFaults();
    ASSERT_TRUE(sync->run_until_idle());
    EXPECT_EQ(sync->differences(), "");
    EXPECT_EQ(sync->read(name), creation ? "created" : "after");
    EXPECT_EQ(downloads(*sync, start).join("\n"), "");
  }
}

TEST_F(OwnChanges, AnEditMadeDuringADownloadSurvives) {
  sync->remote_file({}, "shared.txt", "first server version");
  ASSERT_TRUE(sync->run_until_idle());
  ASSERT_EQ(sync->read("shared.txt"), "first server version");
  const qint64 hold = sync->server().addFault({{"method", "GET"}, {"path", "/tessalfiles/"}, {"hold", true}});
  sync->remote_modify("shared.txt", "second server version");
  sync->engine().remote_watcher()->poll_now();
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        QCoreApplication::processEvents();
        return sync->server().waitHeld(hold, 1, 10);
      },
      30000));
  sync->write("shared.txt", "edited here meanwhile");
  // The watcher has met the edit (held while the download holds the pair) before it goes on.
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        QCoreApplication::processEvents();
        return !sync->engine().local_watcher()->empty_events();
      },
      30000));
  sync->server().releaseHold(hold);
  sync->server().clearFaults();
  ASSERT_TRUE(sync->run_until_idle());
  // The local edit is kept where it was; the server's version is not lost either.
  EXPECT_EQ(sync->read("shared.txt"), "edited here meanwhile");
  bool server_version_kept =
      digestOf(sync->remote("shared.txt").value_or(QJsonObject())) == md5("second server version");
  for (const QString &name : QDir(sync->local()).entryList(QDir::Files))
    server_version_kept = server_version_kept || sync->read(name) == "second server version";
  EXPECT_TRUE(server_version_kept);
}

TEST_F(OwnChanges, ASaveIsNotSetAsideAsAPairInUse) {
  // The save's second event (the write after the creation) reaches the watcher while the pair
  // is being taken by its processor: the processor waits for the watcher rather than setting the
  // pair aside for seconds.
  const LogLines log;
  sync->write("saved.txt", "first save");
  ASSERT_TRUE(sync->run_until_idle());
  sync->write("saved.txt", "second save");
  ASSERT_TRUE(sync->run_until_idle());
  EXPECT_EQ(digestOf(sync->remote("saved.txt").value_or(QJsonObject())), md5("second save"));
  EXPECT_EQ(LogLines::matching({"Temporary ignore", "Pair in use"}).join("\n"), "");
}

TEST_F(OwnChanges, AnUploadOfSomeHundredFilesLogsNoWarning) {
  // The server's change summaries of the upload list the client's own creations, some of them
  // before the client has recorded them.
  const LogLines log;
  for (int folder = 0; folder < 10; ++folder)
    for (int file = 0; file < 30; ++file)
      sync->write(QString("f%1/file %2.txt").arg(folder).arg(file), QByteArray::number(folder * 100 + file));
  ASSERT_TRUE(sync->run_until_idle(120000));
  EXPECT_EQ(sync->differences(), "");
  EXPECT_EQ(LogLines::matching({}, QtWarningMsg).join("\n"), "");
}

} // namespace
} // namespace ovtessal::sync_roads_test
