// The two ways an account signs its requests, each holding its token and the client library's
// authentication object that adds the credential headers:
//
//   TokenAuthentication  a server token, obtained with a password or a browser login, revoked
//                        on unbind ("X-Authentication-Token")
//   OAuthentication      an OAuth2 token map, obtained through an authorization code with PKCE
//                        and renewed with its refresh token ("Authorization: Bearer")
//
// `library_auth()` is what a `Remote` installs on its client; it adds the headers and, for
// OAuth2, renews the token shortly before it expires or after a 401 and reports the renewed
// token to the token listener (the engine stores it, so that a restart keeps the session).
#pragma once

#include "orvane/auth.h"
#include "ovtessal/auth/oauth2_client.h"
#include "ovtessal/auth/token.h"
#include "ovtessal/core/certificates.h"

#include <QString>
#include <functional>
#include <memory>
#include <mutex>

namespace orvane {
class Client;
}

namespace ovtessal {

class BaseDAO;

// What the authentications need besides the URL, the token and the device id.
struct AuthContext {
  QString device_description; // full OS name and version; empty: the running system's
  QString home;               // application home folder (installation secret of the cipher)
  orvane::Verify verify;      // certificate verification of the OAuth2 requests
  orvane::ClientCertificate cert;
  orvane::Proxies oauth2_proxies; // proxies for the authorization server
  QString user_agent;             // empty: the application's

  // From the options: the home folder, the verification value (`get_verify`) and the client
  // certificate, the running system's description and the user agent.
  static AuthContext from_options();
};

// Conversions of the application's certificate settings into the client library's.
orvane::Verify to_library_verify(const utils::SslVerify &verify);
orvane::ClientCertificate client_certificate_from_options();

class Authentication {
public:
  using TokenListener = std::function<void(const Token &)>;

  Authentication(QString url, Token token);
  virtual ~Authentication() = default;

  QString url() const { return url_; }
  Token token() const;
  std::shared_ptr<orvane::Auth> library_auth() const { return auth_; }
  virtual bool is_oauth2() const { return false; }

  // The browser URL of a login; empty for the base kind.
  virtual QString connect_url() { return {}; }
  // Replaces the token and hands it to the library authentication.
  virtual void set_token(const Token &token);
  // Called with every token this object obtains or renews.
  void set_token_listener(TokenListener listener);

protected:
  // Shared with the callbacks of the library authentication, which may outlive this object.
  struct State {
    std::mutex lock;
    std::mutex refresh_lock;
    Token token;
    TokenListener listener;
    void set(const Token &token);
    void notify(const Token &token);
  };

  QString url_;
  std::shared_ptr<State> state_;
  std::shared_ptr<orvane::Auth> auth_;
};

class TokenAuthentication : public Authentication {
public:
  TokenAuthentication(QString url, const QString &token, QString device_id, AuthContext context = {});

  // "{server path}/{browser_startup_page}?deviceId=...&applicationName=Orvane Tessal
  // &permission=ReadWrite&deviceDescription=...&forceAnonymousLogin=true&useProtocol=true",
  // after any query of the server URL; scheme, host and fragment kept.
  QString connect_url() override;
  // Asks the server for this device's token through `client` (basic authentication at bind
  // time), or revokes it. The answer becomes the current token ("" when the server answered with
  // a page, or after a revocation) and is returned.
  QString get_token(orvane::Client &client, bool revoke = false);
  void revoke_token(orvane::Client &client) { get_token(client, true); }
  void set_token(const Token &token) override;

private:
  std::shared_ptr<orvane::TokenAuth> token_auth() const;
  QString device_id_;
  AuthContext context_;
};

class OAuthentication : public Authentication {
public:
  // `dao` (the application database, may be null) keeps the values of a running authorization.
  OAuthentication(QString url, const QJsonObject &token, BaseDAO *dao = nullptr, AuthContext context = {});
  // Settings from the options (client id and secret, endpoints, discovery URL, redirect URI).
  static OAuth2Settings settings_from_options(const QString &url, const AuthContext &context);

  bool is_oauth2() const override { return true; }
  // A new authorization URL (with `oauth2_scope` when set); its state and code verifier are
  // stored enciphered in the application database with the server URL.
  QString connect_url() override;
  // Exchanges the code; the token map becomes the current token and is returned.
  QJsonObject get_token(const QString &code_verifier, const QString &code, const QString &state);
  // The current user's id, asked from the server with this authentication.
  QString get_username();
  void set_token(const Token &token) override;

  OAuth2Client &oauth2() { return *client_; }

private:
  std::shared_ptr<orvane::OAuth2Auth> oauth_auth() const;
  BaseDAO *dao_;
  AuthContext context_;
  std::shared_ptr<OAuth2Client> client_;
};

// A map token gives an OAuthentication, anything else (a text, possibly empty) a
// TokenAuthentication.
std::unique_ptr<Authentication> get_auth(const QString &url, const Token &token, const QString &device_id,
                                         BaseDAO *dao = nullptr, const AuthContext &context = {});

// The values of a running OAuth2 authorization, kept in the application database between the
// authorization URL and the browser's return: "tmp_oauth2_url" (the server URL),
// "tmp_oauth2_code_verifier" and "tmp_oauth2_state" (both enciphered).
struct PendingAuthorization {
  QString url;
  QString code_verifier;
  QString state;
};
void store_pending_authorization(BaseDAO &dao, const PendingAuthorization &pending, const QString &home);
// Empty fields for values that are absent or do not decipher.
PendingAuthorization load_pending_authorization(BaseDAO &dao, const QString &home);
void clear_pending_authorization(BaseDAO &dao);

} // namespace ovtessal
