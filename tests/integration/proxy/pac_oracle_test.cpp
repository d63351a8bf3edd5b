// PAC evaluation checked against the reference evaluator (pac-resolver from npm) on a table of
// scripts, URLs and times. Host names resolve from the same fixed table on both sides.
#include "ovtessal/client/pac.h"
#include "tests/support/loopback.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

using namespace ovtessal;

namespace {

const QMap<QString, QString> HOSTS{{"localhost", "127.0.0.1"},
                                   {"intra.example", "10.1.2.3"},
                                   {"www.intra.example", "10.1.9.9"},
                                   {"far.example", "192.0.2.7"}};
const QString MY_IP = "10.9.8.7";

PacEnvironment table_environment(qint64 now) {
  PacEnvironment env;
  env.resolve = [](const QString &host) -> std::optional<QString> {
    if (QRegularExpression("^\\d{1,3}(\\.\\d{1,3}){3}$").match(host).hasMatch())
      return host;
    if (HOSTS.contains(host))
      return HOSTS.value(host);
    return std::nullopt;
  };
  env.my_ip = [] { return MY_IP; };
  env.now_ms = [now] { return now; };
  return env;
}

struct Case {
  QString script;
  QString url;
  qint64 now;
};

} // namespace

TEST(PacOracle, SameAnswersAsTheReference) {
  // The reference rewrites helper calls into awaited ones; a call nested in another call is
  // beyond its rewriting, hence the variable.
  const QString ret = "function FindProxyForURL(url, host) { var r = %1; return String(r); }";
  const QStringList expressions{
      "isPlainHostName(host)",
      "dnsDomainIs(host, '.intra.example')",
      "dnsDomainIs(host, 'example')",
      "localHostOrDomainIs(host, 'www.intra.example')",
      "isResolvable(host)",
      "dnsResolve(host)",
      "isInNet(host, '10.1.0.0', '255.255.0.0')",
      "isInNet(host, '127.0.0.0', '255.0.0.0')",
      "isInNet(myIpAddress(), '10.9.0.0', '255.255.255.0')",
      "myIpAddress()",
      "dnsDomainLevels(host)",
      "shExpMatch(url, '*/docs/*')",
      "shExpMatch(host, '*.intra.*')",
      "shExpMatch(host, 'www.?ntra.example')",
      "weekdayRange('MON', 'FRI')",
      "weekdayRange('SAT', 'MON', 'GMT')",
      "weekdayRange('WED')",
      "weekdayRange('FRI', 'GMT')",
      "timeRange(12)",
      "timeRange(9, 17, 'GMT')",
      "timeRange(8, 30, 12, 0)",
      "timeRange(11, 59, 0, 12, 0, 30, 'GMT')",
      "timeRange(22, 6)",
  };
  QStringList scripts;
  for (const QString &e : expressions)
    scripts << ret.arg(e);
  scripts
      << "function FindProxyForURL(url, host) {\n"
         "  if (isPlainHostName(host) || dnsDomainIs(host, '.intra.example') || host == 'intra.example')\n"
         "    return 'DIRECT';\n"
         "  if (isInNet(dnsResolve(host), '192.0.2.0', '255.255.255.0'))\n"
         "    return 'PROXY 127.0.0.1:3128; DIRECT';\n"
         "  if (url.substring(0, 6) == 'https:') return 'HTTPS 127.0.0.1:8443';\n"
         "  return 'SOCKS 127.0.0.1:1080';\n"
         "}";
  scripts << "var proxies = ['PROXY 127.0.0.1:1', 'PROXY 127.0.0.1:2'];\n"
             "function FindProxyForURL(url, host) { return proxies[dnsDomainLevels(host) % 2]; }";
  const QStringList urls{"http://intranet/",          "http://www.intra.example:8080/docs/a.txt",
                         "https://intra.example/",    "http://far.example/docs/",
                         "https://unknown.example/x", "http://10.1.5.5/",
                         "http://localhost:8080/"};
  // A Wednesday at 12:00:15 UTC, a Saturday at 23:30 UTC, a Monday at 08:45 UTC.
  const QList<qint64> times{QDateTime(QDate(2026, 3, 18), QTime(12, 0, 15), Qt::UTC).toMSecsSinceEpoch(),
                            QDateTime(QDate(2026, 3, 21), QTime(23, 30), Qt::UTC).toMSecsSinceEpoch(),
                            QDateTime(QDate(2026, 3, 23), QTime(8, 45), Qt::UTC).toMSecsSinceEpoch()};
  std::vector<Case> cases;
  QJsonArray oracle_cases;
  for (const QString &script : scripts)
    for (const QString &url : urls)
      for (const qint64 now : times) {
        cases.push_back({script, url, now});
        oracle_cases.append(QJsonObject{{"script", script}, {"url", url}, {"now", double(now)}});
      }
  QJsonObject hosts;
  for (auto it = HOSTS.begin(); it != HOSTS.end(); ++it)
    hosts[it.key()] = it.value();
  const QByteArray request =
      QJsonDocument(QJsonObject{{"hosts", hosts}, {"myIp", MY_IP}, {"cases", oracle_cases}}).toJson();

  QProcess node;
  node.start(test_support::node_program(), {QString(OVTESSAL_SOURCE_DIR) + "/tests/peers/pac_oracle.mjs"});
  ASSERT_TRUE(node.waitForStarted(10000)) << "node is missing";
  node.write(request);
  node.closeWriteChannel();
  ASSERT_TRUE(node.waitForFinished(120000));
  ASSERT_EQ(node.exitCode(), 0) << node.readAllStandardError().toStdString();
  const QJsonArray answers = QJsonDocument::fromJson(node.readAllStandardOutput()).array();
  ASSERT_EQ(answers.size(), int(cases.size()));

  int compared = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const QJsonObject reference = answers.at(int(i)).toObject();
    ASSERT_TRUE(reference.contains("answer")) << reference.value("error").toString().toStdString();
    const PacScript pac(cases[i].script, table_environment(cases[i].now));
    EXPECT_EQ(pac.find_proxy_for_url(cases[i].url), reference.value("answer").toString())
        << cases[i].script.toStdString() << " for " << cases[i].url.toStdString() << " at " << cases[i].now;
    ++compared;
  }
  EXPECT_EQ(compared, int(cases.size()));
}
