// Starts the development server for an integration test: a free port on 127.0.0.1, a temporary
// data folder (or a given one), the given users and the test controls; waits until the server
// prints its base URL and stops it again when the harness goes away.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <thread>

namespace devserver {
class Server;
}

namespace ovtessal::test_support {

struct HttpReply {
  long status = 0; // 0 when the transfer failed
  QString error;   // the transport error, empty when the transfer completed
  QByteArray body;
  QMap<QString, QString> headers; // names in lower case
  QJsonObject json() const;       // the body as a JSON object (empty when it is not one)
};

class DevServerHarness {
public:
  struct Options {
    QList<QPair<QString, QString>> users{{"alice", "alice-password"}, {"bob", "bob-password"}};
    bool test_controls = true;
    QString data_dir; // empty: a temporary folder owned by the harness
    QString tls_cert, tls_key;
    int startup_timeout_ms = 30000;
    QStringList extra_args; // further server arguments, such as {"--digest", "sha256"}
    // The server's library on a thread of this process instead of the executable (no extra
    // arguments then): quicker to start, and its state is reached the same way, over HTTP.
    bool in_process = false;
  };

  DevServerHarness();
  explicit DevServerHarness(Options options);
  ~DevServerHarness();
  DevServerHarness(const DevServerHarness &) = delete;
  DevServerHarness &operator=(const DevServerHarness &) = delete;

  QString baseUrl() const { return base_url_; }
  QString apiUrl() const { return base_url_ + "api/v1/"; }
  QString dataDir() const { return data_dir_; }
  int port() const { return port_; }
  bool running() const;
  // The server process's id; 0 for a server in this process.
  qint64 pid() const { return process_ ? process_->processId() : 0; }

  // Stops the server (SIGTERM, then a kill after 10 seconds); the exit code, -1 if it was killed.
  int stop();
  // Stops and starts again on the same data folder and port.
  void restart();

  // A plain HTTP request; url relative to the base URL unless it starts with "http".
  HttpReply request(const QByteArray &method, const QString &url, const QByteArray &body = {},
                    const QList<QPair<QByteArray, QByteArray>> &headers = {}, bool path_as_is = false) const;
  // A token for the user, obtained with basic authentication.
  QString token(const QString &user, const QString &password, const QString &device_id = "test-device") const;
  // A named operation with token authentication; the reply.
  HttpReply operation(const QString &token, const QString &name, const QJsonObject &params,
                      const QString &input = {}, const QJsonObject &context = {}) const;

  // Test controls (the server runs with --test-controls): POST {base}__test__/{path}.
  QJsonObject control(const QString &path, const QJsonObject &body) const;
  QJsonArray requestLog(qint64 since = 0) const;
  // Adds a fault; its id. A fault with "hold" true keeps each matching request waiting (before
  // its route runs, or with "after" true once the route acted and before the answer is sent)
  // until releaseHold is called with that id.
  qint64 addFault(const QJsonObject &fault) const;
  void clearFaults() const;
  void releaseHold(qint64 fault_id) const;
  // Waits until the fault holds at least count requests at once; false after the timeout.
  bool waitHeld(qint64 fault_id, int count = 1, int timeout_ms = 30000) const;

private:
  void start();
  void start_in_process();

  Options options_;
  std::unique_ptr<QTemporaryDir> temp_dir_;
  QString data_dir_;
  std::unique_ptr<QProcess> process_;
  std::unique_ptr<devserver::Server> in_process_;
  std::thread in_process_thread_;
  QString base_url_;
  int port_ = 0;
};

} // namespace ovtessal::test_support
