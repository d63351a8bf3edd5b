// A local HTTP endpoint that records every request it gets, for the background senders' tests
// (analytics, crash reports). It answers with `status`, or, while `hold` is set, keeps the
// request waiting until released (a server that never answers).
#pragma once

#include <httplib.h>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrlQuery>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ovtessal::test_support {

class CaptureServer {
public:
  struct Request {
    QString path;
    QMap<QString, QString> headers; // names in lower case
    QByteArray body;
    // The body as form fields.
    QMap<QString, QString> form() const {
      QMap<QString, QString> fields;
      QByteArray text = body;
      text.replace('+', ' ');
      for (const auto &item : QUrlQuery(QString::fromLatin1(text)).queryItems(QUrl::FullyDecoded))
        fields[item.first] = item.second;
      return fields;
    }
  };

  CaptureServer() {
    server_.Post(".*", [this](const httplib::Request &in, httplib::Response &out) {
      Request request;
      request.path = QString::fromStdString(in.path);
      for (const auto &[name, value] : in.headers)
        request.headers[QString::fromStdString(name).toLower()] = QString::fromStdString(value);
      request.body = QByteArray::fromStdString(in.body);
      {
        std::unique_lock lock(mutex_);
        requests_ << request;
        released_.wait(lock, [this] { return !hold.load() || closing_; });
      }
      out.status = status.load();
      out.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::yield();
  }
  ~CaptureServer() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }

  QString url(const QString &path = "/collect") const {
    return QString("http://127.0.0.1:%1%2").arg(port_).arg(path);
  }
  int port() const { return port_; }
  QList<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return int(requests_.size());
  }
  void release() {
    hold = false;
    released_.notify_all();
  }

  std::atomic<int> status{200};
  std::atomic<bool> hold{false};

private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool closing_ = false;
  QList<Request> requests_;
};

} // namespace ovtessal::test_support
