// Tokens and their storage, the browser login URL, PKCE values and the stored state of a
// running OAuth2 authorization.
#include "ovtessal/auth/authentication.h"
#include "ovtessal/auth/token.h"
#include "ovtessal/core/cipher.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/metrics/user_agent.h"

#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace ovtessal;

namespace {

// Gives each test its own folder, manager database and home path. The members are destroyed in
// reverse order, so dao closes its database before dir removes the folder.
class AuthStore : public ::testing::Test {
protected:
  void SetUp() override {
    // Options are shared by the whole process, so values set by an earlier test are dropped first.
    Options::reset();
    ASSERT_TRUE(dir.isValid());
    // Only the path is set; the folder itself is not created here.
    home = dir.filePath("home");
    dao = std::make_unique<ManagerDAO>(dir.filePath("manager.db"));
    dao->update_config("device_id", "0123456789abcdef0123456789abcdef");
  }
  QTemporaryDir dir;
  QString home;
  std::unique_ptr<ManagerDAO> dao;
};

// One of the older stored forms below uses this text as part of its key, so tokens are tied to its
// exact spelling, final slash included.
const QString URL = "http://127.0.0.1:8080/orvane/";

} // namespace

// parse() has to tell the two kinds apart from the text alone: a JSON map becomes an OAuth2 token,
// other text a server token.
TEST(Token, TextAndMapRoundTrip) {
  const Token text("3f1e55a4-2c8b-4d7e-9f0a-1b2c3d4e5f60");
  EXPECT_FALSE(text.is_oauth2());
  EXPECT_EQ(Token::parse(text.serialized()), text);
  const Token map(QJsonObject{{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 3600}});
  EXPECT_TRUE(map.is_oauth2());
  EXPECT_EQ(Token::parse(map.serialized()), map);
  // JSON that is not a map stays a server token.
  EXPECT_FALSE(Token::parse("[1]").is_oauth2());
  // There are two ways to be empty, no text and a map without entries, and both must count.
  EXPECT_TRUE(Token().empty());
  EXPECT_TRUE(Token(QJsonObject()).empty());
}

TEST_F(AuthStore, TokenIsStoredEncipheredAndReadBack) {
  const Token token("3f1e55a4-2c8b-4d7e-9f0a-1b2c3d4e5f60");
  save_token(*dao, token, "alice", URL, home);
  // The row is read directly, past load_token(), to see what really lies in the database.
  const QString stored = dao->get_config(REMOTE_TOKEN_KEY).toString();
  EXPECT_FALSE(stored.contains(token.text()));
  EXPECT_FALSE(utils::needs_reencryption(stored));
  EXPECT_EQ(load_token(*dao, "alice", URL, home), token);
  // Another user or URL gives no token, never the deciphered garbage.
  EXPECT_TRUE(load_token(*dao, "bob", URL, home).empty());
  EXPECT_TRUE(load_token(*dao, "alice", "http://127.0.0.1:9090/orvane/", home).empty());
  // An empty token stores nothing.
  dao->delete_config(REMOTE_TOKEN_KEY);
  // The row was deleted just before, so a null value here shows that saving wrote nothing, not
  // even an empty text.
  save_token(*dao, Token(), "alice", URL, home);
  EXPECT_TRUE(dao->get_config(REMOTE_TOKEN_KEY).isNull());
}

TEST_F(AuthStore, OAuth2TokenSurvivesARestartAsAMap) {
  const QJsonObject map{{"access_token", "at"}, {"refresh_token", "rt"}, {"token_type", "bearer"}};
  save_token(*dao, Token(map), "alice", URL, home);
  // The first DAO is closed before the second opens the same file, so the token can only come from
  // disk.
  dao.reset();
  dao = std::make_unique<ManagerDAO>(dir.filePath("manager.db"));
  const Token loaded = load_token(*dao, "alice", URL, home);
  ASSERT_TRUE(loaded.is_oauth2());
  EXPECT_EQ(loaded.map(), map);
  // The kind of token picks the class: a map gives OAuthentication, and the empty text in the last
  // line gives an authentication that is not OAuth2.
  const auto auth = get_auth(URL, loaded, "device", dao.get());
  EXPECT_TRUE(auth->is_oauth2());
  EXPECT_TRUE(dynamic_cast<OAuthentication *>(auth.get()));
  orvane::Headers headers;
  auth->library_auth()->apply(headers);
  // The stored token_type is "bearer" in lower case, while the header carries "Bearer".
  EXPECT_EQ(headers.value("Authorization"), "Bearer at");
  EXPECT_FALSE(get_auth(URL, Token(""), "device")->is_oauth2());
}

// Loading has a side effect here: an older form is read and its row is at once replaced by the
// current enciphered form. Each case therefore loads twice, first from the old row and then from
// the rewritten one.
TEST_F(AuthStore, OlderFormsAreReadThenStoredAgainEnciphered) {
  struct Case {
    const char *name;
    QString stored;
    Token expected;
  };
  const QString clear = "3f1e55a4-2c8b-4d7e-9f0a-1b2c3d4e5f60";
  const QJsonObject map{{"access_token", "at"}, {"refresh_token", "rt"}};
  const std::vector<Case> cases{
      {"clear server token", clear, Token(clear)},
      {"clear OAuth2 map", Token(map).serialized(), Token(map)},
      {"enciphered with the key text alone",
       utils::encrypt_with_key(clear.toUtf8(), ("alice" + URL).toUtf8()), Token(clear)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dao->update_config(REMOTE_TOKEN_KEY, c.stored);
    EXPECT_EQ(load_token(*dao, "alice", URL, home), c.expected);
    const QString again = dao->get_config(REMOTE_TOKEN_KEY).toString();
    // The row must have changed, even for the case that was already enciphered.
    EXPECT_NE(again, c.stored);
    EXPECT_FALSE(utils::needs_reencryption(again));
    // The second load proves that the rewritten row still holds the same token.
    EXPECT_EQ(load_token(*dao, "alice", URL, home), c.expected);
  }
}

// The cases vary how the server address ends. In the third, "/orvane//?lang=fr#OVTESSAL", the
// double slash shrinks to one, the address's own query stays in front of the added parameters and
// the fragment moves to the very end.
TEST(BrowserLogin, ConnectUrl) {
  Options::reset();
  AuthContext context;
  context.device_description = "Debian GNU/Linux 12";
  // Values are form encoded: a space becomes "+" and the slash in "GNU/Linux" becomes %2F.
  const QString params = "deviceId=dev1&applicationName=Orvane+Tessal&permission=ReadWrite"
                         "&deviceDescription=Debian+GNU%2FLinux+12&forceAnonymousLogin=true&useProtocol=true";
  struct Case {
    QString server;
    QString expected;
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:8080/orvane/", "http://127.0.0.1:8080/orvane/tessal_browser_login.jsp?" + params},
      {"http://127.0.0.1:8080/orvane", "http://127.0.0.1:8080/orvane/tessal_browser_login.jsp?" + params},
      {"https://127.0.0.1/orvane//?lang=fr#OVTESSAL",
       "https://127.0.0.1/orvane/tessal_browser_login.jsp?lang=fr&" + params + "#OVTESSAL"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/tessal_browser_login.jsp?" + params},
  };
  for (const auto &c : cases) {
    TokenAuthentication auth(c.server, "", "dev1", context);
    EXPECT_EQ(auth.connect_url(), c.expected) << c.server.toStdString();
  }
  // Without a description, the running system's.
  const QString own = TokenAuthentication("http://127.0.0.1:8080/orvane/", "", "dev1").connect_url();
  // QUrlQuery does not turn "+" into a space, so that is done by hand before comparing.
  EXPECT_EQ(
      QUrlQuery(QUrl(own).query()).queryItemValue("deviceDescription", QUrl::FullyDecoded).replace('+', ' '),
      current_os(true));
  // The option replaces the page name after the server address; the parameters stay the same.
  Options::set("browser_startup_page", "login/start.jsp", Setter::MANUAL);
  EXPECT_EQ(TokenAuthentication("http://127.0.0.1:8080/orvane/", "", "dev1", context).connect_url(),
            "http://127.0.0.1:8080/orvane/login/start.jsp?" + params);
  // The option would otherwise reach the tests that run after this one.
  Options::reset();
}

TEST(Pkce, ChallengeAndFreshValues) {
  // The S256 example value pair of the PKCE standard.
  EXPECT_EQ(OAuth2Client::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const QString a = OAuth2Client::new_code_verifier(), b = OAuth2Client::new_code_verifier();
  EXPECT_NE(a, b);
  // The standard allows verifiers of 43 to 128 characters from the set matched below.
  EXPECT_GE(a.size(), 43);
  EXPECT_LE(a.size(), 128);
  EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9._~-]+$").match(a).hasMatch());
  EXPECT_NE(OAuth2Client::new_state(), OAuth2Client::new_state());
}

// The first half builds the address with the client alone. The second goes through
// OAuthentication, whose connect_url() also stores the state and verifier needed when the browser
// comes back.
TEST_F(AuthStore, AuthorizationUrlAndItsStoredState) {
  OAuth2Settings settings;
  settings.server_url = URL;
  settings.authorization_endpoint = "http://127.0.0.1:8080/orvane/oauth2/authorize?tenant=t1";
  settings.token_endpoint = "http://127.0.0.1:8080/orvane/oauth2/token";
  OAuth2Client client(settings);
  const AuthorizationRequest request = client.create_authorization_url("openid offline_access");
  const QUrlQuery query(QUrl(request.url).query());
  // The endpoint already has a query, which must survive next to the added parameters.
  EXPECT_EQ(query.queryItemValue("tenant"), "t1");
  EXPECT_EQ(query.queryItemValue("response_type"), "code");
  EXPECT_EQ(query.queryItemValue("client_id"), "orvane-tessal");
  EXPECT_EQ(query.queryItemValue("redirect_uri", QUrl::FullyDecoded), "ovtessal://authorize");
  EXPECT_EQ(query.queryItemValue("scope", QUrl::FullyDecoded), "openid offline_access");
  EXPECT_EQ(query.queryItemValue("state"), request.state);
  EXPECT_EQ(query.queryItemValue("code_challenge"), OAuth2Client::code_challenge(request.code_verifier));
  EXPECT_EQ(query.queryItemValue("code_challenge_method"), "S256");

  // OAuthentication gets no settings object, so the endpoints are handed over through the options.
  Options::set("oauth2_authorization_endpoint", settings.authorization_endpoint, Setter::MANUAL);
  Options::set("oauth2_token_endpoint", settings.token_endpoint, Setter::MANUAL);
  AuthContext context;
  context.home = home;
  OAuthentication auth(URL, {}, dao.get(), context);
  // This call writes the tmp_oauth2_ rows checked below.
  const QUrlQuery sent(QUrl(auth.connect_url()).query());
  // The verifier and the state are never kept in clear.
  EXPECT_EQ(dao->get_config("tmp_oauth2_url").toString(), URL);
  for (const char *key : {"tmp_oauth2_code_verifier", "tmp_oauth2_state"}) {
    const QString stored = dao->get_config(key).toString();
    EXPECT_FALSE(stored.isEmpty());
    EXPECT_FALSE(utils::needs_reencryption(stored));
  }
  EXPECT_NE(dao->get_config("tmp_oauth2_state").toString(), sent.queryItemValue("state"));
  const PendingAuthorization pending = load_pending_authorization(*dao, home);
  EXPECT_EQ(pending.url, URL);
  EXPECT_EQ(pending.state, sent.queryItemValue("state"));
  // Only the challenge travels in the address, so the stored verifier is checked by deriving the
  // challenge from it again.
  EXPECT_EQ(OAuth2Client::code_challenge(pending.code_verifier), sent.queryItemValue("code_challenge"));
  // Values in clear (planted by someone else) are not taken.
  dao->update_config("tmp_oauth2_state", "planted");
  // The planted text was not enciphered, so the state comes back empty instead of as "planted".
  EXPECT_TRUE(load_pending_authorization(*dao, home).state.isEmpty());
  clear_pending_authorization(*dao);
  EXPECT_TRUE(load_pending_authorization(*dao, home).url.isEmpty());
  Options::reset();
}
