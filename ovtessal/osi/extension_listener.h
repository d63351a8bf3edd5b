// The local channel of the file-manager add-ons: one request per connection, a JSON object on
// one line {"command": name, "value": argument}, answered with the JSON text of the result
// (without a line end) before the connection closes. Requests that cannot be read, parsed or
// served get no answer.
//
// The server listens on 127.0.0.1 only and serves only processes of the user running it where
// the system tells a socket's owner. It never waits on a socket: a request is one line of at
// most MAX_REQUEST bytes arriving within REQUEST_DEADLINE_MS, with at most MAX_CONNECTIONS open
// at once (more are closed at once).
#pragma once

#include "ovtessal/core/objects.h"

#include <QHash>
#include <QJsonValue>
#include <QString>
#include <QTcpServer>

#include <functional>
#include <optional>

class QTcpSocket;

namespace ovtessal {

class AbstractOSIntegration;
class OSIntegrationHost;

class ExtensionListener : public QTcpServer {
  Q_OBJECT

public:
  static constexpr quint16 DEFAULT_PORT = 10650;
  static constexpr int MAX_REQUEST = 128 * 1024;
  static constexpr int REQUEST_DEADLINE_MS = 2000;
  static constexpr int MAX_CONNECTIONS = 32;

  // A command's answer: a JSON value, null for none.
  using Handler = std::function<QJsonValue(const QJsonValue &value)>;
  // Whether the process at the other end of a connection runs as this process's user.
  using PeerCheck = std::function<bool(const QTcpSocket &socket)>;

  ExtensionListener(OSIntegrationHost &host, AbstractOSIntegration &osi, const QString &explorer_name,
                    quint16 port = DEFAULT_PORT, QObject *parent = nullptr);
  ~ExtensionListener() override;

  // Listens on 127.0.0.1 and the port; emits `listening` (also after a failure, which is logged).
  void start_listening();
  quint16 port() const { return port_; }
  void set_peer_check(PeerCheck check) { peer_check_ = std::move(check); }

  // The local folder of the first account (in the host's order) strictly containing `path`,
  // compared by whole components.
  std::optional<QString> get_engine(const QString &path) const;
  // An absolute path without "." or ".." components and without NUL.
  bool valid_request_path(const QString &path) const;

  // Whether the owner of a loopback connection's peer is this user, per the kernel's socket
  // table (asked for that one socket; /proc/net/tcp when it cannot be asked).
  static bool same_user_by_proc(const QTcpSocket &socket);

Q_SIGNALS:
  void listening();

protected:
  void incomingConnection(qintptr descriptor) override;

  // The platform's bytes of a request and an answer. `decode` gives none for bytes it cannot read.
  virtual std::optional<QString> decode(const QByteArray &payload) const;
  virtual QByteArray encode(const QString &answer) const;
  // Where the first line of `bytes` ends (just after its line end), or -1.
  virtual int line_length(const QByteArray &bytes) const;
  // Whether paths compare without case.
  virtual bool case_insensitive() const { return false; }

  void add_handler(const QString &command, Handler handler) { handlers_.insert(command, std::move(handler)); }
  // Components of a request path.
  QStringList components(const QString &path) const;

  OSIntegrationHost &host_;
  AbstractOSIntegration &osi_;

private:
  void serve(QTcpSocket *socket, const QByteArray &line);

  QString explorer_name_;
  quint16 port_;
  QHash<QString, Handler> handlers_;
  PeerCheck peer_check_;
  int open_connections_ = 0;
};

// Explorer's overlay add-on asks "getFileIconId" for each item it draws, in UTF-16LE.
class WindowsExtensionListener : public ExtensionListener {
  Q_OBJECT

public:
  WindowsExtensionListener(OSIntegrationHost &host, AbstractOSIntegration &osi, quint16 port = DEFAULT_PORT,
                           QObject *parent = nullptr);

  // The formatted status of a file of an account, or null.
  QJsonValue get_file_icon_id(const QJsonValue &value) const;

protected:
  std::optional<QString> decode(const QByteArray &payload) const override;
  QByteArray encode(const QString &answer) const override;
  int line_length(const QByteArray &bytes) const override;
  bool case_insensitive() const override { return true; }
};

// The Finder extension asks for the statuses of a folder's children ("get-status", pushed back
// by the integration) and for the folders to watch ("trigger-watch"), in UTF-8.
class DarwinExtensionListener : public ExtensionListener {
  Q_OBJECT

public:
  DarwinExtensionListener(OSIntegrationHost &host, AbstractOSIntegration &osi, quint16 port = DEFAULT_PORT,
                          QObject *parent = nullptr);
};

} // namespace ovtessal
