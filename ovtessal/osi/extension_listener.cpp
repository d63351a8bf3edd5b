#include "ovtessal/osi/extension_listener.h"

#include "ovtessal/osi/file_status.h"
#include "ovtessal/osi/os_integration.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTextCodec>
#include <QTimer>

#include <memory>
#include <typeinfo>
#include <unistd.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.osi.extension")

// A request as it may go to the logs: its start only.
QString shown(const QString &text) {
  return text.size() > 200 ? text.left(200) + "…" : text;
}

QString json_text(const QJsonValue &value) {
  if (value.isObject())
    return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
  if (value.isArray())
    return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
  if (value.isNull() || value.isUndefined())
    return QStringLiteral("null");
  // A scalar: written inside an array, the brackets taken off.
  const QString array = QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
  return array.mid(1, array.size() - 2);
}

// "0100007F:2A1A": an IPv4 address and port as /proc/net/tcp writes them.
QString proc_address(const QHostAddress &address, quint16 port) {
  const quint32 ip = address.toIPv4Address();
  const quint32 stored = ((ip & 0xFF) << 24) | ((ip & 0xFF00) << 8) | ((ip >> 8) & 0xFF00) | (ip >> 24);
  return QString("%1:%2").arg(stored, 8, 16, QChar('0')).arg(port, 4, 16, QChar('0')).toUpper();
}
} // namespace

ExtensionListener::ExtensionListener(OSIntegrationHost &host, AbstractOSIntegration &osi,
                                     const QString &explorer_name, quint16 port, QObject *parent)
    : QTcpServer(parent), host_(host), osi_(osi), explorer_name_(explorer_name), port_(port),
      peer_check_(&ExtensionListener::same_user_by_proc) {
  setMaxPendingConnections(MAX_CONNECTIONS);
}

ExtensionListener::~ExtensionListener() = default;

void ExtensionListener::start_listening() {
  // The loopback address itself: a name could resolve to an address other processes reach.
  if (listen(QHostAddress::LocalHost, port_)) {
    port_ = serverPort();
    qCInfo(lc).noquote() << QString("Listening to %1 on 127.0.0.1:%2").arg(explorer_name_).arg(port_);
  } else {
    qCWarning(lc).noquote() << QString("Cannot listen to %1 on 127.0.0.1:%2: %3")
                                   .arg(explorer_name_)
                                   .arg(port_)
                                   .arg(errorString());
  }
  Q_EMIT listening();
}

namespace {
// The owner of the peer's socket asked of the kernel's socket table for that one connection;
// none when the table cannot be asked.
std::optional<qint64> peer_uid_by_diag(const QTcpSocket &socket) {
  const int channel = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (channel < 0)
    return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  // The peer's socket: its source is the peer's end, its destination ours.
  message.request.id.idiag_sport = htons(socket.peerPort());
  message.request.id.idiag_dport = htons(socket.localPort());
  message.request.id.idiag_src[0] = htonl(socket.peerAddress().toIPv4Address());
  message.request.id.idiag_dst[0] = htonl(socket.localAddress().toIPv4Address());
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<qint64> uid;
  if (::sendto(channel, &message, sizeof(message), 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof(kernel)) == ssize_t(sizeof(message))) {
    alignas(nlmsghdr) char answer[4096];
    const ssize_t length = ::recv(channel, answer, sizeof(answer), 0);
    const auto *reply = reinterpret_cast<const nlmsghdr *>(answer);
    if (length > 0 && NLMSG_OK(reply, static_cast<unsigned>(length)) &&
        reply->nlmsg_type == SOCK_DIAG_BY_FAMILY)
      uid = static_cast<const inet_diag_msg *>(NLMSG_DATA(reply))->idiag_uid;
  }
  ::close(channel);
  return uid;
}

// The same from /proc/net/tcp, read whole: a table of many connections comes in several reads.
std::optional<qint64> peer_uid_by_proc(const QTcpSocket &socket) {
  const QString local = proc_address(socket.peerAddress(), socket.peerPort());
  const QString remote = proc_address(socket.localAddress(), socket.localPort());
  QFile table(QStringLiteral("/proc/net/tcp"));
  if (!table.open(QIODevice::ReadOnly))
    return std::nullopt;
  const QList<QByteArray> lines = table.readAll().split('\n');
  for (int i = 1; i < lines.size(); ++i) {
    const QList<QByteArray> fields = lines[i].simplified().split(' ');
    if (fields.size() > 7 && QString::fromLatin1(fields[1]).toUpper() == local &&
        QString::fromLatin1(fields[2]).toUpper() == remote)
      return fields[7].toLongLong();
  }
  return std::nullopt;
}
} // namespace

bool ExtensionListener::same_user_by_proc(const QTcpSocket &socket) {
  std::optional<qint64> uid = peer_uid_by_diag(socket);
  if (!uid)
    uid = peer_uid_by_proc(socket);
  return uid && *uid == static_cast<qint64>(::getuid());
}

void ExtensionListener::incomingConnection(qintptr descriptor) {
  auto *socket = new QTcpSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    qCCritical(lc).noquote() << "Unable to open extension handler server socket:" << socket->errorString();
    delete socket;
    return;
  }
  if (open_connections_ >= MAX_CONNECTIONS) {
    qCWarning(lc).noquote()
        << QString("More than %1 connections from %2: closed").arg(MAX_CONNECTIONS).arg(explorer_name_);
    socket->abort();
    socket->deleteLater();
    return;
  }
  if (!peer_check_(*socket)) {
    qCWarning(lc).noquote()
        << QString("Refused a connection from port %1: not a process of this user").arg(socket->peerPort());
    socket->abort();
    socket->deleteLater();
    return;
  }
  ++open_connections_;
  connect(socket, &QObject::destroyed, this, [this] { --open_connections_; });
  connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  auto *deadline = new QTimer(socket);
  deadline->setSingleShot(true);
  connect(deadline, &QTimer::timeout, socket, [socket] {
    qCWarning(lc).noquote() << QString("No request within %1 ms: closed").arg(REQUEST_DEADLINE_MS);
    socket->abort();
    socket->deleteLater();
  });
  deadline->start(REQUEST_DEADLINE_MS);
  auto received = std::make_shared<QByteArray>();
  connect(socket, &QTcpSocket::readyRead, socket, [this, socket, deadline, received] {
    if (!deadline->isActive())
      return; // served already
    received->append(socket->read(MAX_REQUEST + 1 - received->size()));
    const int length = line_length(*received);
    if (length < 0 && received->size() <= MAX_REQUEST)
      return;
    deadline->stop();
    if (length < 0 || length > MAX_REQUEST) {
      qCWarning(lc).noquote() << QString("A request longer than %1 bytes: closed").arg(MAX_REQUEST);
      socket->abort();
      socket->deleteLater();
      return;
    }
    serve(socket, received->left(length));
  });
}

void ExtensionListener::serve(QTcpSocket *socket, const QByteArray &line) {
  const auto close = [socket] {
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
      socket->deleteLater();
  };
  const std::optional<QString> content = decode(line);
  if (!content) {
    qCWarning(lc).noquote() << "Unable to decode payload:" << shown(QString::fromLatin1(line.toHex()));
    return close();
  }
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(content->trimmed().toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    qCWarning(lc).noquote() << "Unable to parse JSON:" << shown(*content);
    return close();
  }
  const QJsonObject request = document.object();
  const QString command = request.value("command").toString();
  const auto handler = handlers_.constFind(command);
  if (handler == handlers_.constEnd()) {
    qCWarning(lc).noquote() << "No handler for the listener command" << shown(command);
    return close();
  }
  QJsonValue result;
  try {
    result = (*handler)(request.value("value"));
  } catch (const std::exception &failure) {
    qCCritical(lc).noquote() << QString("The listener command %1 failed on %2: %3: %4")
                                    .arg(command, shown(*content), typeid(failure).name(), failure.what());
    return close();
  }
  socket->write(encode(json_text(result)));
  close();
}

std::optional<QString> ExtensionListener::decode(const QByteArray &payload) const {
  QTextCodec::ConverterState state;
  const QString text =
      QTextCodec::codecForName("UTF-8")->toUnicode(payload.constData(), payload.size(), &state);
  if (state.invalidChars > 0)
    return std::nullopt;
  return text;
}

QByteArray ExtensionListener::encode(const QString &answer) const {
  return answer.toUtf8();
}

int ExtensionListener::line_length(const QByteArray &bytes) const {
  const int end = bytes.indexOf('\n');
  return end < 0 ? -1 : end + 1;
}

QStringList ExtensionListener::components(const QString &path) const {
  const QRegularExpression separators(case_insensitive() ? QStringLiteral("[/\\\\]") : QStringLiteral("/"));
  return path.split(separators, Qt::SkipEmptyParts);
}

bool ExtensionListener::valid_request_path(const QString &path) const {
  if (path.isEmpty() || path.contains(QChar(0)))
    return false;
  const bool rooted = path.startsWith('/') ||
                      (case_insensitive() &&
                       (path.startsWith("\\\\") || (path.size() > 2 && path[0].isLetter() && path[1] == ':' &&
                                                    (path[2] == '\\' || path[2] == '/'))));
  if (!rooted)
    return false;
  for (const QString &part : components(path))
    if (part == "." || part == "..")
      return false;
  return true;
}

std::optional<QString> ExtensionListener::get_engine(const QString &path) const {
  const QStringList parts = components(path);
  const Qt::CaseSensitivity cs = case_insensitive() ? Qt::CaseInsensitive : Qt::CaseSensitive;
  for (const QString &folder : host_.local_folders()) {
    const QStringList root = components(folder);
    if (root.isEmpty() || parts.size() <= root.size())
      continue;
    bool inside = true;
    for (int i = 0; i < root.size() && inside; ++i)
      inside = parts[i].compare(root[i], cs) == 0;
    if (inside)
      return folder;
  }
  return std::nullopt;
}

WindowsExtensionListener::WindowsExtensionListener(OSIntegrationHost &host, AbstractOSIntegration &osi,
                                                   quint16 port, QObject *parent)
    : ExtensionListener(host, osi, QStringLiteral("Explorer"), port, parent) {
  add_handler(QStringLiteral("getFileIconId"),
              [this](const QJsonValue &value) { return get_file_icon_id(value); });
}

QJsonValue WindowsExtensionListener::get_file_icon_id(const QJsonValue &value) const {
  if (!value.isString())
    return QJsonValue::Null;
  const QString path = value.toString().normalized(QString::NormalizationForm_C);
  if (!valid_request_path(path))
    return QJsonValue::Null;
  const std::optional<QString> folder = get_engine(path);
  if (!folder)
    return QJsonValue::Null;
  const QStringList parts = components(path).mid(static_cast<int>(components(*folder).size()));
  const std::optional<DocPair> pair = host_.local_pair(*folder, "/" + parts.join('/'));
  if (!pair)
    return QJsonValue::Null;
  const std::optional<QJsonObject> status = get_formatted_status(&*pair, path);
  return status ? QJsonValue(*status) : QJsonValue(QJsonValue::Null);
}

std::optional<QString> WindowsExtensionListener::decode(const QByteArray &payload) const {
  // UTF-16LE: whole units, and no lone half of a surrogate pair.
  if (payload.size() % 2 != 0)
    return std::nullopt;
  QTextCodec::ConverterState state;
  const QString text =
      QTextCodec::codecForName("UTF-16LE")->toUnicode(payload.constData(), payload.size(), &state);
  if (state.invalidChars > 0 || state.remainingChars > 0)
    return std::nullopt;
  return text;
}

QByteArray WindowsExtensionListener::encode(const QString &answer) const {
  QByteArray bytes;
  bytes.reserve(answer.size() * 2);
  for (const QChar c : answer) {
    bytes.append(static_cast<char>(c.unicode() & 0xFF));
    bytes.append(static_cast<char>(c.unicode() >> 8));
  }
  return bytes;
}

int WindowsExtensionListener::line_length(const QByteArray &bytes) const {
  // The unit U+000A, at a unit boundary.
  for (int i = 0; i + 1 < bytes.size(); i += 2)
    if (bytes[i] == '\n' && bytes[i + 1] == '\0')
      return i + 2;
  return -1;
}

DarwinExtensionListener::DarwinExtensionListener(OSIntegrationHost &host, AbstractOSIntegration &osi,
                                                 quint16 port, QObject *parent)
    : ExtensionListener(host, osi, QStringLiteral("Finder"), port, parent) {
  add_handler(QStringLiteral("get-status"), [this](const QJsonValue &value) -> QJsonValue {
    if (!value.isString())
      return QJsonValue::Null;
    const QString path = value.toString().normalized(QString::NormalizationForm_C);
    if (valid_request_path(path))
      host_.send_content_sync_status(path);
    return QJsonValue::Null;
  });
  add_handler(QStringLiteral("trigger-watch"), [this](const QJsonValue &) -> QJsonValue {
    for (const QString &folder : host_.local_folders())
      osi_.watch_folder(folder);
    return QJsonValue::Null;
  });
}

} // namespace ovtessal
