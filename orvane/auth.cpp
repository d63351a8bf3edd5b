/*
 * Puts the client's credential into request headers and keeps an OAuth2 token fresh. The client
 * calls prepare before the first attempt, apply for each attempt and refresh once after a 401;
 * prepare goes through the same refresh. Token state sits behind each object's mutex, which is
 * held just to read or store it, not while the refresher, the listener or the client runs, since
 * those may call back into this object.
 */
#include "orvane/auth.h"

#include "orvane/client.h"

#include <QDateTime>

namespace orvane {

void BasicAuth::apply(Headers &headers) const {
  headers.set("Authorization", "Basic " + (username_ + ":" + password_).toUtf8().toBase64());
}

void TokenAuth::apply(Headers &headers) const {
  std::lock_guard<std::mutex> g(lock_);
  // An empty token adds no header at all.
  if (!token_.isEmpty())
    headers.set("X-Authentication-Token", token_.toUtf8());
}

void TokenAuth::set_token(const QString &token) {
  Headers::check("X-Authentication-Token", token.toUtf8());
  std::lock_guard<std::mutex> g(lock_);
  token_ = token;
}

QString TokenAuth::token() const {
  std::lock_guard<std::mutex> g(lock_);
  return token_;
}

QString TokenAuth::request_token(Client &client, const QString &device_id, const QString &permission,
                                 const QString &application_name, const QString &device_description,
                                 bool revoke) {
  const QString token =
      client.request_auth_token(device_id, permission, application_name, device_description, revoke);
  if (!revoke)
    set_token(token);
  return token;
}

void OAuth2Auth::apply(Headers &headers) const {
  std::lock_guard<std::mutex> g(lock_);
  const QString access = token_.value("access_token").toString();
  if (!access.isEmpty())
    headers.set("Authorization", "Bearer " + access.toUtf8());
}

bool OAuth2Auth::refresh(Client &, const Headers &sent) {
  Refresher refresher;
  Listener listener;
  QJsonObject current;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Refused with a token that another request has renewed since: the renewed one is tried,
    // without spending its refresh token.
    const QByteArray used = sent.value("Authorization");
    const QString access = token_.value("access_token").toString();
    // With "Bearer A" sent and B now stored, this returns true at once and the caller resends with
    // B. prepare passes empty headers, so this test does not stop an early renewal.
    if (!used.isEmpty() && !access.isEmpty() && used != "Bearer " + access.toUtf8())
      return true;
    refresher = refresher_;
    listener = listener_;
    current = token_;
  }
  if (!refresher || current.value("refresh_token").toString().isEmpty())
    return false;
  const QJsonObject renewed = refresher(current);
  if (renewed.value("access_token").toString().isEmpty())
    return false;
  set_token(renewed);
  // Told after the store, so a listener that calls token() no longer sees the old map.
  if (listener)
    listener(renewed);
  return true;
}

void OAuth2Auth::prepare(Client &client) {
  {
    std::lock_guard<std::mutex> g(lock_);
    const QJsonValue expires_at = token_.value("expires_at");
    if (!expires_at.isDouble() || !refresher_ || token_.value("refresh_token").toString().isEmpty())
      return;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // With a margin of 30 and expiry at 1000, 969 is too early and 970 renews.
    if (qint64(expires_at.toDouble()) - now > EXPIRY_MARGIN_S || now < next_early_renewal_)
      return;
    // Set before the attempt: a failure leaves the pause in force, and other threads meanwhile go
    // on with the current token. A successful renewal resets it to 0 through set_token.
    next_early_renewal_ = now + RETRY_AFTER_S;
  }
  refresh(client, Headers());
}

void OAuth2Auth::set_token(const QJsonObject &token) {
  Headers::check("Authorization", token.value("access_token").toString().toUtf8());
  std::lock_guard<std::mutex> g(lock_);
  token_ = token;
  next_early_renewal_ = 0;
}

QJsonObject OAuth2Auth::token() const {
  std::lock_guard<std::mutex> g(lock_);
  return token_;
}

void OAuth2Auth::set_refresher(Refresher refresher) {
  std::lock_guard<std::mutex> g(lock_);
  refresher_ = std::move(refresher);
}

void OAuth2Auth::set_listener(Listener listener) {
  std::lock_guard<std::mutex> g(lock_);
  listener_ = std::move(listener);
}

} // namespace orvane
