// The channel of the file-manager add-ons over the loopback: the statuses Explorer's add-on is
// answered, its UTF-16LE text, the Finder commands, and requests that get no answer.
#include "ovtessal/osi/extension_listener.h"
#include "ovtessal/osi/os_integration.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <future>
#include <vector>

namespace ovtessal {
namespace {

// Plays both ends of the add-on channel in one process: the listener lives on the test's thread,
// and a blocking client runs on a worker thread. A request goes through ask() into served(), which
// keeps this thread's event loop turning until the client has its Reply. The fixture prepares one
// account folder with real files in it, and FakeHost supplies the pairs and records what the
// listener asks for. Listeners are built on port 0, so the system picks a free port and the client
// reads it back through port(). Path rules are also tested directly, with no connection.
class FakeHost : public OSIntegrationHost {
public:
  QStringList local_folders() const override { return folders; }
  QString menu_label(const QString &key) const override { return key; }
  // Pairs are keyed by folder, a bar and the reference with its leading slash, for example
  // "<root>|/synced.txt". The contains() test matters: value() alone would give a default pair
  // where the listener must learn that there is none.
  std::optional<DocPair> local_pair(const QString &folder, const QString &ref) const override {
    if (!pairs.contains(folder + "|" + ref))
      return std::nullopt;
    return pairs.value(folder + "|" + ref);
  }
  void send_content_sync_status(const QString &path) override { asked << path; }

  QStringList folders;
  QHash<QString, DocPair> pairs;
  QStringList asked;
};

// Empty bytes alone cannot tell a refused request from a slow one; `closed` is true only when the
// connection has ended. A client that never connected returns the default, so tests that expect a
// closing fail on it.
struct Reply {
  QByteArray bytes;
  bool closed = false;
};

// Runs `client` on a thread of its own while this thread's event loop serves it.
template <typename F> auto served(F client) {
  // The async policy forces a real thread. Under the default policy the call may be deferred,
  // wait_for() would then never report ready, and the loop below would not end.
  auto result = std::async(std::launch::async, client);
  // The future is only polled, because blocking here would stop the event loop that the listener
  // needs to accept, read and answer.
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // get() also rethrows here what the client threw on its thread.
  return result.get();
}

// Reads what comes until the server closes, or `wait_ms`.
Reply read_reply(QTcpSocket &socket, int wait_ms) {
  Reply reply;
  QElapsedTimer waited;
  waited.start();
  // Waiting in slices of 50 ms lets the loop notice the closing or the end of the time soon; the
  // limit can be overrun by about one slice.
  while (socket.state() == QAbstractSocket::ConnectedState && waited.elapsed() < wait_ms) {
    socket.waitForReadyRead(50);
    reply.bytes += socket.readAll();
  }
  // Bytes received before the closing stay readable in the socket, so what is still buffered is
  // taken after the loop.
  reply.bytes += socket.readAll();
  reply.closed = socket.state() != QAbstractSocket::ConnectedState;
  return reply;
}

Reply ask(quint16 port, const QByteArray &request, int wait_ms = 5000) {
  // The socket is created inside the lambda because a Qt socket has to be used on the thread it
  // belongs to; port and request are copied in.
  return served([=] {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(3000))
      return Reply{};
    // An empty request sends nothing, which is how the silent client is made; the result of the
    // following wait is not needed.
    socket.write(request);
    socket.waitForBytesWritten(3000);
    return read_reply(socket, wait_ms);
  });
}

// Writes the low byte first and adds no byte order mark: € is U+20AC and becomes AC 20. Characters
// beyond U+FFFF are already two QChars and give four bytes.
QByteArray utf16(const QString &text) {
  QByteArray bytes;
  for (const QChar c : text) {
    bytes.append(static_cast<char>(c.unicode() & 0xFF));
    bytes.append(static_cast<char>(c.unicode() >> 8));
  }
  return bytes;
}

// The length is counted in 16-bit units, so 8 bytes give 4 characters and an odd last byte is
// dropped. The bytes are read in the machine's own order, which undoes utf16() on a little-endian
// machine.
QString from_utf16(const QByteArray &bytes) {
  return QString::fromUtf16(reinterpret_cast<const char16_t *>(bytes.constData()), bytes.size() / 2);
}

// Compact JSON escapes line breaks inside strings, so the newline added here is the only one and
// marks the end of the request.
QByteArray request(const QString &command, const QJsonValue &value) {
  return QJsonDocument(QJsonObject{{"command", command}, {"value", value}}).toJson(QJsonDocument::Compact) +
         "\n";
}

DocPair make_pair(LocalState local, PairState state, int errors = 0) {
  DocPair pair;
  pair.local_state = local;
  pair.pair_state = state;
  pair.error_count = errors;
  return pair;
}

class ExtensionListenerTest : public ::testing::Test {
protected:
  void SetUp() override {
    root = QDir(tmp.path()).filePath("Orvane");
    QDir().mkpath(root);
    // A sibling whose name begins with the account's name, to catch a comparison by plain text
    // prefix.
    QDir().mkpath(root + "2");
    host.folders = QStringList{root};
  }
  // Creates an empty file under the account and, when a pair is given, registers it in the host
  // under the same name. With no pair the file exists on disk but is unknown to the host.
  QString file(const QString &name, const std::optional<DocPair> &pair, bool writable = true) {
    const QString path = root + "/" + name;
    QFile out(path);
    out.open(QIODevice::WriteOnly);
    out.close();
    if (!writable)
      QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup);
    if (pair)
      host.pairs.insert(root + "|/" + name, *pair);
    return path;
  }
  // Explorer's question about a path, and the answer as text (empty when none came).
  QString icon_id(WindowsExtensionListener &listener, const QJsonValue &path) {
    // The JSON is UTF-8 first, is decoded to text and then sent as UTF-16LE. Each call uses a new
    // connection.
    const Reply reply = ask(listener.port(), utf16(QString::fromUtf8(request("getFileIconId", path))));
    // EXPECT is used since an ASSERT cannot return from a function that gives back a value.
    EXPECT_TRUE(reply.closed);
    return from_utf16(reply.bytes);
  }

  QTemporaryDir tmp;
  QString root;
  FakeHost host;
  MemoryOSIntegration osi;
};

TEST_F(ExtensionListenerTest, ExplorerIsAnsweredEachFilesStatus) {
  WindowsExtensionListener listener(host, osi, 0);
  listener.start_listening();
  ASSERT_TRUE(listener.isListening());
  EXPECT_EQ(listener.serverAddress(), QHostAddress(QHostAddress::LocalHost));

  const QString synced = file("synced.txt", make_pair(LocalState::Synchronized, PairState::Synchronized));
  const QString locked =
      file("locked.txt", make_pair(LocalState::Synchronized, PairState::Synchronized), false);
  const QString failing = file("failing.txt", make_pair(LocalState::Modified, PairState::Conflicted, 2));
  // Ċ is U+010A, sent as the bytes 0A 01. The value of a line feed thus occurs inside a character,
  // and a listener that looked for a lone 0A byte would cut the request there.
  const QString euro = file("€ 雲 Ċ.txt", make_pair(LocalState::Synchronized, PairState::Synchronized));
  const QString no_pair = file("no-pair.txt", std::nullopt);
  // The answer is compared as exact text: compact, with the status as a string, and with "path"
  // before "value" because QJsonObject sorts its keys.
  const auto status = [](const char *value, const QString &path) {
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{"value", value}, {"path", path}}).toJson(QJsonDocument::Compact));
  };
  // The path is a JSON value rather than a text so that one case can send a number.
  struct Case {
    const char *what;
    QJsonValue path;
    QString expected;
  };
  // The failing pair is also conflicted, and its two errors decide: "4". The decomposed path must
  // be answered in the composed spelling under which the pair is registered. Paths that are
  // refused or unknown still get an answer, the text "null", unlike the malformed requests of a
  // later test.
  const Case cases[] = {
      {"synced", synced, status("1", synced)},
      {"write bits cleared", locked, status("5", locked)},
      {"errors before the conflict", failing, status("4", failing)},
      {"non-ASCII path", euro, status("1", euro)},
      {"decomposed form of the same path", euro.normalized(QString::NormalizationForm_D), status("1", euro)},
      {"outside every account", tmp.filePath("elsewhere.txt"), "null"},
      {"the account folder itself", root, "null"},
      {"a folder whose name only starts alike", root + "2/x.txt", "null"},
      {"a way back up", root + "/sub/../synced.txt", "null"},
      {"a dot component", root + "/./synced.txt", "null"},
      {"relative", "Orvane/synced.txt", "null"},
      {"NUL inside", synced + QChar(0) + "x", "null"},
      {"without a pair", no_pair, "null"},
      {"not a text", 12, "null"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(icon_id(listener, c.path), c.expected);
  }
  // ASCII answers are the text with a NUL after each character.
  EXPECT_EQ(ask(listener.port(), utf16(QString::fromUtf8(request("getFileIconId", "/nowhere")))).bytes,
            QByteArray("n\0u\0l\0l\0", 8));
}

TEST_F(ExtensionListenerTest, AccountsAreFoundByWholeComponents) {
  // The shortest folder comes first on purpose: as a plain prefix it would also claim
  // "/h/Orvane2/x".
  host.folders = QStringList{"/h/Orvane", "/h/Orvane2", "/h/Orvane/inner"};
  // Neither listener is started here; the lookups need only the host's folder list.
  ExtensionListener unix_like(host, osi, "Test", 0);
  WindowsExtensionListener windows(host, osi, 0);
  EXPECT_EQ(unix_like.get_engine("/h/Orvane2/x"), "/h/Orvane2");
  EXPECT_EQ(unix_like.get_engine("/h/Orvane/inner/x"), "/h/Orvane"); // the first in the host's order
  EXPECT_FALSE(unix_like.get_engine("/h/Orvane"));
  EXPECT_FALSE(unix_like.get_engine("/H/orvane/x"));
  // The Windows lookup accepts backslashes and another case, yet returns the folder in the host's
  // own spelling.
  EXPECT_EQ(windows.get_engine("\\H\\orvane\\x"), "/h/Orvane");
  EXPECT_TRUE(windows.valid_request_path("C:\\Users\\a\\f.txt"));
  EXPECT_FALSE(windows.valid_request_path("C:\\Users\\..\\f.txt"));
  EXPECT_FALSE(unix_like.valid_request_path("C:\\Users\\a\\f.txt"));
  for (const QString bad : {"/h/Orvane/../etc/passwd", "/h/Orvane/./x", "h/Orvane/x", ""})
    EXPECT_FALSE(unix_like.valid_request_path(bad)) << bad.toStdString();
  EXPECT_FALSE(unix_like.valid_request_path(QString("/h/Orvane/a") + QChar(0) + "b"));
  // Dots are refused only as whole components, so "x..y" and ".z" are ordinary names.
  EXPECT_TRUE(unix_like.valid_request_path("/h/Orvane/x..y/.z"));
}

TEST_F(ExtensionListenerTest, BadRequestsAreClosedUnansweredAndTheNextServed) {
  WindowsExtensionListener listener(host, osi, 0);
  listener.start_listening();
  const QString synced = file("synced.txt", make_pair(LocalState::Synchronized, PairState::Synchronized));
  // This answer is the reference: it is asked for again after each bad request and must not have
  // changed.
  const QString answer = icon_id(listener, synced);
  // Without this check, two empty answers would compare equal and the loop would prove nothing.
  ASSERT_TRUE(answer.contains("\"value\":\"1\""));

  struct Case {
    const char *what;
    QByteArray bytes;
  };
  // The prepended 'x' shifts every following byte pair by one and makes the total odd. The bytes
  // 00 D8 are U+D800, a high surrogate with no low one after it; their length is passed explicitly
  // because the first is NUL. The endless line goes past MAX_REQUEST without a line end.
  const Case cases[] = {
      {"not JSON", utf16("getFileIconId please\n")},
      {"not an object", utf16("[\"getFileIconId\"]\n")},
      {"unknown command", utf16(QString::fromUtf8(request("formatDisk", synced)))},
      {"odd number of bytes", utf16(QString::fromUtf8(request("getFileIconId", synced))).prepend('x')},
      {"a lone surrogate",
       utf16(QString::fromUtf8(request("getFileIconId", synced))).insert(0, "\x00\xd8", 2)},
      {"endless line", QByteArray(ExtensionListener::MAX_REQUEST + 10, 'a')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = ask(listener.port(), c.bytes);
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(reply.bytes.isEmpty());
    EXPECT_EQ(icon_id(listener, synced), answer);
  }

  // A client that says nothing is closed by the deadline: not at once, and not left open (the
  // bounds are wide, the listener's own timer starts before this one).
  QElapsedTimer waited;
  waited.start();
  // The client's limit of 10 s lies above the 8 s bound checked below, so its own giving up cannot
  // pass for a closing by the listener.
  const Reply silent = ask(listener.port(), {}, 10000);
  EXPECT_TRUE(silent.closed);
  EXPECT_GE(waited.elapsed(), ExtensionListener::REQUEST_DEADLINE_MS / 2);
  EXPECT_LT(waited.elapsed(), 8000);

  // Another user's process is not answered.
  listener.set_peer_check([](const QTcpSocket &) { return false; });
  // The request is one that was answered before, so only the peer check can account for the
  // refusal.
  const Reply refused = ask(listener.port(), utf16(QString::fromUtf8(request("getFileIconId", synced))));
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(refused.bytes.isEmpty());
}

TEST_F(ExtensionListenerTest, FloodOfConnectionsIsCutAndTheNextServed) {
  WindowsExtensionListener listener(host, osi, 0);
  listener.start_listening();
  const QString synced = file("synced.txt", make_pair(LocalState::Synchronized, PairState::Synchronized));
  const int flood = ExtensionListener::MAX_CONNECTIONS + 8;
  const int closed_at_once = served([port = listener.port(), flood] {
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < flood; ++i) {
      // Each socket is held by pointer, since sockets cannot be copied or moved, and stays open
      // until the count is done.
      sockets.push_back(std::make_unique<QTcpSocket>());
      sockets.back()->connectToHost(QHostAddress::LocalHost, port);
      sockets.back()->waitForConnected(3000);
    }
    // No event loop runs on this thread, so it is waitForReadyRead() that lets a socket notice the
    // closing. The second spent here has to end before the request deadline, or the silent
    // connections that were accepted would be counted too.
    int closed = 0;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 1000)
      for (auto &socket : sockets)
        socket->waitForReadyRead(5);
    for (auto &socket : sockets)
      closed += socket->state() != QAbstractSocket::ConnectedState;
    return closed;
  });
  // Exactly the eight beyond the limit are cut; those within it stay open.
  EXPECT_EQ(closed_at_once, flood - ExtensionListener::MAX_CONNECTIONS);
  // Once the silent ones are gone, requests are served again.
  QElapsedTimer waited;
  waited.start();
  // Events are pumped rather than slept through, because the listener needs them to let go of the
  // old connections.
  while (waited.elapsed() < ExtensionListener::REQUEST_DEADLINE_MS + 500)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(icon_id(listener, synced).contains("\"value\":\"1\""));
}

TEST_F(ExtensionListenerTest, NothingListensBeyondTheLoopback) {
  WindowsExtensionListener listener(host, osi, 0);
  listener.start_listening();
  // On a machine with no other IPv4 address than the loopback, the loop checks nothing.
  for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
    if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol)
      continue;
    SCOPED_TRACE(address.toString().toStdString());
    // Capturing by reference works because served() returns only after the client has finished.
    const bool connected = served([&] {
      QTcpSocket socket;
      socket.connectToHost(address, listener.port());
      return socket.waitForConnected(2000);
    });
    EXPECT_FALSE(connected);
  }
}

TEST_F(ExtensionListenerTest, FinderAsksForChildrenAndFolders) {
  host.folders = QStringList{root, root + "2"};
  DarwinExtensionListener listener(host, osi, 0);
  listener.start_listening();
  // The request carries the é as e plus a combining accent, and the host must be asked with the
  // composed form. The text is sent as UTF-8, without the conversion that Explorer's requests
  // need.
  const QString composed = root + "/caf\u00e9";
  Reply reply =
      ask(listener.port(), request("get-status", composed.normalized(QString::NormalizationForm_D)));
  EXPECT_EQ(reply.bytes, "null");
  reply = ask(listener.port(), request("get-status", 3));
  reply = ask(listener.port(), request("get-status", root + "/../etc"));
  // The number and the path with ".." must not have reached the host, so the first request is
  // still the only one recorded.
  EXPECT_EQ(host.asked, QStringList{composed});
  reply = ask(listener.port(), request("trigger-watch", QJsonValue()));
  EXPECT_EQ(reply.bytes, "null");
  // The answer itself is "null"; the effect shows in the watched folders, compared as a set
  // because their order does not matter.
  EXPECT_EQ(osi.watched, (QSet<QString>{root, root + "2"}));
}

} // namespace
} // namespace ovtessal
