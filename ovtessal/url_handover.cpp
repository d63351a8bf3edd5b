#include "ovtessal/url_handover.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QTextCodec>
#include <QTimer>

#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.url_handover")

// The peer of a connection must run as this user. The socket file's permissions
// already keep others out; the credentials check also holds where a file mode does not.
bool same_user_peer(const QLocalSocket *socket) {
#ifdef SO_PEERCRED
  struct ucred credentials {};
  socklen_t size = sizeof(credentials);
  // The kernel supplies these credentials, so the peer cannot choose them. A failed query counts
  // as a foreign user.
  if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return false;
  return credentials.uid == ::getuid();
#else
  Q_UNUSED(socket)
  return true;
#endif
}
} // namespace

QString handover_channel_name(qint64 pid) {
  return QString("org.orvane.tessal.protocol.%1").arg(pid);
}

bool send_to_running_instance(qint64 pid, const QString &payload) {
  const QString name = handover_channel_name(pid);
  const QString lower = payload.left(24).toLower();
  const QString shown = lower.startsWith("ovtessal://token/") || lower.startsWith("ovtessal://authorize")
                            ? QString("<REDACTED>")
                            : payload;
  qCDebug(lc).noquote()
      << QString("Opening a local socket to the running instance on %1 (payload=%2)").arg(name, shown);

  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected()) {
    qCCritical(lc).noquote() << QString("Unable to open client socket: %1").arg(socket.errorString());
    return false;
  }
  // The name lies in the shared temporary folder: a process of another user may hold it, and
  // the payload may carry a token.
  if (!same_user_peer(&socket)) {
    socket.abort();
    qCCritical(lc).noquote() << "Unable to open client socket: the listener runs as another user";
    return false;
  }
  const QByteArray data = payload.toUtf8();
  qint64 written = 0;
  while (written < data.size()) {
    const qint64 n = socket.write(data.constData() + written, data.size() - written);
    if (n < 0)
      break;
    written += n;
  }
  while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten()) {
  }
  const bool complete = written == data.size() && socket.bytesToWrite() == 0;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState)
    socket.waitForDisconnected();
  if (!complete) {
    qCCritical(lc).noquote() << QString("Unable to open client socket: %1").arg(socket.errorString());
    return false;
  }
  qCDebug(lc).noquote() << "Successfully closed client socket";
  return true;
}

UrlHandoverListener::UrlHandoverListener(QObject *parent) : QObject(parent), server_(new QLocalServer(this)) {
  // Only the user's own processes may connect: a URL handed over opens documents of the user's
  // accounts.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &UrlHandoverListener::on_new_connection);
}

UrlHandoverListener::~UrlHandoverListener() {
  close();
}

bool UrlHandoverListener::listen(qint64 pid) {
  const QString name = handover_channel_name(pid < 0 ? qint64(QCoreApplication::applicationPid()) : pid);
  // A socket file left by a process that died with the same id would block the name.
  QLocalServer::removeServer(name);
  if (!server_->listen(name)) {
    qCWarning(lc).noquote() << QString("Unable to listen on %1: %2").arg(name, server_->errorString());
    return false;
  }
  qCDebug(lc).noquote() << QString("Listening for URLs on %1").arg(name);
  return true;
}

void UrlHandoverListener::close() {
  if (server_->isListening())
    server_->close();
}

QString UrlHandoverListener::channel_name() const {
  return server_->serverName();
}

QString UrlHandoverListener::socket_path() const {
  return server_->fullServerName();
}

void UrlHandoverListener::set_limits(qint64 max_bytes, int timeout_ms) {
  max_bytes_ = max_bytes;
  timeout_ms_ = timeout_ms;
}

void UrlHandoverListener::drop(QLocalSocket *socket, const QString &why) {
  if (!pending_.remove(socket))
    return;
  qCWarning(lc).noquote() << QString("Dropped a URL hand-over connection: %1").arg(why);
  socket->disconnect(this);
  socket->abort();
  socket->deleteLater();
}

void UrlHandoverListener::on_new_connection() {
  while (QLocalSocket *socket = server_->nextPendingConnection()) {
    if (!same_user_peer(socket)) {
      qCWarning(lc).noquote() << "Refused a connection from another user";
      socket->abort();
      socket->deleteLater();
      continue;
    }
    pending_.insert(socket, QByteArray());
    // A peer that keeps the connection open is cut after the time limit.
    auto *deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this,
            [this, socket] { drop(socket, QString("nothing complete within %1 ms").arg(timeout_ms_)); });
    deadline->start(timeout_ms_);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { on_ready_read(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] { on_disconnected(socket); });
    // The peer may have written everything and gone before the signals were connected.
    on_ready_read(socket);
    if (socket->state() == QLocalSocket::UnconnectedState)
      on_disconnected(socket);
  }
}

void UrlHandoverListener::on_ready_read(QLocalSocket *socket) {
  auto it = pending_.find(socket);
  if (it == pending_.end())
    return;
  it->append(socket->read(max_bytes_ + 1 - it->size()));
  if (it->size() > max_bytes_)
    drop(socket, QString("more than %1 bytes").arg(max_bytes_));
}

void UrlHandoverListener::on_disconnected(QLocalSocket *socket) {
  auto it = pending_.find(socket);
  if (it == pending_.end())
    return;
  QByteArray data = *it + socket->read(max_bytes_ + 1 - it->size());
  if (data.size() > max_bytes_) {
    drop(socket, QString("more than %1 bytes").arg(max_bytes_));
    return;
  }
  QTextCodec::ConverterState state;
  const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(data.constData(), data.size(), &state);
  if (state.invalidChars > 0 || state.remainingChars > 0) {
    drop(socket, "the bytes are not UTF-8 text");
    return;
  }
  pending_.erase(it);
  socket->deleteLater();
  if (!data.isEmpty())
    Q_EMIT urlReceived(text);
}

} // namespace ovtessal
