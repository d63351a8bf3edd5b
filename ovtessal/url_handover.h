// Hand-over of an ovtessal:// URL from a second instance to the running one, over a local
// socket named after the running instance's process id. The sender writes the URL as UTF-8
// bytes, without framing, and disconnects; the listener collects everything a peer sends
// until that peer disconnects, so a URL that arrives in several pieces is never cut. A peer that
// sends more than a URL can be, or does not finish in time, is dropped: the listener runs on the
// main thread and never waits for a peer.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace ovtessal {

// "org.orvane.tessal.protocol.<pid>".
QString handover_channel_name(qint64 pid);

// Sends `payload` to the instance running with `pid`. Failures are logged, not raised:
// returns whether the payload was written.
bool send_to_running_instance(qint64 pid, const QString &payload);

// The running instance's side. Only processes of the same user may connect.
class UrlHandoverListener : public QObject {
  Q_OBJECT
public:
  explicit UrlHandoverListener(QObject *parent = nullptr);
  ~UrlHandoverListener() override;

  // Listens on the channel of `pid` (the own process id by default). Returns false and logs
  // why when the channel cannot be opened.
  bool listen(qint64 pid = -1);
  void close();
  QString channel_name() const;
  // The socket's path in the file system.
  QString socket_path() const;

  // What one connection may send (bytes) and how long it may stay open (ms) before it is
  // dropped with a log and nothing is dispatched; 64 KiB and 5 s unless changed.
  void set_limits(qint64 max_bytes, int timeout_ms);
  static constexpr qint64 kMaxBytes = 64 * 1024;
  static constexpr int kTimeoutMs = 5000;

Q_SIGNALS:
  // The whole text a peer sent, decoded as UTF-8.
  void urlReceived(const QString &url);

private:
  void on_new_connection();
  void on_ready_read(QLocalSocket *socket);
  void on_disconnected(QLocalSocket *socket);
  void drop(QLocalSocket *socket, const QString &why);

  QLocalServer *server_;
  QHash<QLocalSocket *, QByteArray> pending_;
  qint64 max_bytes_ = kMaxBytes;
  int timeout_ms_ = kTimeoutMs;
};

} // namespace ovtessal
