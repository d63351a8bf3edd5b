// One HTTP POST for the background senders (analytics, crash reports): TLS verified, a whole-request
// timeout, and a stop flag looked at every 50 ms so that a thread told to end never waits on a
// server that does not answer.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

namespace ovtessal {

struct PostRequest {
  QString url;
  QByteArray body;
  QList<QByteArray> headers; // "Name: value"
  int timeout_ms = 5000;
};

// The answer's HTTP status. Throws std::runtime_error on a failed transfer (refused, timed out,
// stopped); `stop` returning true cuts the request.
long background_post(const PostRequest &request, const std::function<bool()> &stop = {});

} // namespace ovtessal
