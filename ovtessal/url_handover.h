// Hand-over of an ovtessal:// URL from a second instance to the running one, over a local
// socket named after the running instance's process id. The sender writes the URL as UTF-8
// bytes, without framing, and disconnects; the listener collects everything a peer sends
// until that peer disconnects, so a URL that arrives in several pieces is never cut.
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

Q_SIGNALS:
  // The whole text a peer sent, decoded as UTF-8.
  void urlReceived(const QString &url);

private:
  void on_new_connection();
  void on_ready_read(QLocalSocket *socket);
  void on_disconnected(QLocalSocket *socket);

  QLocalServer *server_;
  QHash<QLocalSocket *, QByteArray> pending_;
};

} // namespace ovtessal
