// Authentications that sign the client's requests: basic (only to obtain a token), server token
// ("X-Authentication-Token") and OAuth2 bearer tokens. They are shared by every thread of a
// client; changing a token is safe while requests run.
#pragma once

#include "orvane/http.h"

#include <QJsonObject>
#include <functional>
#include <mutex>

namespace orvane {

class Client;

class Auth {
public:
  virtual ~Auth() = default;
  // Adds the credential headers to a request to the client's own server.
  virtual void apply(Headers &headers) const = 0;
  // Called once after a 401 answer to a request sent with the `sent` headers: true when the
  // credential was renewed (by this call or meanwhile) and the request may be sent again.
  virtual bool refresh(Client &, const Headers & /*sent*/) { return false; }
  // Called before each request: renews a credential that is about to expire.
  virtual void prepare(Client &) {}
};

class BasicAuth : public Auth {
public:
  BasicAuth(QString username, QString password)
      : username_(std::move(username)), password_(std::move(password)) {}
  void apply(Headers &headers) const override;
  QString username() const { return username_; }

private:
  QString username_;
  QString password_;
};

class TokenAuth : public Auth {
public:
  explicit TokenAuth(QString token = {}) : token_(std::move(token)) {}
  void apply(Headers &headers) const override;
  void set_token(const QString &token);
  QString token() const;

  // Asks the server for this device's token with the client's current authentication (basic at
  // bind time; the token itself to revoke it). A new token becomes this object's token; an answer
  // that is not a token (it holds a line break: the server answered with a page) gives "".
  QString request_token(Client &client, const QString &device_id, const QString &permission,
                        const QString &application_name, const QString &device_description,
                        bool revoke = false);

private:
  mutable std::mutex lock_;
  QString token_;
};

// Bearer authentication with an OAuth2 token map ("access_token", "refresh_token",
// "expires_in", "expires_at" in seconds since the epoch, ...). The authorization flow itself lives
// with the application; it can install a refresher that renews the map, and a listener told of
// every renewed map so that it is stored. The map is renewed before a request when its access
// token expires within EXPIRY_MARGIN_S, and after a 401 (a token the server no longer takes).
class OAuth2Auth : public Auth {
public:
  using Refresher = std::function<QJsonObject(const QJsonObject &token)>;
  using Listener = std::function<void(const QJsonObject &token)>;
  static constexpr qint64 EXPIRY_MARGIN_S = 30;
  // After a failed renewal before expiry, requests go with the current token for this long
  // before the next attempt (the authorization server may be down).
  static constexpr qint64 RETRY_AFTER_S = 30;

  explicit OAuth2Auth(QJsonObject token = {}) : token_(std::move(token)) {}
  void apply(Headers &headers) const override;
  bool refresh(Client &client, const Headers &sent) override;
  void prepare(Client &client) override;
  void set_token(const QJsonObject &token);
  QJsonObject token() const;
  void set_refresher(Refresher refresher);
  void set_listener(Listener listener);

private:
  mutable std::mutex lock_;
  QJsonObject token_;
  qint64 next_early_renewal_ = 0; // seconds since the epoch
  Refresher refresher_;
  Listener listener_;
};

} // namespace orvane
