// Logins against real servers: server tokens (request, revoke, storage) and the browser login
// of the development server; OAuth2 with PKCE and refresh against the development server and
// against an OpenID provider (oidc-provider from npm).
#include "orvane/client.h"
#include "orvane/documents.h"
#include "orvane/errors.h"
#include "ovtessal/auth/authentication.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/url_protocol.h"
#include "ovtessal/dao/manager_dao.h"
#include "tests/support/devserver_harness.h"
#include "tests/support/loopback.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <atomic>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <thread>

using namespace ovtessal;

namespace {

// A browser for the login pages: keeps cookies, follows no redirect by itself.
class Browser {
public:
  // A status of 0 means that the transfer itself failed. An empty `location` means that the reply
  // redirects nowhere.
  struct Reply {
    long status = 0;
    QString location;
    QByteArray body;
  };
  // Setting COOKIEFILE turns on curl's cookie engine, so cookies set by one page go out with the
  // next fetch on the same handle. The login needs this to keep its session between steps.
  Browser() : curl_(curl_easy_init()) { curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, ""); }
  ~Browser() { curl_easy_cleanup(curl_); }

  // Sends a GET when `form` is null and a POST otherwise. Options stay on the reused handle, so
  // each call sets the method again, and a GET after the login form does not repeat the POST.
  Reply fetch(const QString &url, const QByteArray &form = QByteArray()) {
    Reply reply;
    const QByteArray u = url.toUtf8();
    curl_easy_setopt(curl_, CURLOPT_URL, u.constData());
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    // A redirect must come back to the caller: the last one goes to the application's own scheme,
    // which curl cannot fetch.
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    if (form.isNull()) {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    } else {
      // curl keeps the pointer and does not copy the data, so `form` must live until the transfer
      // is done, as it does here.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, form.constData());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, long(form.size()));
    }
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // `curl_easy_setopt` needs. The callback must return the number of bytes it was given, since
    // any other number makes curl abort the transfer.
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char *d, size_t s, size_t n, void *b) {
          static_cast<QByteArray *>(b)->append(d, int(s * n));
          return s * n;
        });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    if (curl_easy_perform(curl_) != CURLE_OK)
      return reply;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    char *location = nullptr;
    // Both this string and the header value below belong to curl and last only until the handle is
    // used again, so they are copied into a QString at once. The raw header is the fallback for
    // when curl offers no redirect URL.
    curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &location);
    if (!location) {
      curl_header *h = nullptr;
      if (curl_easy_header(curl_, "Location", 0, CURLH_HEADER, -1, &h) == CURLHE_OK)
        location = h->value;
    }
    reply.location = location ? QString::fromUtf8(location) : QString();
    // A relative location is resolved against the page it came from: "/next" sent by "/a/b"
    // becomes "/next" on the same host and port. One with "://" in it, such as the application's
    // own scheme, is left alone.
    if (!reply.location.isEmpty() && !reply.location.contains("://"))
      reply.location = QUrl(url).resolved(QUrl(reply.location)).toString();
    return reply;
  }

  // Follows redirects until one leaves for `scheme_prefix`; posts the login form on the way.
  QString login(const QString &start, const QString &user, const QString &password,
                const QString &scheme_prefix) {
    QString url = start;
    // The limit ends a redirect loop. After 12 pages the login gives up and returns an empty
    // string, just as it does on a page without a redirect.
    for (int step = 0; step < 12; ++step) {
      Reply reply = fetch(url);
      // The login page is recognised by its password field; other pages are only followed.
      if (reply.status == 200 && reply.body.contains("name=\"password\"")) {
        const QRegularExpression action("action=\"([^\"]*)\"");
        // The attribute is HTML text, so "&amp;" has to become "&" again before the value can
        // serve as a URL.
        QString target = action.match(QString::fromUtf8(reply.body)).captured(1).replace("&amp;", "&");
        target = QUrl(url).resolved(QUrl(target)).toString();
        QByteArray form =
            "username=" + QUrl::toPercentEncoding(user) + "&password=" + QUrl::toPercentEncoding(password);
        // Hidden fields carry the state of the server's form and must be sent back with it. Their
        // values are first unescaped from HTML and then percent-encoded: "a&amp;b" becomes "a&b"
        // and is sent as "a%26b".
        const QRegularExpression hidden("<input type=\"hidden\" name=\"([^\"]*)\" value=\"([^\"]*)\">");
        for (auto it = hidden.globalMatch(QString::fromUtf8(reply.body)); it.hasNext();) {
          const auto m = it.next();
          form += "&" + QUrl::toPercentEncoding(m.captured(1)) + "=" +
                  QUrl::toPercentEncoding(m.captured(2).replace("&#38;", "&").replace("&amp;", "&"));
        }
        // The answer to the form replaces the page, so the checks below treat its redirect like
        // that of a plain fetch.
        reply = fetch(target, form);
      }
      if (reply.location.isEmpty())
        return {};
      // The final URL is returned without being fetched, with the token or code still in it for
      // the test to read.
      if (reply.location.startsWith(scheme_prefix))
        return reply.location;
      url = reply.location;
    }
    return {};
  }

private:
  CURL *curl_;
};

class Logins : public ::testing::Test {
protected:
  // One server runs for the whole suite, so its tokens and its request log carry over from one
  // test to the next. The home folder and manager.db are new for each test.
  static void SetUpTestSuite() { server = new test_support::DevServerHarness(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    // Options are global. They are reset before and after each test, so that the OpenID settings
    // of one test do not steer the logins of another.
    Options::reset();
    home = dir.filePath("home");
    dao = std::make_unique<ManagerDAO>(dir.filePath("manager.db"));
    dao->update_config("device_id", "0123456789abcdef0123456789abcdef");
    context.home = home;
    context.device_description = "Debian GNU/Linux 12";
  }
  void TearDown() override { Options::reset(); }

  QTemporaryDir dir;
  QString home;
  std::unique_ptr<ManagerDAO> dao;
  AuthContext context;
  static test_support::DevServerHarness *server;
};
test_support::DevServerHarness *Logins::server = nullptr;

// Decodes the value fully, so that it can be compared with the stored state or passed on as a
// code.
QString query_value(const QString &url, const QString &name) {
  return QUrlQuery(QUrl(url).query()).queryItemValue(name, QUrl::FullyDecoded);
}

} // namespace

TEST_F(Logins, ServerTokenRequestRevokeAndStorage) {
  orvane::Client client(server->baseUrl(), std::make_shared<orvane::BasicAuth>("alice", "alice-password"));
  client.set_header("X-Device-Id", "device-1");
  TokenAuthentication auth(server->baseUrl(), "", "device-1", context);
  const QString token = auth.get_token(client);
  ASSERT_FALSE(token.isEmpty());
  EXPECT_EQ(auth.token().text(), token);
  // The client now signs with the token; the same device and user get the same token again.
  orvane::Client basic(server->baseUrl(), std::make_shared<orvane::BasicAuth>("alice", "alice-password"));
  basic.set_header("X-Device-Id", "device-1");
  EXPECT_EQ(auth.get_token(basic), token);
  EXPECT_EQ(client.documents().current_user_id(), "alice");

  // Stored enciphered, read back after a restart, and usable.
  save_token(*dao, Token(token), "alice", server->baseUrl(), home);
  // Reads the raw stored value, past `load_token`, to show that the token does not appear in it as
  // plain text.
  EXPECT_FALSE(dao->get_config(REMOTE_TOKEN_KEY).toString().contains(token));
  const Token loaded = load_token(*dao, "alice", server->baseUrl(), home);
  // `get_auth` chooses the class by the kind of token: this plain text gives a
  // TokenAuthentication, as the cast below confirms, and an OAuth2 map is used in the same way
  // further down.
  const auto again = get_auth(server->baseUrl(), loaded, "device-1", nullptr, context);
  orvane::Client signed_in(server->baseUrl(), again->library_auth());
  EXPECT_EQ(signed_in.documents().current_user_id(), "alice");

  // Revoked with the token itself: the server forgets it.
  auto *token_auth = dynamic_cast<TokenAuthentication *>(again.get());
  ASSERT_TRUE(token_auth);
  token_auth->revoke_token(signed_in);
  EXPECT_TRUE(token_auth->token().empty());
  // A new client with the old token asks the server itself, as the emptied local token alone would
  // not prove the revocation.
  orvane::Client old(server->baseUrl(), std::make_shared<orvane::TokenAuth>(token));
  EXPECT_THROW(old.documents().current_user_id(), orvane::Unauthorized);

  // Wrong password: 401 and no token.
  orvane::Client wrong(server->baseUrl(), std::make_shared<orvane::BasicAuth>("alice", "nope"));
  EXPECT_THROW(TokenAuthentication(server->baseUrl(), "", "device-1", context).get_token(wrong),
               orvane::Unauthorized);
}

TEST_F(Logins, BrowserLoginEndsWithTheTokenUrl) {
  TokenAuthentication auth(server->baseUrl(), "", "device-2", context);
  Browser browser;
  const QString back = browser.login(auth.connect_url(), "bob", "bob-password", "ovtessal://");
  ASSERT_TRUE(back.startsWith("ovtessal://token/")) << back.toStdString();
  // What follows the prefix has the form token/user/name, so a login as bob splits into three
  // parts with "user" in the middle.
  const QStringList parts = back.mid(QString("ovtessal://token/").size()).split('/');
  ASSERT_EQ(parts.size(), 3);
  EXPECT_EQ(parts.at(1), "user");
  EXPECT_EQ(parts.at(2), "bob");
  orvane::Client client(server->baseUrl(), std::make_shared<orvane::TokenAuth>(parts.at(0)));
  EXPECT_EQ(client.documents().current_user_id(), "bob");
}

TEST_F(Logins, OAuth2WithTheDevelopmentServer) {
  OAuthentication start(server->baseUrl(), {}, dao.get(), context);
  Browser browser;
  const QString back = browser.login(start.connect_url(), "alice", "alice-password", "ovtessal://authorize");
  ASSERT_FALSE(back.isEmpty());
  // Starting the login leaves the URL, the state and the code verifier in manager.db, from where
  // another object can finish it.
  const PendingAuthorization pending = load_pending_authorization(*dao, home);
  ASSERT_EQ(pending.url, server->baseUrl());
  // The state that comes back must be the one stored at the start, which ties the answer to this
  // login.
  EXPECT_EQ(query_value(back, "state"), pending.state);

  // As the settings screen does: a new authentication on the stored URL.
  OAuthentication auth(pending.url, {}, dao.get(), context);
  std::vector<Token> stored;
  auth.set_token_listener([&](const Token &t) { stored.push_back(t); });
  // A wrong verifier is refused.
  EXPECT_THROW(auth.get_token(OAuth2Client::new_code_verifier(), query_value(back, "code"), pending.state),
               orvane::OAuth2Error);
  // A second login gives a new code. The pending data is loaded again with it, because a code can
  // be exchanged only with the verifier of its own login.
  const QString back2 = browser.login(start.connect_url(), "alice", "alice-password", "ovtessal://authorize");
  const PendingAuthorization pending2 = load_pending_authorization(*dao, home);
  const QJsonObject token =
      auth.get_token(pending2.code_verifier, query_value(back2, "code"), pending2.state);
  EXPECT_FALSE(token.value("access_token").toString().isEmpty());
  EXPECT_FALSE(token.value("refresh_token").toString().isEmpty());
  EXPECT_EQ(auth.get_username(), "alice");
  // The listener has run once, for the successful exchange; the refused one handed it nothing.
  ASSERT_EQ(stored.size(), 1u);
  // The code is used once.
  EXPECT_THROW(auth.get_token(pending2.code_verifier, query_value(back2, "code"), pending2.state),
               orvane::OAuth2Error);

  // An expired access token is renewed on the 401, and the renewed map is handed to the
  // storage so that a restart keeps the session.
  QJsonObject expired = token;
  // Only the access token is spoilt. The refresh token stays good, so the server answers 401 and
  // the renewal can succeed.
  expired["access_token"] = "expired-access-token";
  auth.set_token(Token(expired));
  auth.set_token_listener([&](const Token &t) { save_token(*dao, t, "alice", server->baseUrl(), home); });
  orvane::Client client(server->baseUrl(), auth.library_auth());
  EXPECT_EQ(client.documents().current_user_id(), "alice");
  const Token renewed = load_token(*dao, "alice", server->baseUrl(), home);
  ASSERT_TRUE(renewed.is_oauth2());
  EXPECT_NE(renewed.map().value("access_token").toString(), "expired-access-token");
  // Storage and memory must hold the same map. With refresh tokens that work once, an older stored
  // map could not be renewed after a restart.
  EXPECT_EQ(renewed.map(), auth.token().map());
  // This object knows nothing but the stored map, as after a real restart.
  const auto restarted = get_auth(server->baseUrl(), renewed, "device", dao.get(), context);
  orvane::Client after(server->baseUrl(), restarted->library_auth());
  EXPECT_EQ(after.documents().current_user_id(), "alice");

  // Threads meeting the same expired token at once share one renewal (the server takes each
  // refresh token once).
  QJsonObject expired_again = auth.token().map();
  expired_again["access_token"] = "expired-again";
  auth.set_token(Token(expired_again));
  // Raised from several threads at once, hence atomic.
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  // Marks the end of the log before the threads start, since the earlier renewal is in the same
  // log and must not be counted.
  const qint64 before_threads = qint64(server->requestLog().last().toObject().value("id").toDouble());
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      // An exception that left the thread function would end the whole program. Caught here, a
      // failed request shows up as a count below 6.
      try {
        if (client.documents().current_user_id() == "alice")
          ++succeeded;
      } catch (const std::exception &) {
      }
    });
  for (auto &t : threads)
    t.join();
  // All six requests must pass although only one thread renews: the others have to go on with the
  // token that it obtained.
  EXPECT_EQ(succeeded, 6);
  int renewals = 0;
  for (const QJsonValue &r : server->requestLog(before_threads))
    renewals += r.toObject().value("path").toString().endsWith("oauth2/token") ? 1 : 0;
  EXPECT_EQ(renewals, 1);

  // Nothing to renew with: the 401 stays.
  QJsonObject dead{{"access_token", "bad"}, {"refresh_token", "bad"}};
  // Both tokens are bad, so the renewal fails too. The caller must then see the Unauthorized of
  // its own request and not an error from the renewal.
  OAuthentication broken(server->baseUrl(), dead, nullptr, context);
  orvane::Client refused(server->baseUrl(), broken.library_auth());
  EXPECT_THROW(refused.documents().current_user_id(), orvane::Unauthorized);
}

TEST_F(Logins, OAuth2WithAnOpenIdProvider) {
  QProcess provider;
  // Keeps standard error out of the text searched for the ready line, and leaves it for the
  // failure message.
  provider.setProcessChannelMode(QProcess::SeparateChannels);
  // Port 0 lets the system pick a free port, so the address is known only from what the provider
  // prints.
  provider.start(test_support::node_program(),
                 {QString(OVTESSAL_SOURCE_DIR) + "/tests/peers/oidc_provider.mjs", "--port", "0", "--client",
                  "orvane-tessal", "--redirect", "ovtessal://authorize", "--user", "carol:carol-pw"});
  ASSERT_TRUE(provider.waitForStarted(10000));
  QString issuer;
  QDeadlineTimer deadline(30000);
  QByteArray out;
  // Ends on the address, after 30 seconds, or as soon as the provider exits, so a failed start
  // does not use up the whole time.
  while (issuer.isEmpty() && !deadline.hasExpired() && provider.state() == QProcess::Running) {
    provider.waitForReadyRead(200);
    // The output is collected over the rounds because the ready line may arrive in pieces.
    out += provider.readAllStandardOutput();
    const auto m = QRegularExpression("ready (http://127\\.0\\.0\\.1:\\d+/)").match(QString::fromUtf8(out));
    if (m.hasMatch())
      issuer = m.captured(1);
  }
  ASSERT_FALSE(issuer.isEmpty()) << provider.readAllStandardError().toStdString();

  Options::set("oauth2_openid_configuration_url", issuer + ".well-known/openid-configuration",
               Setter::MANUAL);
  // In OpenID Connect, `offline_access` is the scope that asks for a refresh token, which the
  // renewals below depend on.
  Options::set("oauth2_scope", "openid offline_access", Setter::MANUAL);
  OAuthentication auth(server->baseUrl(), {}, dao.get(), context);
  std::vector<Token> stored;
  auth.set_token_listener([&](const Token &t) { stored.push_back(t); });
  const QString url = auth.connect_url();
  // Shows that the discovery document was used: the login page is the provider's and not the
  // Orvane server's.
  EXPECT_TRUE(url.startsWith(issuer));
  Browser browser;
  const QString back = browser.login(url, "carol", "carol-pw", "ovtessal://authorize");
  ASSERT_FALSE(back.isEmpty());
  const PendingAuthorization pending = load_pending_authorization(*dao, home);
  ASSERT_EQ(query_value(back, "state"), pending.state);
  const QJsonObject token = auth.get_token(pending.code_verifier, query_value(back, "code"), pending.state);
  ASSERT_FALSE(token.value("refresh_token").toString().isEmpty());

  // The provider's own user-info endpoint accepts the bearer token; an expired one is renewed.
  QJsonObject expired = token;
  expired["access_token"] = "expired";
  auth.set_token(Token(expired));
  // This client talks to the provider, so the bearer token is checked by the one that issued it.
  orvane::Client client(issuer, auth.library_auth());
  const QJsonObject me = client.get_json("me").toObject();
  EXPECT_EQ(me.value("sub").toString(), "carol");
  // Two calls of the listener so far: one for the code exchange and one for the renewal.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored.back().map().value("access_token").toString(), "expired");
  EXPECT_EQ(auth.token().map().value("access_token"), stored.back().map().value("access_token"));

  // A token that the provider still takes but that expires within the margin is renewed before
  // the request; a fresh one is not.
  QJsonObject expiring = auth.token().map();
  // Five seconds ahead, the token is still valid, so no 401 can set off the renewal; only the
  // check of `expires_at` before the request can.
  expiring["expires_at"] = double(QDateTime::currentSecsSinceEpoch() + 5);
  auth.set_token(Token(expiring));
  EXPECT_EQ(client.get_json("me").toObject().value("sub").toString(), "carol");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_NE(stored.back().map().value("access_token"), expiring.value("access_token"));
  // The renewed map must carry a later expiry as well, or the next request would renew again.
  EXPECT_GT(stored.back().map().value("expires_at").toDouble(), expiring.value("expires_at").toDouble());
  EXPECT_EQ(client.get_json("me").toObject().value("sub").toString(), "carol");
  // The count stays at 3: the second request used the fresh token as it was.
  EXPECT_EQ(stored.size(), 3u);

  provider.terminate();
  provider.waitForFinished(5000);
}
