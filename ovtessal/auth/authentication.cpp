/*
 * Signs an account's requests with either a server token or an OAuth2 token map, and keeps the
 * values of a browser authorization until it completes. The current token lives in two places: a
 * mutex-guarded State shared with the library's callbacks, and the library object that writes the
 * headers; the set_token overrides update both. A token obtained or renewed is stored first and
 * then passed to the listener, while set_token alone does not call it. Pending authorizations are
 * enciphered with a key built from the device id and a suffix, so storing and loading must see the
 * same two values and the same home.
 */
#include "ovtessal/auth/authentication.h"

#include "orvane/client.h"
#include "orvane/documents.h"
#include "orvane/errors.h"
#include "ovtessal/core/cipher.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/base_dao.h"
#include "ovtessal/metrics/user_agent.h"

#include <QLoggingCategory>
#include <QUrl>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.auth")

const QString PERMISSION = QStringLiteral("ReadWrite");

// application/x-www-form-urlencoded value: spaces as "+".
QString form_value(const QString &value) {
  // The replacement runs after quoting, so the plus signs it inserts are not quoted themselves.
  return orvane::quote(value).replace(QStringLiteral("%20"), QStringLiteral("+"));
}

QString key_suffix() {
  // An option that is present but empty counts as absent and gives the default suffix.
  if (Options::contains("cipher_key_suffix")) {
    const QString suffix = Options::cipher_key_suffix();
    if (!suffix.isEmpty())
      return suffix;
  }
  return utils::DEFAULT_CIPHER_KEY_SUFFIX;
}

QString pending_key(BaseDAO &dao) {
  return dao.get_config("device_id").toString() + key_suffix();
}

QString option_text(const char *name) {
  // A null option becomes a null string without going through get_string, so callers can treat
  // "not set" and "empty" alike.
  return Options::get(QString::fromLatin1(name)).is_null() ? QString()
                                                           : Options::get_string(QString::fromLatin1(name));
}
} // namespace

// ---------------------------------------------------------------------------------------------

orvane::Verify to_library_verify(const utils::SslVerify &verify) {
  orvane::Verify v;
  v.enabled = verify.enabled;
  v.ca_bundle = verify.ca_bundle;
  v.pins = verify.pins;
  return v;
}

orvane::ClientCertificate client_certificate_from_options() {
  const auto cert = utils::client_certificate(Options::ssl_no_verify(), option_text("cert_file"),
                                              option_text("cert_key_file"));
  orvane::ClientCertificate result;
  // Without a configured certificate the result keeps its default-constructed fields.
  if (cert) {
    result.cert_file = cert->first;
    result.key_file = cert->second;
  }
  return result;
}

AuthContext AuthContext::from_options() {
  AuthContext context;
  context.home = Options::home();
  context.verify =
      to_library_verify(utils::get_verify(option_text("ca_bundle"), Options::ssl_no_verify(), context.home));
  context.cert = client_certificate_from_options();
  context.device_description = current_os(true);
  context.user_agent = ovtessal::user_agent();
  return context;
}

void Authentication::State::set(const Token &value) {
  std::lock_guard g(lock);
  token = value;
}

void Authentication::State::notify(const Token &value) {
  TokenListener copy;
  {
    // The listener is copied under the lock and called after its release. The mutex is not
    // recursive, so a listener that calls token() or set_token() would deadlock if the lock were
    // still held.
    std::lock_guard g(lock);
    copy = listener;
  }
  if (copy)
    copy(value);
}

// Leaves auth_ null; each derived constructor fills it, and library_auth() returns null until
// then. No lock is needed here because nothing else shares the state yet.
Authentication::Authentication(QString url, Token token)
    : url_(std::move(url)), state_(std::make_shared<State>()) {
  state_->token = std::move(token);
}

Token Authentication::token() const {
  std::lock_guard g(state_->lock);
  return state_->token;
}

void Authentication::set_token(const Token &token) {
  state_->set(token);
}

void Authentication::set_token_listener(TokenListener listener) {
  std::lock_guard g(state_->lock);
  state_->listener = std::move(listener);
}

// ---------------------------------------------------------------------------------------------

TokenAuthentication::TokenAuthentication(QString url, const QString &token, QString device_id,
                                         AuthContext context)
    : Authentication(std::move(url), Token(token)), device_id_(std::move(device_id)),
      context_(std::move(context)) {
  if (context_.device_description.isEmpty())
    context_.device_description = current_os(true);
  auth_ = std::make_shared<orvane::TokenAuth>(token);
}

std::shared_ptr<orvane::TokenAuth> TokenAuthentication::token_auth() const {
  // The cast is unchecked and relies on the constructor having put a TokenAuth in auth_.
  return std::static_pointer_cast<orvane::TokenAuth>(auth_);
}

QString TokenAuthentication::connect_url() {
  const QUrl server(url_);
  QString path = server.path(QUrl::FullyEncoded) + "/" + Options::get_string("browser_startup_page");
  // Joining a server path "/orvane/" with a page "start" gives "/orvane//start", which becomes
  // "/orvane/start". One pass only halves a run of slashes ("////" to "//"), hence the loop.
  while (path.contains("//"))
    path.replace("//", "/");
  const QList<QPair<QString, QString>> params{
      {"deviceId", device_id_},        {"applicationName", APP_NAME},
      {"permission", PERMISSION},      {"deviceDescription", context_.device_description},
      {"forceAnonymousLogin", "true"}, {"useProtocol", "true"}};
  QStringList parts;
  for (const auto &[name, value] : params)
    parts << name + "=" + form_value(value);
  QString query = parts.join('&');
  // A query already in the server URL goes first and is still encoded, so it is not quoted again:
  // "a=1" gives "?a=1&deviceId=...".
  const QString existing = server.query(QUrl::FullyEncoded);
  if (!existing.isEmpty())
    query = existing + "&" + query;
  // Path, query and fragment are stripped here and put back by hand, because the fragment has to
  // come after the extended query.
  QString result =
      server.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::FullyEncoded) +
      path + "?" + query;
  if (server.hasFragment())
    result += "#" + server.fragment(QUrl::FullyEncoded);
  return result;
}

QString TokenAuthentication::get_token(orvane::Client &client, bool revoke) {
  // The device id in the client's own headers wins over the stored one, so the token is requested
  // for the id those requests carry.
  QString device = QString::fromUtf8(client.headers().value("X-Device-Id"));
  if (device.isEmpty())
    device = device_id_;
  QString token =
      client.request_auth_token(device, PERMISSION, APP_NAME, context_.device_description, revoke);
  // A token is a single line. An answer with a line break is reduced to "", which also clears the
  // current token below and leaves the listener uncalled.
  if (token.contains('\n') || token.contains('\r'))
    token.clear();
  // Whatever the server answers to a revocation is not kept as a token.
  if (revoke)
    token.clear();
  // Stored before the notification, so a listener that reads the current token already finds the
  // new one.
  set_token(Token(token));
  if (!revoke && !token.isEmpty())
    state_->notify(Token(token));
  return token;
}

void TokenAuthentication::set_token(const Token &token) {
  // The shared state and the library object each hold a copy, and both must change together. A map
  // token has an empty text, so passing one here leaves the library object with "".
  Authentication::set_token(token);
  token_auth()->set_token(token.text());
}

// ---------------------------------------------------------------------------------------------

OAuth2Settings OAuthentication::settings_from_options(const QString &url, const AuthContext &context) {
  OAuth2Settings s;
  s.server_url = url;
  s.client_id = option_text("oauth2_client_id");
  s.client_secret = option_text("oauth2_client_secret");
  s.authorization_endpoint = option_text("oauth2_authorization_endpoint");
  s.token_endpoint = option_text("oauth2_token_endpoint");
  s.openid_configuration_url = option_text("oauth2_openid_configuration_url");
  s.redirect_uri = option_text("oauth2_redirect_uri");
  s.verify = context.verify;
  s.cert = context.cert;
  s.proxies = context.oauth2_proxies;
  s.user_agent = context.user_agent.isEmpty() ? user_agent() : context.user_agent;
  return s;
}

// The client is built from the members url_ and context_, since both parameters have been moved
// from by then. This depends on context_ being declared before client_ in the class.
OAuthentication::OAuthentication(QString url, const QJsonObject &token, BaseDAO *dao, AuthContext context)
    : Authentication(std::move(url), Token(token)), dao_(dao), context_(std::move(context)),
      client_(std::make_shared<OAuth2Client>(settings_from_options(url_, context_))) {
  auto auth = std::make_shared<orvane::OAuth2Auth>(token);
  // The library calls these from the thread whose request got a 401; they hold what they use,
  // so that a client that outlives this object still renews and reports its tokens.
  const std::shared_ptr<OAuth2Client> client = client_;
  const std::shared_ptr<State> state = state_;
  auth->set_refresher([client, state](const QJsonObject &current) -> QJsonObject {
    // One renewal at a time: threads that met the same expired token take the renewal of the
    // first one instead of spending the refresh token again.
    std::lock_guard renewal(state->refresh_lock);
    {
      // Suppose two threads fail with access token "A". The first renews it to "B"; the second
      // then gets the renewal lock, finds "B" known while it still holds "A", and returns "B"
      // without a request. The state lock is released before the network call, so token() does not
      // wait for a renewal.
      std::lock_guard g(state->lock);
      const QJsonObject known = state->token.map();
      if (!known.isEmpty() && known.value("access_token") != current.value("access_token"))
        return known;
    }
    try {
      const QJsonObject renewed = client->refresh_token(current);
      // Known before the renewal lock is released: a thread waiting on it with the old token
      // must take this one, since the server accepts each refresh token once.
      if (!renewed.value("access_token").toString().isEmpty())
        state->set(Token(renewed));
      return renewed;
    } catch (const orvane::OrvaneError &error) {
      // An empty map reports the failure to the library, and the state keeps the token it had.
      qCWarning(lc).noquote() << "Cannot renew the OAuth2 token:" << error.message();
      return {};
    }
  });
  auth->set_listener([state](const QJsonObject &renewed) {
    state->set(Token(renewed));
    state->notify(Token(renewed));
  });
  auth_ = auth;
}

std::shared_ptr<orvane::OAuth2Auth> OAuthentication::oauth_auth() const {
  return std::static_pointer_cast<orvane::OAuth2Auth>(auth_);
}

QString OAuthentication::connect_url() {
  // The pending values are written before the URL is returned, so they are in the database before
  // a browser can be sent to it.
  const AuthorizationRequest request = client_->create_authorization_url(option_text("oauth2_scope"));
  if (dao_)
    store_pending_authorization(*dao_, {url_, request.code_verifier, request.state}, context_.home);
  return request.url;
}

QJsonObject OAuthentication::get_token(const QString &code_verifier, const QString &code, const QString &) {
  // If the exchange throws, the current token stays as it was and the listener is not called.
  const QJsonObject token = client_->request_token(code, code_verifier);
  set_token(Token(token));
  state_->notify(Token(token));
  return token;
}

QString OAuthentication::get_username() {
  // The temporary client shares auth_, so a token renewed during this request reaches the same
  // state and listener.
  orvane::Client client(url_, auth_, APP_NAME, QString(), QStringLiteral("default"), context_.verify,
                        context_.cert);
  return client.documents().current_user_id();
}

void OAuthentication::set_token(const Token &token) {
  Authentication::set_token(token);
  oauth_auth()->set_token(token.map());
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<Authentication> get_auth(const QString &url, const Token &token, const QString &device_id,
                                         BaseDAO *dao, const AuthContext &context) {
  // The kind of the token decides, not its content: an empty map still gives an OAuthentication.
  // The device id is used only for the text kind and the database only for the map kind.
  if (token.is_oauth2())
    return std::make_unique<OAuthentication>(url, token.map(), dao, context);
  return std::make_unique<TokenAuthentication>(url, token.text(), device_id, context);
}

void store_pending_authorization(BaseDAO &dao, const PendingAuthorization &pending, const QString &home) {
  const QString key = pending_key(dao);
  dao.update_config("tmp_oauth2_url", pending.url);
  dao.update_config("tmp_oauth2_code_verifier", utils::encrypt(pending.code_verifier, key, home));
  dao.update_config("tmp_oauth2_state", utils::encrypt(pending.state, key, home));
}

PendingAuthorization load_pending_authorization(BaseDAO &dao, const QString &home) {
  const QString key = pending_key(dao);
  auto read = [&](const QString &name) {
    const QString stored = dao.get_config(name).toString();
    // Only values in the current enciphered format are accepted; older or clear ones read as empty
    // instead of being converted as load_token does.
    if (stored.isEmpty() || utils::needs_reencryption(stored))
      return QString();
    const auto plain = utils::decrypt(stored, key, home);
    // Deciphered bytes that are not valid UTF-8 are treated like a failed decipherment.
    return plain && is_valid_utf8(*plain) ? QString::fromUtf8(*plain) : QString();
  };
  return {dao.get_config("tmp_oauth2_url").toString(), read("tmp_oauth2_code_verifier"),
          read("tmp_oauth2_state")};
}

void clear_pending_authorization(BaseDAO &dao) {
  // All three values go together, so no verifier or state is left paired with a later URL.
  for (const char *name : {"tmp_oauth2_url", "tmp_oauth2_code_verifier", "tmp_oauth2_state"})
    dao.delete_config(QString::fromLatin1(name));
}

} // namespace ovtessal
