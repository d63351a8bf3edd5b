// The OAuth2 side of a login (authorization code with PKCE S256, then refresh tokens): builds
// the authorization URL with its state and code verifier, exchanges the returned code for a
// token map, and renews a map with its refresh token. Endpoints come from the options or from
// the authorization server's discovery document.
#pragma once

#include "orvane/http.h"

#include <QJsonObject>
#include <QString>
#include <memory>
#include <mutex>

namespace ovtessal {

struct OAuth2Settings {
  QString server_url; // the Orvane server's base URL, ending with "/"
  QString client_id = QStringLiteral("orvane-tessal");
  QString client_secret;          // empty for a public client
  QString authorization_endpoint; // empty: from the discovery document
  QString token_endpoint;         // empty: from the discovery document
  // Discovery document; empty: "{server_url}oauth2/.well-known/openid-configuration".
  QString openid_configuration_url;
  QString redirect_uri = QStringLiteral("ovtessal://authorize");
  orvane::Verify verify;
  orvane::ClientCertificate cert;
  // Proxies for the requests to the authorization server (direct by default).
  orvane::Proxies proxies;
  QString user_agent;
  int timeout = 20; // seconds
};

// One authorization in progress: where to send the browser, and what to keep until it returns.
struct AuthorizationRequest {
  QString url;
  QString state;
  QString code_verifier;
};

class OAuth2Client {
public:
  explicit OAuth2Client(OAuth2Settings settings);

  const OAuth2Settings &settings() const { return settings_; }

  // A fresh state and code verifier, and the authorization URL carrying the state and the
  // verifier's S256 challenge. Raises orvane::OAuth2Error when the endpoints cannot be found.
  AuthorizationRequest create_authorization_url(const QString &scope = QString());

  // Exchanges an authorization code for a token map ("access_token", "token_type",
  // "expires_in", "refresh_token", and "expires_at" in seconds since the epoch). Error answers
  // of the authorization server raise orvane::OAuth2Error; transport failures the library's
  // connection errors.
  QJsonObject request_token(const QString &code, const QString &code_verifier);

  // Renews a token map with its refresh token; the new map keeps the old refresh token when the
  // server issues none.
  QJsonObject refresh_token(const QJsonObject &token);

  QString authorization_endpoint();
  QString token_endpoint();

  // PKCE helpers: a random verifier of 43 to 128 unreserved characters, its S256 challenge.
  static QString new_code_verifier();
  static QString code_challenge(const QString &verifier);
  static QString new_state();

private:
  void discover();
  QJsonObject post_token(const QList<QPair<QString, QString>> &fields);

  OAuth2Settings settings_;
  std::mutex lock_;
  QString authorization_endpoint_;
  QString token_endpoint_;
  std::shared_ptr<orvane::HttpSession> session_;
};

} // namespace ovtessal
