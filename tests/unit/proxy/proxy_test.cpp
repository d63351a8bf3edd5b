// Proxy kinds, their stored form in manager.db, the PAC answer grammar and the PAC sandbox.
#include "ovtessal/client/pac.h"
#include "ovtessal/client/proxy.h"
#include "ovtessal/core/cipher.h"
#include "ovtessal/core/logging_config.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/manager_dao.h"

#include <QDateTime>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace ovtessal;

namespace {

class ProxyStore : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    home = dir.filePath("home");
    dao = std::make_unique<ManagerDAO>(dir.filePath("manager.db"));
    dao->update_config("device_id", "0123456789abcdef0123456789abcdef");
  }
  QTemporaryDir dir;
  QString home;
  std::unique_ptr<ManagerDAO> dao;
};

PacEnvironment fixed_environment(qint64 now_ms = 0) {
  PacEnvironment env;
  env.resolve = [](const QString &host) -> std::optional<QString> {
    if (host == "localhost" || host == "127.0.0.1")
      return QString("127.0.0.1");
    if (host == "intra.example")
      return QString("10.1.2.3");
    return std::nullopt;
  };
  env.my_ip = [] { return QString("10.9.8.7"); };
  env.now_ms = [now_ms] { return now_ms; };
  return env;
}

QString eval(const QString &expression, qint64 now_ms = 0) {
  PacScript pac("function FindProxyForURL(url, host) { return String(" + expression + "); }",
                fixed_environment(now_ms));
  return pac.find_proxy_for_url("http://a.example/");
}

} // namespace

TEST(Proxy, KindsAndTheirSettings) {
  const QString target = "http://127.0.0.1:8080/orvane/";
  EXPECT_EQ(get_proxy("None")->settings(target), (QMap<QString, QString>{{"http", ""}, {"https", ""}}));
  EXPECT_TRUE(get_proxy("System")->settings(target).isEmpty());
  const auto manual = get_proxy("Manual", "127.0.0.1:3128");
  EXPECT_EQ(manual->url(), "http://127.0.0.1:3128");
  EXPECT_EQ(manual->settings(target),
            (QMap<QString, QString>{{"http", "http://127.0.0.1:3128"}, {"https", "http://127.0.0.1:3128"}}));
  EXPECT_EQ(get_proxy("Manual", "socks5://127.0.0.1:1080")->url(), "socks5://127.0.0.1:1080");
  try {
    get_proxy("Magic");
    FAIL() << "an unknown category must be refused";
  } catch (const ValueError &error) {
    EXPECT_EQ(error.message(), "No proxy associated to category Magic");
  }
  EXPECT_THROW(get_proxy("Automatic", "", "file:///nonexistent/proxy.pac"), PacFileNotFound);
  // Without a PAC address and none from the system, settings fail instead of going direct.
  EXPECT_THROW(get_proxy("Automatic")->settings(target), PacError);
}

TEST(Proxy, CredentialsNeverReachTheTextualFormOrTheLog) {
  const auto manual = get_proxy("Manual", "http://bob:s3cr%40t@127.0.0.1:3128");
  EXPECT_FALSE(manual->to_string().contains("s3cr"));
  EXPECT_TRUE(manual->to_string().startsWith("ManualProxy<category='Manual', url='http://bob:"));
  // The line get_proxy logs with the raw URL is masked by the logging set-up.
  const QString line = "Get proxy with url = http://bob:s3cr%40t@127.0.0.1:3128 and pac_url = ";
  EXPECT_FALSE(mask_secrets(line).contains("s3cr"));
  EXPECT_FALSE(mask_secrets("Get proxy with url = http://bob:p@ss@127.0.0.1:3128").contains("ss@"));
}

namespace {
QStringList g_proxy_lines;
void keep_proxy_line(QtMsgType, const QMessageLogContext &context, const QString &message) {
  if (QByteArray(context.category) == "ovtessal.client.proxy")
    g_proxy_lines << message;
}
} // namespace

TEST(Proxy, ManualUrlWithoutSchemeKeepsItsCredentialsOutOfTheLog) {
  QLoggingCategory::setFilterRules("ovtessal.client.proxy.debug=true");
  g_proxy_lines.clear();
  const QtMessageHandler previous = qInstallMessageHandler(keep_proxy_line);
  const auto manual = get_proxy("Manual", "bob:s3cret@127.0.0.1:3128");
  qInstallMessageHandler(previous);
  QLoggingCategory::setFilterRules(QString());
  EXPECT_EQ(manual->url(), "http://bob:s3cret@127.0.0.1:3128");
  ASSERT_FALSE(g_proxy_lines.isEmpty());
  for (const QString &line : g_proxy_lines)
    EXPECT_FALSE(mask_secrets(line).contains("s3cret")) << line.toStdString();
}

TEST_F(ProxyStore, SavedManualUrlIsEncipheredAndTiedToTheDeviceId) {
  save_proxy(ManualProxy("http://bob:pw@127.0.0.1:3128"), *dao, home);
  EXPECT_EQ(dao->get_config("proxy_config").toString(), "Manual");
  const QString stored = dao->get_config("proxy_url").toString();
  EXPECT_FALSE(stored.contains("127.0.0.1"));
  EXPECT_EQ(load_proxy(*dao, home)->url(), "http://bob:pw@127.0.0.1:3128");
  // With a token as key, only that token reads it back.
  save_proxy(ManualProxy("http://127.0.0.1:3128"), *dao, home, "token-1");
  EXPECT_EQ(load_proxy(*dao, home, "token-1")->url(), "http://127.0.0.1:3128");
  save_proxy(ManualProxy("http://127.0.0.1:3128"), *dao, home);
  dao->update_config("device_id", "ffffffffffffffffffffffffffffffff");
  const auto after_change = load_proxy(*dao, home);
  EXPECT_EQ(after_change->category(), "Manual");
  EXPECT_EQ(after_change->url(), "");

  save_proxy(NoProxy(), *dao, home);
  EXPECT_EQ(load_proxy(*dao, home)->category(), "None");
  dao->delete_config("proxy_config");
  EXPECT_EQ(load_proxy(*dao, home)->category(), "System");
}

TEST_F(ProxyStore, UrlOfAnEarlierVersionIsReadAndStoredAgain) {
  const QString key = proxy_cipher_key(*dao);
  dao->update_config("proxy_config", "Manual");
  dao->update_config("proxy_url", utils::encrypt_with_key("http://127.0.0.1:3128", key.toUtf8()));
  EXPECT_EQ(load_proxy(*dao, home)->url(), "http://127.0.0.1:3128");
  EXPECT_FALSE(utils::needs_reencryption(dao->get_config("proxy_url").toString()));
  EXPECT_EQ(load_proxy(*dao, home)->url(), "http://127.0.0.1:3128");
}

TEST_F(ProxyStore, LegacyManualFields) {
  const QString key = proxy_cipher_key(*dao);
  struct Case {
    QMap<QString, QString> fields;
    QString password; // enciphered into "proxy_password"
    QString expected;
  };
  const std::vector<Case> cases{
      {{{"proxy_server", "127.0.0.1"}, {"proxy_port", "3128"}}, "", "http://127.0.0.1:3128"},
      {{{"proxy_type", "https"}, {"proxy_server", "127.0.0.1"}, {"proxy_username", "bob"}},
       "pw",
       "https://bob:pw@127.0.0.1"},
      // Characters that would change the URL are percent-encoded.
      {{{"proxy_server", "127.0.0.1"}, {"proxy_port", "3128"}, {"proxy_username", "dom\\bob@x"}},
       "p:w@/#",
       "http://dom%5Cbob%40x:p%3Aw%40%2F%23@127.0.0.1:3128"},
      // A user name without a password adds no credentials.
      {{{"proxy_server", "127.0.0.1"}, {"proxy_username", "bob"}}, "", "http://127.0.0.1"},
  };
  for (const auto &c : cases) {
    for (const char *k :
         {"proxy_url", "proxy_type", "proxy_server", "proxy_port", "proxy_username", "proxy_password"})
      dao->delete_config(k);
    dao->update_config("proxy_config", "Manual");
    for (auto it = c.fields.begin(); it != c.fields.end(); ++it)
      dao->update_config(it.key(), it.value());
    if (!c.password.isEmpty())
      dao->update_config("proxy_password", utils::encrypt(c.password, key, home));
    const auto proxy = load_proxy(*dao, home);
    EXPECT_EQ(proxy->url(), c.expected);
    if (c.password.size() > 2) {
      const QUrl url(proxy->url());
      EXPECT_EQ(url.userName(), "dom\\bob@x");
      EXPECT_EQ(url.password(), c.password);
      EXPECT_EQ(url.host(), "127.0.0.1");
    }
  }
}

TEST(Pac, AnswerGrammar) {
  struct Case {
    QString answer;
    QString proxy; // "!" for an error
  };
  const std::vector<Case> cases{
      {"DIRECT", ""},
      {"PROXY 127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"  proxy  proxy.example:80 ; DIRECT", "http://proxy.example:80"},
      {"HTTPS 127.0.0.1:443", "https://127.0.0.1:443"},
      {"SOCKS 127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"SOCKS5 127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"SOCKS4 127.0.0.1:1080", "socks4://127.0.0.1:1080"},
      {"PROXY [::1]:3128", "http://[::1]:3128"},
      {"BOGUS x:1; PROXY 127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"PROXY 127.0.0.1", "!"},
      {"PROXY a:1/evil", "!"},
      {"", "!"},
      {"nonsense", "!"},
  };
  for (const auto &c : cases) {
    if (c.proxy == "!")
      EXPECT_THROW(pac_answer_to_proxy(c.answer), PacError) << c.answer.toStdString();
    else
      EXPECT_EQ(pac_answer_to_proxy(c.answer), c.proxy) << c.answer.toStdString();
  }
}

TEST(Pac, SandboxOffersOnlyTheHelpers) {
  for (const char *name : {"print", "console", "Qt", "XMLHttpRequest", "require", "process", "gc", "qsTr"}) {
    EXPECT_EQ(eval(QString("typeof %1").arg(name)), "undefined") << name;
  }
  for (const char *name :
       {"isPlainHostName", "dnsDomainIs", "localHostOrDomainIs", "isResolvable", "isInNet", "dnsResolve",
        "myIpAddress", "dnsDomainLevels", "shExpMatch", "weekdayRange", "dateRange", "timeRange"}) {
    EXPECT_EQ(eval(QString("typeof %1").arg(name)), "function") << name;
  }
  // The native object behind the helpers is out of the script's reach.
  EXPECT_EQ(
      eval("Object.keys(this).filter(function (k) { return typeof this[k] === 'object'; }, this).join()"),
      "");
}

TEST(Pac, LimitsAndFailures) {
  EXPECT_THROW(PacScript(QString(int(MAX_PAC_SCRIPT_SIZE) + 1, 'x')), PacError);
  const auto run = [](const QString &script, int limit_ms = 300) {
    return PacScript(script, fixed_environment(), limit_ms).find_proxy_for_url("http://a.example/");
  };
  EXPECT_THROW(run("for (;;) {}"), PacError);
  EXPECT_THROW(run("function FindProxyForURL(u, h) { while (true) {} }"), PacError);
  EXPECT_THROW(run("function FindProxyForURL(u, h) { throw new Error('no'); }"), PacError);
  EXPECT_THROW(run("function FindProxyForURL(u, h) { return 42; }"), PacError);
  EXPECT_THROW(run("var x = 1;"), PacError);
  EXPECT_THROW(run("function FindProxyForURL(u, h) {"), PacError);
  // After an interrupted run, the next one works.
  EXPECT_EQ(run("function FindProxyForURL(u, h) { return 'DIRECT'; }"), "DIRECT");
  // Credentials in the target URL are not shown to the script.
  PacScript echo("function FindProxyForURL(u, h) { return u + ' ' + h; }", fixed_environment());
  EXPECT_EQ(echo.find_proxy_for_url("http://bob:pw@intra.example:8080/a?b#c"),
            "http://intra.example:8080/a?b intra.example");
}

TEST(Pac, DateRange) {
  // dateRange has no reference in the oracle; the cases follow the helper's definition.
  const qint64 now = QDateTime(QDate(2026, 3, 15), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch();
  struct Case {
    QString args;
    bool expected;
  };
  const std::vector<Case> cases{
      {"15, 'GMT'", true},
      {"16, 'GMT'", false},
      {"'MAR', 'GMT'", true},
      {"'APR', 'GMT'", false},
      {"2026, 'GMT'", true},
      {"2025, 'GMT'", false},
      {"1, 15, 'GMT'", true},
      {"16, 31, 'GMT'", false},
      {"'JAN', 'MAR', 'GMT'", true},
      {"'APR', 'DEC', 'GMT'", false},
      {"'OCT', 'MAR', 'GMT'", true}, // wraps around the year
      {"20, 10, 'GMT'", false},
      {"28, 15, 'GMT'", true}, // wraps around the month
      {"2025, 2027, 'GMT'", true},
      {"1, 'MAR', 15, 'MAR', 'GMT'", true},
      {"16, 'MAR', 1, 'APR', 'GMT'", false},
      {"'FEB', 2026, 'MAR', 2026, 'GMT'", true},
      {"'NOV', 2025, 'FEB', 2026, 'GMT'", false},
      {"1, 'JAN', 2026, 31, 'DEC', 2026, 'GMT'", true},
      {"16, 'MAR', 2026, 1, 'JAN', 2027, 'GMT'", false},
      {"'OCT', 2025, 'MAR', 2026, 'GMT'", true},
      {"'mar', 'GMT'", false},
      {"1, 'MAR', 'GMT'", false}, // halves of different shapes
      {"", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(eval("dateRange(" + c.args + ")", now), c.expected ? "true" : "false") << c.args.toStdString();
}

TEST(Pac, FileScript) {
  QTemporaryDir dir;
  const QString path = dir.filePath("proxy.pac");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("function FindProxyForURL(url, host) { return isPlainHostName(host) ? 'DIRECT' : 'PROXY "
             "127.0.0.1:3128'; }");
  file.close();
  AutomaticProxy::Loader loader;
  loader.environment = fixed_environment();
  const auto proxy = get_proxy("Automatic", "", "file://" + path, loader);
  EXPECT_EQ(proxy->pac_url(), "file://" + path);
  EXPECT_EQ(proxy->settings("http://intra.example/"),
            (QMap<QString, QString>{{"http", "http://127.0.0.1:3128"}, {"https", "http://127.0.0.1:3128"}}));
  EXPECT_EQ(proxy->settings("http://intranet/"), (QMap<QString, QString>{{"http", ""}, {"https", ""}}));
}
