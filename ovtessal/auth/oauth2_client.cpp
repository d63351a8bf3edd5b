/*
 * Talks to the authorization server: it builds the browser URL of a login, then trades a code or a
 * refresh token for a token map. Both endpoint getters go through discover(), which makes a
 * request only while an endpoint is missing. request_token and refresh_token share post_token,
 * which identifies the client, checks the answer and adds the expiry time. The verifier made by
 * create_authorization_url is not kept here; the caller must hand it back to request_token. lock_
 * guards only the two endpoint texts, as settings_ does not change after construction.
 */
#include "ovtessal/auth/oauth2_client.h"

#include "orvane/errors.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QUrlQuery>

#include <openssl/rand.h>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.auth.oauth2")

QByteArray random_bytes(int size) {
  QByteArray bytes(size, '\0');
  // RAND_bytes returns 1 only on success; any other result must stop the login, or the verifier
  // and state could be predictable.
  if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), size) != 1)
    throw orvane::OAuth2Error(QStringLiteral("No random bytes for the authorization"));
  return bytes;
}

// The URL alphabet without padding has no "+", "/" or "=", so the text needs no escaping in a
// query.
QString base64url(const QByteArray &bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString form_encode(const QList<QPair<QString, QString>> &fields) {
  QStringList parts;
  for (const auto &[name, value] : fields)
    parts << orvane::quote(name) + "=" + orvane::quote(value);
  return parts.join('&');
}

// Malformed JSON and JSON that is not an object both give an empty map, which the callers treat as
// a failure.
QJsonObject parse_object(const QByteArray &body) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject())
    return {};
  return doc.object();
}
} // namespace

// The endpoints are copied from settings_, which is declared first and so already filled.
// Discovery completes the copies and leaves the settings as given.
OAuth2Client::OAuth2Client(OAuth2Settings settings)
    : settings_(std::move(settings)), authorization_endpoint_(settings_.authorization_endpoint),
      token_endpoint_(settings_.token_endpoint), session_(std::make_shared<orvane::HttpSession>()) {
  // The discovery path is appended directly: without the slash, "/app" would become
  // "/appoauth2/...".
  if (!settings_.server_url.isEmpty() && !settings_.server_url.endsWith('/'))
    settings_.server_url += '/';
  session_->set_default_timeout(settings_.timeout > 0 ? settings_.timeout : 20);
}

// 64 bytes are 21 groups of three, giving 84 characters, and one last byte giving 2 more.
QString OAuth2Client::new_code_verifier() {
  return base64url(random_bytes(64)); // 86 characters
}

// The verifier is plain ASCII, so toLatin1 loses nothing. The 32-byte digest becomes 43
// characters.
QString OAuth2Client::code_challenge(const QString &verifier) {
  return base64url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
}

QString OAuth2Client::new_state() {
  return base64url(random_bytes(32));
}

// The lock is released during the request so that a slow server does not block readers of known
// endpoints. Two threads may then both fetch the document; the later one finds the fields filled
// and keeps them.
void OAuth2Client::discover() {
  {
    std::lock_guard g(lock_);
    if (!authorization_endpoint_.isEmpty() && !token_endpoint_.isEmpty())
      return;
  }
  const QString url = settings_.openid_configuration_url.isEmpty()
                          ? settings_.server_url + "oauth2/.well-known/openid-configuration"
                          : settings_.openid_configuration_url;
  orvane::Request r;
  r.url = url;
  r.headers.set("Accept", "application/json");
  if (!settings_.user_agent.isEmpty())
    r.headers.set("User-Agent", settings_.user_agent.toUtf8());
  const orvane::Response response =
      session_->perform(r, settings_.verify, settings_.cert, settings_.proxies.for_url(QUrl(url)));
  const QJsonObject doc = parse_object(response.body);
  if (response.status != 200 || doc.isEmpty())
    throw orvane::OAuth2Error(
        QString("No OAuth2 discovery document at %1 (HTTP %2)").arg(url).arg(response.status));
  std::lock_guard g(lock_);
  // Only gaps are filled, so an endpoint given in the options wins over the document.
  if (authorization_endpoint_.isEmpty())
    authorization_endpoint_ = doc.value("authorization_endpoint").toString();
  if (token_endpoint_.isEmpty())
    token_endpoint_ = doc.value("token_endpoint").toString();
  // An endpoint found before this throw is kept, and the next call asks for the document again.
  if (authorization_endpoint_.isEmpty() || token_endpoint_.isEmpty())
    throw orvane::OAuth2Error(QString("The OAuth2 discovery document at %1 names no endpoints").arg(url));
  qCDebug(lc).noquote() << "OAuth2 endpoints:" << authorization_endpoint_ << token_endpoint_;
}

// discover() either leaves both endpoints set or throws. It has released lock_ by the time it
// returns, so taking the lock here cannot deadlock.
QString OAuth2Client::authorization_endpoint() {
  discover();
  std::lock_guard g(lock_);
  return authorization_endpoint_;
}

QString OAuth2Client::token_endpoint() {
  discover();
  std::lock_guard g(lock_);
  return token_endpoint_;
}

AuthorizationRequest OAuth2Client::create_authorization_url(const QString &scope) {
  AuthorizationRequest result;
  result.state = new_state();
  result.code_verifier = new_code_verifier();
  // May run discovery, and so make a request or throw.
  QUrl url(authorization_endpoint());
  if (!url.isValid() || (url.scheme() != "https" && url.scheme() != "http"))
    throw orvane::OAuth2Error("Invalid OAuth2 authorization endpoint: " + url.toString());
  QList<QPair<QString, QString>> fields{{"response_type", "code"},
                                        {"client_id", settings_.client_id},
                                        {"redirect_uri", settings_.redirect_uri}};
  if (!scope.isEmpty())
    fields.append(qMakePair(QStringLiteral("scope"), scope));
  fields.append(qMakePair(QStringLiteral("state"), result.state));
  fields.append(qMakePair(QStringLiteral("code_challenge"), code_challenge(result.code_verifier)));
  fields.append(qMakePair(QStringLiteral("code_challenge_method"), QStringLiteral("S256")));
  // A query already in the endpoint stays in front of the new fields. These are percent-encoded by
  // form_encode, and StrictMode takes them without trying to correct them.
  const QString query = url.query(QUrl::FullyEncoded);
  url.setQuery(query.isEmpty() ? form_encode(fields) : query + "&" + form_encode(fields), QUrl::StrictMode);
  result.url = url.toString(QUrl::FullyEncoded);
  return result;
}

QJsonObject OAuth2Client::post_token(const QList<QPair<QString, QString>> &base_fields) {
  const QString endpoint = token_endpoint();
  QList<QPair<QString, QString>> fields = base_fields;
  orvane::Request r;
  r.method = "POST";
  r.url = endpoint;
  r.headers.set("Content-Type", "application/x-www-form-urlencoded");
  r.headers.set("Accept", "application/json");
  if (!settings_.user_agent.isEmpty())
    r.headers.set("User-Agent", settings_.user_agent.toUtf8());
  // A public client names itself in the body; a confidential one does so only in the Authorization
  // header.
  if (settings_.client_secret.isEmpty()) {
    fields.append(qMakePair(QStringLiteral("client_id"), settings_.client_id));
  } else {
    // Confidential client: HTTP basic with the form-encoded id and secret.
    const QString credentials =
        orvane::quote(settings_.client_id) + ":" + orvane::quote(settings_.client_secret);
    r.headers.set("Authorization", "Basic " + credentials.toUtf8().toBase64());
  }
  r.body = form_encode(fields).toUtf8();
  const orvane::Response response =
      session_->perform(r, settings_.verify, settings_.cert, settings_.proxies.for_url(QUrl(endpoint)));
  QJsonObject token = parse_object(response.body);
  // An answer with status 200 but no access token is refused as well.
  if (response.status != 200 || token.value("access_token").toString().isEmpty()) {
    const QString error = token.value("error").toString();
    const QString description = token.value("error_description").toString();
    // With status 400, error "invalid_grant" and description "expired", the text ends in "(HTTP
    // 400): invalid_grant - expired". Both server texts go into one arg call, so a "%1" inside
    // them is not taken for a placeholder.
    throw orvane::OAuth2Error(QString("OAuth2 token request refused (HTTP %1): %2%3")
                                  .arg(response.status)
                                  .arg(error.isEmpty() ? QStringLiteral("no token in the answer") : error,
                                       description.isEmpty() ? QString() : " - " + description));
  }
  // Turns the lifetime into a fixed time: 3600 received at second 1000 gives 4600. Without
  // expires_in nothing is computed.
  if (token.contains("expires_in"))
    token["expires_at"] =
        double(QDateTime::currentSecsSinceEpoch() + qint64(token.value("expires_in").toDouble()));
  return token;
}

QJsonObject OAuth2Client::request_token(const QString &code, const QString &code_verifier) {
  if (code.isEmpty() || code_verifier.isEmpty())
    throw orvane::OAuth2Error("An authorization code and its code verifier are required");
  // The redirect URI must equal the one in the authorization URL; both come from settings_.
  return post_token({{"grant_type", "authorization_code"},
                     {"code", code},
                     {"redirect_uri", settings_.redirect_uri},
                     {"code_verifier", code_verifier}});
}

QJsonObject OAuth2Client::refresh_token(const QJsonObject &token) {
  const QString refresh = token.value("refresh_token").toString();
  if (refresh.isEmpty())
    throw orvane::OAuth2Error("The OAuth2 token has no refresh token");
  QJsonObject renewed = post_token({{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
  // Without this, the next renewal would find no refresh token and throw. No other field of the
  // old map is carried over.
  if (renewed.value("refresh_token").toString().isEmpty())
    renewed["refresh_token"] = refresh;
  qCInfo(lc).noquote() << "OAuth2 token renewed";
  return renewed;
}

} // namespace ovtessal
