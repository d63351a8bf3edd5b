// Many small uploads whose creation the server answers slowly: the server makes each document
// and answers seconds later, so the remote watcher meets the new document first, settles its pair
// and tells the processor uploading it to stop. Processor threads end and start by the dozen while
// others run; each must be over before anything of it is freed, up to the console's stop.
#include "tests/integration/console_sync/console_sync_fixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>

namespace ovtessal::console_sync_test {
namespace {

// Files of the run; OVTESSAL_SLOW_CREATIONS_FILES gives another number for a longer run by hand.
int file_count() {
  const int asked = qEnvironmentVariableIntValue("OVTESSAL_SLOW_CREATIONS_FILES");
  return asked > 0 ? asked : 200;
}

QString file_name(int index) {
  return QString("slow-%1.txt").arg(index, 4, 10, QChar('0'));
}

QByteArray file_content(int index) {
  return "slow creation " + QByteArray::number(index) + "\n";
}

// What a thread or its objects freed while still in use leaves in the output: Qt's complaint
// about a wait condition destroyed under a waiter, the allocator's or a sanitizer's report, a
// crash handler's trace.
const QStringList &damage_markers() {
  static const QStringList markers{
      "QWaitCondition",   "destroy failure",    "mutex destroy",
      "AddressSanitizer", "malloc(): ",         "free(): ",
      "double free",      "Segmentation fault", "QThread: Destroyed while thread is still running"};
  return markers;
}

QString damage_lines(const QString &text) {
  QString found;
  for (const QString &line : text.split('\n'))
    for (const QString &marker : damage_markers())
      if (line.contains(marker)) {
        found += line + "\n";
        break;
      }
  return found;
}

using ConsoleSyncSlowCreations = ConsoleSyncTest;

TEST_F(ConsoleSyncSlowCreations, ProcessorsStoppedByTheRemoteWatcherEndWithoutDamage) {
  const int files = file_count();
  server_->addFault(
      {{"method", "POST"}, {"path", "OrvaneTessal.CreateFile"}, {"delayAfterMs", 3000}, {"count", 1000000}});
  for (int index = 0; index < files; ++index)
    writeLocal(file_name(index), file_content(index));

  // Every creation takes its three seconds, a dozen at a time: the deadline grows with the files.
  const int deadline_ms = WAIT_MS + files * 1000;
  ASSERT_TRUE(test_support::wait_until(
      [&] { return !client_->consoleRunning() || (pair(file_name(files - 1)) && pendingPairs().isEmpty()); },
      deadline_ms))
      << pendingPairs().toStdString() << tail();
  ASSERT_TRUE(client_->consoleRunning()) << damage_lines(client_->consoleOutput()).toStdString() << tail();
  for (int index = 0; index < files; ++index)
    ASSERT_TRUE(waitRemoteContent(file_name(index), file_content(index), 0))
        << file_name(index).toStdString();
  // The remote watcher did meet documents before their answers and stopped their processors.
  EXPECT_FALSE(logLines("Thread INTERRUPT").isEmpty()) << tail();

  EXPECT_TRUE(stopConsole()) << damage_lines(client_->consoleOutput()).toStdString() << tail();

  // One document per file, each made once.
  QMap<QString, int> created;
  const auto events = server_->request("GET", "__test__/events?since=0").json().value("events").toArray();
  for (const auto &value : events) {
    const QJsonObject event = value.toObject();
    const QString after = event.value("pathAfter").toString();
    if (event.value("name").toString() == "documentCreated" && after.startsWith(ws_path_ + "/"))
      ++created[after.mid(ws_path_.size() + 1)];
  }
  EXPECT_EQ(created.size(), files);
  for (int index = 0; index < files; ++index)
    EXPECT_EQ(created.value(file_name(index)), 1) << file_name(index).toStdString();
  EXPECT_EQ(QDir(localPath({})).entryList(QDir::Files).size(), files);

  QFile log(QDir(client_->appHome()).filePath("logs/ovtessal.log"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QString damage =
      damage_lines(client_->consoleOutput()) + damage_lines(QString::fromUtf8(log.readAll()));
  EXPECT_TRUE(damage.isEmpty()) << damage.toStdString();
}

} // namespace
} // namespace ovtessal::console_sync_test
