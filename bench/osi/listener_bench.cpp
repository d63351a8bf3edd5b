// Explorer's status requests, and file-manager statuses beside the work that produces them.
//
//   bench_osi [--pairs N] [--requests N] [--emblems N]
//
// Listener: `requests` "getFileIconId" requests (10000 by default) for files of an account of
// `pairs` pairs (100000), from 8 client threads, one connection per request as the add-on makes
// them, while a 9th thread keeps 16 silent connections open. Beside it, the same clients against
// a bare server on the same event loop that answers "null" at once (the cost of the connections
// alone). Both report answers per second and the largest lateness of a 10 ms timer of the loop.
//
// Statuses: `emblems` pairs (10000) marked synchronized one by one, as processors do, with and
// without a status pushed for each into the queue towards an integration that runs a tool per
// status ("true", standing for the emblem tool); the time of the writes is compared.
#include "ovtessal/core/options.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/osi/command_runner.h"
#include "ovtessal/osi/extension_listener.h"
#include "ovtessal/osi/os_integration.h"
#include "ovtessal/osi/sync_status_queue.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using namespace ovtessal;

namespace {

constexpr int CLIENTS = 8;
constexpr int IDLE = 16;

// Stands for an application with a single account: one local folder, with lookups answered from
// the real database. It only refers to the DAO, which must outlive it.
class Host : public OSIntegrationHost {
public:
  Host(EngineDAO &dao, QString root) : dao_(dao), root_(std::move(root)) {}
  QStringList local_folders() const override { return {root_}; }
  QString menu_label(const QString &key) const override { return key; }
  // The folder argument is ignored because there is only one account to look in.
  std::optional<DocPair> local_pair(const QString &, const QString &ref) const override {
    return dao_.get_state_from_local(ref);
  }
  void send_content_sync_status(const QString &) override {}

private:
  EngineDAO &dao_;
  QString root_;
};

// Writes each UTF-16 unit low byte first, without a byte order mark: "A" (U+0041) becomes 41 00
// and "€" (U+20AC) becomes AC 20. A character outside the basic plane takes two units, so four
// bytes.
QByteArray utf16(const QString &text) {
  QByteArray bytes;
  for (const QChar c : text) {
    bytes.append(static_cast<char>(c.unicode() & 0xFF));
    bytes.append(static_cast<char>(c.unicode() >> 8));
  }
  return bytes;
}

struct Figures {
  double per_second = 0;
  qint64 late_ms = 0;
  int answered = 0;
};

// Runs the clients against `port` while the event loop of this thread serves them.
Figures run_clients(quint16 port, const std::vector<QByteArray> &requests) {
  // Shared by the clients as the index of the next request to send. The atomic increment hands
  // each index to exactly one thread.
  std::atomic<int> next{0};
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c)
    clients.emplace_back([&] {
      // Each client stops on the first index past the end, so with 10000 requests and 8 clients
      // `next` finishes at 10008.
      for (int i = next++; i < int(requests.size()); i = next++) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        // These threads run no event loop, so the socket advances only inside the blocking waitFor
        // calls. A request that cannot connect within 5 s is dropped without a retry and lowers
        // the answered count.
        if (!socket.waitForConnected(5000))
          continue;
        socket.write(requests[size_t(i)]);
        QByteArray reply;
        // Waiting also sends what write() left in the buffer. The end of the answer is the server
        // closing the connection; 5 s without data ends the wait as well.
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
          reply += socket.readAll();
        // The last bytes can arrive together with the close, which ends the loop before they are
        // read.
        reply += socket.readAll();
        // Any non-empty reply counts; its content is not compared with anything.
        if (!reply.isEmpty())
          ++answered;
      }
    });
  // The silent sockets are created, used and destroyed in this one thread. Those the server has
  // dropped are removed first, then the set is filled up to IDLE again.
  std::thread idle([&] {
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    while (!done) {
      sockets.erase(
          std::remove_if(sockets.begin(), sockets.end(),
                         [](const auto &s) { return s->state() != QAbstractSocket::ConnectedState; }),
          sockets.end());
      while (sockets.size() < IDLE) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, port);
        sockets.back()->waitForConnected(1000);
      }
      // Without an event loop, this wait is what lets a socket notice that the server closed it. A
      // round over 16 quiet sockets takes up to 80 ms.
      for (auto &s : sockets)
        s->waitForReadyRead(5);
    }
  });

  qint64 late = 0;
  QElapsedTimer since;
  since.start();
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  // restart() answers the milliseconds since the previous tick: a tick 37 ms after the last one is
  // 27 ms late. Early ticks give negative values, which never lower the maximum.
  QObject::connect(&tick, &QTimer::timeout, [&] { late = std::max(late, since.restart() - 10); });
  tick.start(10);
  QElapsedTimer timer;
  timer.start();
  // The joins need a thread of their own: this one has to keep serving the event loop, and if it
  // blocked here the clients would wait for answers that nobody sends.
  std::thread joiner([&] {
    for (auto &client : clients)
      client.join();
    // Set after the last client has ended; it stops both the loop below and the thread of silent
    // connections.
    done = true;
  });
  while (!done)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // Read before the remaining joins, so that winding down the silent connections is not charged to
  // the rate.
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  tick.stop();
  joiner.join();
  idle.join();
  return {double(answered) / seconds, late, answered};
}

// Expects `requests` to be no larger than `pairs`, as a request is only built for a pair that
// exists.
void listener_bench(int pairs, int requests) {
  QTemporaryDir tmp;
  const QString root = tmp.filePath("Orvane");
  QDir().mkpath(root);
  EngineDAO dao(tmp.filePath("engine.db"), QString(), 0);
  std::vector<QByteArray> wire;
  {
    // All the inserts share one group, committed once after the loop.
    BaseDAO::WriteGroup group(dao);
    for (int i = 0; i < pairs; ++i) {
      const QString name = QString("file_%1.txt").arg(i);
      FileInfo info;
      info.path = name;
      info.filepath = QDir(root).filePath(name);
      info.size = 10;
      info.last_modification_time = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
      dao.insert_local_state(info, QString());
      if (i < requests) {
        // The temporary QFile creates an empty file and closes it at the end of the statement.
        // Only files that will be asked about are made; the other pairs exist in the database
        // alone.
        QFile(info.filepath).open(QIODevice::WriteOnly);
        // Encoded ahead of the runs, so that the clients spend their time on connections and not
        // on building JSON. The newline ends the request.
        wire.push_back(utf16(QString::fromUtf8(
            QJsonDocument(QJsonObject{{"command", "getFileIconId"}, {"value", info.filepath}})
                .toJson(QJsonDocument::Compact) +
            "\n")));
      }
    }
    group.commit();
  }
  Host host(dao, root);
  MemoryOSIntegration osi;

  QTcpServer bare;
  // Port 0 lets the system choose a free one, which serverPort() tells afterwards.
  bare.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&bare, &QTcpServer::newConnection, [&] {
    // One signal may stand for several waiting connections, so all of them are taken.
    while (QTcpSocket *socket = bare.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
        // In this encoding the newline is the bytes 0A 00, so looking for the single byte is
        // enough. Earlier pieces can be thrown away, since the answer does not depend on them.
        if (socket->readAll().contains('\n')) {
          socket->write(utf16("null"));
          // Closes only after the pending answer has been written; the close is what tells the
          // client that the reply is complete.
          socket->disconnectFromHost();
        }
      });
      // The server owns its sockets until it is destroyed, so without this they would pile up over
      // thousands of requests. Deletion is deferred because the socket is still emitting its
      // signal.
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  const Figures baseline = run_clients(bare.serverPort(), wire);
  // The bare server is gone before the listener starts, so each has the event loop to itself.
  bare.close();

  WindowsExtensionListener listener(host, osi, 0);
  listener.start_listening();
  const Figures figures = run_clients(listener.port(), wire);

  std::printf("getFileIconId, %d pairs, %d requests from %d clients, %d idle connections\n", pairs, requests,
              CLIENTS, IDLE);
  std::printf("  listener     %8.0f answers/s (%d answered), 10 ms timer at most %lld ms late\n",
              figures.per_second, figures.answered, static_cast<long long>(figures.late_ms));
  std::printf("  bare server  %8.0f answers/s (%d answered), 10 ms timer at most %lld ms late\n",
              baseline.per_second, baseline.answered, static_cast<long long>(baseline.late_ms));
  std::printf("  ratio        %8.2f of the bare server's rate\n", figures.per_second / baseline.per_second);
}

// A status costs one run of a tool.
class ToolIntegration : public MemoryOSIntegration {
public:
  void send_sync_status(const DocPair &, const QString &) override {
    tools.run("true", {});
    // Atomic because the bench reads the count while the queue may still be delivering.
    ++sent;
  }
  std::atomic<int> sent{0};
  ProcessCommandRunner tools;
};

// Both runs pay for the same lookup and write per pair; a null queue gives the baseline. With a
// queue, the time includes the pushes but does not wait for the queue to empty.
double synchronize_all(EngineDAO &dao, const QString &root, int count, SyncStatusQueue *queue) {
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < count; ++i) {
    // The rows were inserted as "e_7.txt" with an empty parent and are looked up as "/e_7.txt". A
    // pair that is not found is skipped.
    std::optional<DocPair> pair = dao.get_state_from_local(QString("/e_%1.txt").arg(i));
    if (!pair)
      continue;
    dao.synchronize_state(*pair);
    if (queue)
      queue->push(*pair, QDir(root).filePath(pair->local_name));
  }
  return double(timer.nsecsElapsed()) / 1e9;
}

void emblems_bench(int count) {
  QTemporaryDir tmp;
  const QString root = tmp.filePath("Orvane");
  QDir().mkpath(root);
  const auto fill = [&](EngineDAO &dao) {
    BaseDAO::WriteGroup group(dao);
    for (int i = 0; i < count; ++i) {
      FileInfo info;
      info.path = QString("e_%1.txt").arg(i);
      info.filepath = QDir(root).filePath(info.path);
      info.size = 10;
      info.last_modification_time = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
      dao.insert_local_state(info, QString());
    }
    group.commit();
  };
  // Two databases with the same content: in a shared one, the second run would meet pairs that the
  // first had already synchronized.
  EngineDAO without_dao(tmp.filePath("without.db"), QString(), 0);
  fill(without_dao);
  EngineDAO with_dao(tmp.filePath("with.db"), QString(), 0);
  fill(with_dao);

  const double without = synchronize_all(without_dao, root, count, nullptr);
  ToolIntegration osi;
  double with = 0;
  int sent = 0;
  {
    // Declared after the integration it refers to, so it is destroyed first.
    SyncStatusQueue queue(osi);
    with = synchronize_all(with_dao, root, count, &queue);
    // Read while the queue still exists, so it holds only the runs finished by the end of the
    // writes, not those its destruction might add.
    sent = osi.sent;
  }
  std::printf("Synchronizing %d pairs one by one\n", count);
  std::printf("  without statuses %7.3f s\n", without);
  std::printf(
      "  with statuses    %7.3f s (%d tool runs done meanwhile, the rest coalesced or dropped at the end)\n",
      with, sent);
  std::printf("  ratio            %7.2f\n", with / without);
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules("*.debug=false\novtessal.*.warning=false\novtessal.*.info=false");
  Options::set("is_frozen", true, Setter::CLI);
  int pairs = 100000;
  int requests = 10000;
  int emblems = 10000;
  const QStringList args = app.arguments();
  // Options are taken two by two: an unknown name is skipped along with its value, and a last name
  // without a value is ignored. With "--pairs 500 --emblems" only the pairs change.
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--pairs")
      pairs = args[i + 1].toInt();
    else if (args[i] == "--requests")
      requests = args[i + 1].toInt();
    else if (args[i] == "--emblems")
      emblems = args[i + 1].toInt();
  }
  // With 100 pairs and 10000 requests, 100 requests are sent.
  listener_bench(pairs, std::min(pairs, requests));
  emblems_bench(emblems);
  return 0;
}
