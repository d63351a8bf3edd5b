// A remote client built as the engine builds it for a bound account: its stored token (a server
// token or an OAuth2 map) through the authentications, renewed OAuth2 tokens going back to the
// engine database, and the application's proxy setting, against the development server and a
// real proxy.
#include "tests/integration/remote/remote_fixture.h"

#include "ovtessal/auth/authentication.h"
#include "ovtessal/auth/token.h"
#include "ovtessal/client/proxy.h"

#include "orvane/auth.h"
#include "orvane/errors.h"

#include <QDateTime>
#include <QFileInfo>
#include <QUrlQuery>

using namespace ovtessal;
using namespace ovtessal::remote_test;

namespace {

qint64 OAuth2Auth_margin() {
  return orvane::OAuth2Auth::EXPIRY_MARGIN_S;
}

const QString DEVICE = "0123456789abcdef0123456789abcdef";

class RemoteAccount : public RemoteFixture {
protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    app_home = home.filePath("app");
    context.home = app_home;
    context.device_description = "Debian GNU/Linux 12";
  }

  // An OAuth2 token map of alice: the authorization code flow of the server, as the browser and
  // the settings screen go through it.
  QJsonObject oauth2_token() {
    OAuthentication start(server->baseUrl(), {}, nullptr, context);
    const AuthorizationRequest request = start.oauth2().create_authorization_url();
    const test_support::HttpReply login =
        server->request("POST", request.url, "username=alice&password=alice-password",
                        {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(login.status, 302);
    const QUrlQuery back(QUrl(login.headers.value("location")).query());
    EXPECT_EQ(back.queryItemValue("state"), request.state);
    return start.get_token(request.code_verifier, back.queryItemValue("code"), request.state);
  }

  // The engine's way: the token read back from its database, renewed tokens stored there.
  std::unique_ptr<Remote> account_remote(const Remote::ProxySettings &proxy = {}) {
    Remote::Settings s;
    s.url = server->baseUrl();
    s.user_id = "alice";
    s.device_id = DEVICE;
    s.version = OVTESSAL_VERSION;
    s.token = load_token(*dao, "alice", server->baseUrl(), app_home);
    s.token_listener = Remote::token_storage(*dao, "alice", server->baseUrl(), app_home);
    s.auth_context = context;
    s.proxy = proxy;
    s.dao = store.get();
    s.timeout = 20;
    s.start_metrics = false;
    return std::make_unique<Remote>(s);
  }

  // The map as it is when its access token has expired: the server refuses it.
  static QJsonObject expired(QJsonObject token) {
    token["access_token"] = "expired-" + token.value("access_token").toString();
    token["expires_at"] = double(QDateTime::currentSecsSinceEpoch() - 60);
    return token;
  }

  int refused_since_mark() const {
    int refused = 0;
    for (const QJsonValue &request : requests_since_mark()) {
      refused += request.toObject().value("status").toInt() == 401 ? 1 : 0;
    }
    return refused;
  }

  QString app_home;
  AuthContext context;
};

} // namespace

TEST_F(RemoteAccount, ExpiredOAuth2TokenIsRenewedAndStored) {
  struct Case {
    const char *what;
    qint64 expires_in; // of the stored map, from now
    int refused;
  };
  // A map known to expire is renewed before the request; one the server refuses though it has
  // not expired (revoked, say) is renewed after the 401 and the request sent again.
  for (const Case &c : {Case{"expired", -60, 0}, Case{"expiring within the margin", 10, 0},
                        Case{"refused before its time", 3000, 1}}) {
    SCOPED_TRACE(c.what);
    QJsonObject old_token = oauth2_token();
    old_token["access_token"] = "stale-" + old_token.value("access_token").toString();
    old_token["expires_at"] = double(QDateTime::currentSecsSinceEpoch() + c.expires_in);
    save_token(*dao, Token(old_token), "alice", server->baseUrl(), app_home);
    mark();
    std::unique_ptr<Remote> account = account_remote();
    ASSERT_TRUE(account->authentication()->is_oauth2());
    EXPECT_EQ(account->fetch("/").value("path").toString(), QString("/"));
    EXPECT_EQ(requests_since_mark("oauth2/token").size(), 1);
    EXPECT_EQ(refused_since_mark(), c.refused);

    // The stored token is the renewed one, enciphered, and the client holds the same.
    const Token stored = load_token(*dao, "alice", server->baseUrl(), app_home);
    ASSERT_TRUE(stored.is_oauth2());
    EXPECT_NE(stored.map().value("access_token"), old_token.value("access_token"));
    EXPECT_NE(stored.map().value("refresh_token"), old_token.value("refresh_token"));
    EXPECT_GT(stored.map().value("expires_at").toDouble(),
              double(QDateTime::currentSecsSinceEpoch() + OAuth2Auth_margin()));
    EXPECT_EQ(stored.map(), account->authentication()->token().map());
    EXPECT_FALSE(
        dao->get_config(REMOTE_TOKEN_KEY).toString().contains(stored.map().value("access_token").toString()));

    // A restart reads the renewed token and needs no renewal.
    account.reset();
    mark();
    std::unique_ptr<Remote> restarted = account_remote();
    EXPECT_EQ(restarted->fetch("/").value("path").toString(), QString("/"));
    EXPECT_TRUE(requests_since_mark("oauth2/token").isEmpty());
    EXPECT_EQ(refused_since_mark(), 0);

    // The old refresh token was spent: a client still holding the old map stays refused and
    // the stored token is left alone.
    QJsonObject spent = old_token;
    spent["expires_at"] = double(QDateTime::currentSecsSinceEpoch() + 3000);
    restarted->update_token(Token(spent));
    EXPECT_THROW(restarted->fetch("/"), orvane::Unauthorized);
    EXPECT_EQ(load_token(*dao, "alice", server->baseUrl(), app_home).map(), stored.map());
  }
}

TEST_F(RemoteAccount, StoredServerTokenSignsAndAnOAuth2MapReplacesIt) {
  save_token(*dao, Token(token), "alice", server->baseUrl(), app_home);
  std::unique_ptr<Remote> account = account_remote();
  ASSERT_FALSE(account->authentication()->is_oauth2());
  EXPECT_EQ(account->fetch("/").value("path").toString(), QString("/"));

  // A renewal of the other kind (the account moved to OAuth2) switches the authentication.
  const QJsonObject map = oauth2_token();
  account->update_token(Token(map));
  ASSERT_TRUE(account->authentication()->is_oauth2());
  mark();
  EXPECT_EQ(account->fetch("/").value("path").toString(), QString("/"));
  const QJsonArray fetches = requests_since_mark("Document.Fetch");
  ASSERT_EQ(fetches.size(), 1);
  EXPECT_EQ(header(fetches[0].toObject(), "Authorization"), QString("Bearer ***"));
  EXPECT_TRUE(header(fetches[0].toObject(), "X-Authentication-Token").isEmpty());
  // An OAuth2 map comes from the browser login: `request_token` gives the current one.
  EXPECT_EQ(account->request_token().map(), map);
}

TEST_F(RemoteAccount, ManualProxyCarriesEveryRequest) {
  struct Case {
    const char *name;
    QString user, password;
  };
  const Case cases[] = {{"open", {}, {}}, {"authenticated", "proxyuser", "proxy-secret"}};
  const QJsonObject folder = make_folder("Proxied");
  remote->register_as_root(folder.value("uid").toString());
  const QJsonObject doc = make_file_doc(folder.value("path").toString(), "through.bin", 3 * MiB, 4);
  const RemoteFileInfo info = fs_info(doc.value("uid").toString());
  save_token(*dao, Token(token), "alice", server->baseUrl(), app_home);
  const QString target = QString(server->baseUrl()).remove("http://");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TinyProxy proxy(c.user, c.password);
    std::unique_ptr<Remote> account = account_remote(remote_proxy_settings(get_proxy("Manual", proxy.authenticated_url())));
    EXPECT_EQ(account->fetch("/").value("path").toString(), QString("/"));
    const QString out = home.filePath(QString("%1.part").arg(c.name));
    account->download(*info.download_url, QString("/%1").arg(c.name), out, *info.digest);
    EXPECT_EQ(md5_of(out), *info.digest);
    EXPECT_GE(proxy.forwarded(target + "api/v1/automation/Document.Fetch"), 1);
    EXPECT_GE(proxy.forwarded(target + info.download_url->section('?', 0, 0)), 1);

    // Back to a direct connection: the proxy sees nothing more.
    const int seen = proxy.forwarded(target);
    account->set_proxy(get_proxy("None"));
    EXPECT_EQ(account->fetch("/").value("path").toString(), QString("/"));
    EXPECT_EQ(proxy.forwarded(target), seen);
  }

  // Without the proxy's credentials the request is refused by the proxy, not sent.
  TinyProxy guarded("proxyuser", "proxy-secret");
  std::unique_ptr<Remote> refused =
      account_remote(remote_proxy_settings(get_proxy("Manual", QString("127.0.0.1:%1").arg(guarded.port()))));
  mark();
  EXPECT_ANY_THROW(refused->fetch("/"));
  EXPECT_TRUE(requests_since_mark("Document.Fetch").isEmpty());
}

TEST_F(RemoteAccount, OAuth2RenewalGoesThroughTheClientsProxy) {
  save_token(*dao, Token(expired(oauth2_token())), "alice", server->baseUrl(), app_home);
  TinyProxy proxy;
  std::unique_ptr<Remote> account = account_remote(remote_proxy_settings(get_proxy("Manual", proxy.authenticated_url())));
  EXPECT_EQ(account->fetch("/").value("path").toString(), QString("/"));
  EXPECT_EQ(proxy.forwarded(QString(server->baseUrl()).remove("http://") + "oauth2/token"), 1);
  EXPECT_NE(load_token(*dao, "alice", server->baseUrl(), app_home).map().value("access_token").toString(),
            QString());
}
