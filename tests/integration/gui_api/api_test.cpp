// The UI API over a real Manager and the development server: the account flows (binding by
// password, the browser logins, OAuth2) with the keys they report, without waiting on the main
// thread; the proxy settings; the disk bar; the answers to bad input.
#include "ovtessal/auth/authentication.h"
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/client/remote_client.h"
#include "ovtessal/direct_edit/autolocker.h"
#include "ovtessal/direct_edit/direct_edit.h"
#include "ovtessal/gui/api.h"
#include "ovtessal/notification_service.h"
#include "tests/support/engine_features_fixture.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTimer>
#include <QUrlQuery>
#include <curl/curl.h>
#include <gtest/gtest.h>

using namespace ovtessal;
using namespace ovtessal::test_support;

namespace {

// The application's side, recorded.
class RecordingHost : public ApiHost {
public:
  void show_settings(const QString &section) override { calls << "show_settings:" + section; }
  void hide_systray() override { calls << "hide_systray"; }
  void show_conflicts_resolution(const QString &uid) override { calls << "show_conflicts:" + uid; }
  void show_direct_transfer_window(const QString &uid) override { calls << "show_direct_transfer:" + uid; }
  void set_close_settings_too() override { calls << "close_settings_too"; }
  void change_systray_icon() override { calls << "change_systray_icon"; }
  void open_in_browser(const QString &url) override { opened << url; }
  void open_help() override { calls << "open_help"; }
  void exit_app() override { calls << "exit_app"; }
  QString translate(const QString &key, const QStringList &values) const override {
    return values.isEmpty() ? key : key + "(" + values.join(",") + ")";
  }
  bool question(const QString &header, const QString &, const QString &, const QString &) override {
    questions << header;
    return answer;
  }

  QStringList calls;
  QStringList opened;
  QStringList questions;
  bool answer = false;
};

// The messages the API sends to the settings window while it lives.
struct Messages {
  explicit Messages(QMLTessalApi *api) {
    connection =
        QObject::connect(api, &QMLTessalApi::setMessage, [this](const QString &key, const QString &type) {
          list.append({key, type});
        });
  }
  ~Messages() { QObject::disconnect(connection); }
  QList<QPair<QString, QString>> list;
  QMetaObject::Connection connection;
};

// The messages of the API's own log while it lives.
class ApiLog {
public:
  ApiLog() {
    instance_ = this;
    previous_ = qInstallMessageHandler(&ApiLog::handle);
  }
  ~ApiLog() {
    qInstallMessageHandler(previous_);
    instance_ = nullptr;
  }
  // Whether any line holds one of the texts.
  bool mentions(const QStringList &texts) const {
    for (const QString &line : lines)
      for (const QString &text : texts)
        if (!text.isEmpty() && line.contains(text))
          return true;
    return false;
  }
  QStringList lines;

private:
  static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (instance_ && context.category && QByteArray(context.category).startsWith("ovtessal.gui"))
      instance_->lines << message;
    if (instance_ && instance_->previous_)
      instance_->previous_(type, context, message);
  }
  static inline ApiLog *instance_ = nullptr;
  QtMessageHandler previous_ = nullptr;
};

// Follows the development server's login pages as a browser would, posting the login form, until
// a redirection leaves for `prefix`.
QString browser_login(const QString &start, const QString &user, const QString &password,
                      const QString &prefix) {
  CURL *curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  QString url = start;
  QString result;
  for (int step = 0; step < 12 && result.isEmpty(); ++step) {
    QByteArray body;
    QByteArray form;
    const QByteArray target = url.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, target.constData());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char *d, size_t s, size_t n, void *b) {
          static_cast<QByteArray *>(b)->append(d, int(s * n));
          return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl) != CURLE_OK)
      break;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200 && body.contains("name=\"password\"")) {
      const QRegularExpressionMatch action = QRegularExpression("action=\"([^\"]*)\"").match(body);
      QUrlQuery fields;
      const QRegularExpression hidden("<input type=\"hidden\" name=\"([^\"]*)\" value=\"([^\"]*)\"");
      for (auto it = hidden.globalMatch(body); it.hasNext();) {
        const auto m = it.next();
        fields.addQueryItem(m.captured(1), m.captured(2).replace("&amp;", "&"));
      }
      fields.addQueryItem("username", user);
      fields.addQueryItem("password", password);
      form = fields.toString(QUrl::FullyEncoded).toUtf8();
      const QString post = QUrl(url).resolved(QUrl(action.captured(1).replace("&amp;", "&"))).toString();
      const QByteArray post_url = post.toUtf8();
      body.clear();
      curl_easy_setopt(curl, CURLOPT_URL, post_url.constData());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.constData());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(form.size()));
      if (curl_easy_perform(curl) != CURLE_OK)
        break;
      url = post;
    }
    char *location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (!location)
      break;
    const QString next = QUrl(url).resolved(QUrl(QString::fromUtf8(location))).toString();
    if (next.startsWith(prefix))
      result = QString::fromUtf8(location);
    url = next;
  }
  curl_easy_cleanup(curl);
  return result;
}

class ApiTest : public EngineFeaturesTest {
protected:
  void SetUp() override {
    EngineFeaturesTest::SetUp();
    api = std::make_unique<QMLTessalApi>(*manager, host);
  }
  void TearDown() override {
    api->wait_for_jobs();
    api.reset();
    EngineFeaturesTest::TearDown();
  }

  // The messages of one flow, once it reported its outcome.
  QList<QPair<QString, QString>> messages_of(const std::function<void()> &flow,
                                             const QString &final_key = {}) {
    QList<QPair<QString, QString>> messages;
    auto connection =
        QObject::connect(api.get(), &QMLTessalApi::setMessage, [&](const QString &key, const QString &type) {
          messages.append({key, type});
        });
    flow();
    EXPECT_TRUE(run_until([&] {
      return !api->busy() && !messages.isEmpty() &&
             (final_key.isEmpty() || messages.last().first == final_key);
    }));
    QObject::disconnect(connection);
    return messages;
  }

  QString closed_port_url() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QString("http://127.0.0.1:%1/orvane/").arg(port);
  }

  RecordingHost host;
  std::unique_ptr<QMLTessalApi> api;
};

TEST_F(ApiTest, BindKeys) {
  QDir().mkpath(folder("Bound"));
  ASSERT_EQ(messages_of(
                [&] { api->bind_server(folder("Bound"), server->baseUrl(), "alice", "alice-password", ""); }),
            (QList<QPair<QString, QString>>{{"CONNECTION_SUCCESS", "success"}}));
  const QList<EnginePtr> engines = manager->engines();
  ASSERT_EQ(engines.size(), 1);
  // Without the document-filter dialog the engine starts as the dialog's OK would.
  EXPECT_TRUE(engines[0]->is_started());
  EXPECT_TRUE(host.calls.contains("close_settings_too"));
  EXPECT_TRUE(host.calls.contains("show_settings:Accounts"));

  struct Case {
    const char *name;
    QString folder;
    QString url;
    QString user;
    QString password;
    QJsonObject fault;
    QString key;
  };
  const QList<Case> cases{
      {"empty URL", folder("A"), "", "bob", "bob-password", {}, "CONNECTION_ERROR"},
      {"wrong password", folder("A"), server->baseUrl(), "bob", "nope", {}, "UNAUTHORIZED"},
      {"inside a bound folder",
       folder("Bound/inner"),
       server->baseUrl(),
       "bob",
       "bob-password",
       {},
       "FOLDER_USED"},
      {"around a bound folder", user_home, server->baseUrl(), "bob", "bob-password", {}, "FOLDER_USED"},
      {"no parent",
       folder("missing/parent/A"),
       server->baseUrl(),
       "bob",
       "bob-password",
       {},
       "FOLDER_DOES_NOT_EXISTS"},
      {"refused connection", folder("A"), closed_port_url(), "bob", "bob-password", {}, "CONNECTION_REFUSED"},
      {"server error", folder("A"), server->baseUrl(), "bob", "bob-password",
       QJsonObject{{"path", "authentication/token"}, {"status", 500}}, "CONNECTION_ERROR"},
      {"same account again",
       folder("A"),
       server->baseUrl(),
       "alice",
       "alice-password",
       {},
       "ACCOUNT_ALREADY_BOUND"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server->clearFaults();
    if (!c.fault.isEmpty())
      server->addFault(c.fault);
    const auto messages = messages_of([&] { api->bind_server(c.folder, c.url, c.user, c.password, ""); });
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].first, c.key);
    EXPECT_EQ(messages[0].second, "error");
    EXPECT_EQ(manager->engines().size(), 1);
  }
  server->clearFaults();
}

TEST_F(ApiTest, BindWaitsOffTheMainThread) {
  const qint64 hold = server->addFault({{"path", "authentication/token"}, {"hold", true}});
  QList<QPair<QString, QString>> messages;
  QObject::connect(api.get(), &QMLTessalApi::setMessage, [&](const QString &key, const QString &type) {
    messages.append({key, type});
  });
  api->bind_server(folder("Held"), server->baseUrl(), "alice", "alice-password", "");
  ASSERT_TRUE(server->waitHeld(hold));
  // The server holds the credential check: the API is busy and the event loop still turns.
  EXPECT_TRUE(api->busy());
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(5);
  EXPECT_TRUE(run_until([&] { return ticks >= 5; }, 10000));
  EXPECT_TRUE(messages.isEmpty());
  server->releaseHold(hold);
  ASSERT_TRUE(run_until([&] { return !messages.isEmpty(); }));
  EXPECT_EQ(messages[0].first, "CONNECTION_SUCCESS");
  EXPECT_FALSE(api->busy());
  server->clearFaults();

  // The engine made on the worker synchronizes from the main thread: a server folder comes down.
  const QJsonObject ws = workspace("Shared work", {{"note.txt", "hello"}});
  auto *engine = dynamic_cast<Engine *>(manager->engines().value(0).get());
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->thread(), QThread::currentThread());
  const QString root = local_root_of(*engine, ws.value("uid").toString());
  ASSERT_FALSE(root.isEmpty());
  EXPECT_TRUE(run_until([&] { return read_file(QDir(root).filePath("note.txt")) == "hello"; }));
}

TEST_F(ApiTest, FolderOfAnotherAccountAsksBeforeBinding) {
  // A folder that still carries the marks of an account bound elsewhere (another home).
  const QString shared = folder("Shared");
  QDir().mkpath(shared);
  get_local_client(shared)->set_root_id("http://elsewhere/orvane/|carol|device|0123456789abcdef");

  host.answer = false;
  auto messages =
      messages_of([&] { api->bind_server(shared, server->baseUrl(), "alice", "alice-password", ""); });
  EXPECT_EQ(host.questions, QStringList{"ROOT_USED_WITH_OTHER_BINDING_HEADER"});
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages[0].first, "FOLDER_USED");
  EXPECT_TRUE(manager->engines().isEmpty());

  host.answer = true;
  messages = messages_of([&] { api->bind_server(shared, server->baseUrl(), "alice", "alice-password", ""); });
  ASSERT_FALSE(messages.isEmpty());
  EXPECT_EQ(messages.last().first, "CONNECTION_SUCCESS");
  EXPECT_EQ(manager->engines().size(), 1);
}

TEST_F(ApiTest, BrowserLoginCreatesTheAccount) {
  QDir().mkpath(folder("Web"));
  // A folder already taken opens no browser.
  QDir().mkpath(folder("First"));
  ASSERT_EQ(
      messages_of([&] { api->bind_server(folder("First"), server->baseUrl(), "bob", "bob-password", ""); })
          .last()
          .first,
      "CONNECTION_SUCCESS");
  EXPECT_EQ(messages_of([&] { api->web_authentication(server->baseUrl(), folder("First/inner"), true); })
                .last()
                .first,
            "FOLDER_USED");
  EXPECT_TRUE(host.opened.isEmpty());

  ApiLog log;
  api->web_authentication(server->baseUrl(), folder("Web"), true);
  ASSERT_TRUE(run_until([&] { return !api->busy() && !host.opened.isEmpty(); }));
  EXPECT_EQ(api->callback_params().value("local_folder").toString(), folder("Web"));
  EXPECT_EQ(api->callback_params().value("engine_type").toString(), "OVTESSAL");
  const QString back = browser_login(host.opened.last(), "alice", "alice-password", "ovtessal://");
  ASSERT_TRUE(back.startsWith("ovtessal://token/")) << back.toStdString();
  const QStringList parts = back.mid(QString("ovtessal://token/").size()).split('/');
  ASSERT_EQ(parts.size(), 3);
  const auto messages = messages_of([&] { api->handle_token(parts[0], parts[2]); });
  EXPECT_EQ(messages.last().first, "CONNECTION_SUCCESS");
  ASSERT_EQ(manager->engines().size(), 2);
  EXPECT_EQ(manager->engines()[1]->remote_user(), "alice");
  EXPECT_FALSE(log.lines.isEmpty());
  EXPECT_FALSE(log.mentions({parts[0]})) << log.lines.join('\n').toStdString();

  // A token while no login is pending does nothing but log.
  api->set_callback_params({});
  Messages spy(api.get());
  api->handle_token(parts[0], "alice");
  EXPECT_EQ(spy.list.size(), 0);
  EXPECT_EQ(manager->engines().size(), 2);
}

TEST_F(ApiTest, OAuth2FailuresKeepTheStoredValues) {
  QDir().mkpath(folder("OAuth"));
  EXPECT_EQ(messages_of([&] {
              api->continue_oauth2_flow({{"code", "c"}, {"state", "s"}});
            })
                .last()
                .first,
            "OAUTH2_MISSING_URL");

  ApiLog log;
  api->web_authentication(server->baseUrl(), folder("OAuth"), false);
  ASSERT_TRUE(run_until([&] { return !api->busy() && !host.opened.isEmpty(); }));
  const PendingAuthorization pending = load_pending_authorization(manager->dao(), home);
  ASSERT_EQ(pending.url, server->baseUrl());
  const QString back = browser_login(host.opened.last(), "alice", "alice-password", "ovtessal://authorize");
  ASSERT_FALSE(back.isEmpty());
  const QUrlQuery query(QUrl(back).query());
  const QString code = query.queryItemValue("code");
  ASSERT_EQ(query.queryItemValue("state"), pending.state);

  struct Case {
    QVariantMap query;
    QString key;
  };
  const QList<Case> refused{{{{"code", code}}, "CONNECTION_REFUSED"},
                            {{{"state", pending.state}}, "CONNECTION_REFUSED"},
                            {{{"code", code}, {"state", "forged"}}, "OAUTH2_STATE_MISMATCH"}};
  for (const Case &c : refused) {
    SCOPED_TRACE(c.key.toStdString());
    EXPECT_EQ(messages_of([&] { api->continue_oauth2_flow(c.query); }).last().first, c.key);
    const PendingAuthorization kept = load_pending_authorization(manager->dao(), home);
    EXPECT_EQ(kept.url, pending.url);
    EXPECT_EQ(kept.state, pending.state);
    EXPECT_EQ(kept.code_verifier, pending.code_verifier);
  }
  EXPECT_TRUE(manager->engines().isEmpty());

  // The right answer, after the refused ones, binds the account; the stored values go.
  const auto messages = messages_of(
      [&] {
        api->continue_oauth2_flow({{"code", code}, {"state", pending.state}});
      },
      "CONNECTION_SUCCESS");
  EXPECT_EQ(messages.last().first, "CONNECTION_SUCCESS");
  ASSERT_EQ(manager->engines().size(), 1);
  EXPECT_EQ(manager->engines()[0]->remote_user(), "alice");
  EXPECT_TRUE(load_pending_authorization(manager->dao(), home).url.isEmpty());
  // Neither the answer's code and state nor the verifier reach the log.
  EXPECT_FALSE(log.lines.isEmpty());
  EXPECT_FALSE(log.mentions({code, pending.state, pending.code_verifier}))
      << log.lines.join('\n').toStdString();
}

TEST_F(ApiTest, OAuth2ExchangeFailureClearsThePendingLogin) {
  QDir().mkpath(folder("OAuth"));
  api->web_authentication(server->baseUrl(), folder("OAuth"), false);
  ASSERT_TRUE(run_until([&] { return !api->busy() && !host.opened.isEmpty(); }));
  const PendingAuthorization pending = load_pending_authorization(manager->dao(), home);
  ASSERT_FALSE(pending.state.isEmpty());
  // A well-formed answer whose code the server does not know.
  EXPECT_EQ(messages_of([&] {
              api->continue_oauth2_flow({{"code", "unknown"}, {"state", pending.state}});
            })
                .last()
                .first,
            "CONNECTION_UNKNOWN");
  EXPECT_TRUE(load_pending_authorization(manager->dao(), home).url.isEmpty());
  EXPECT_TRUE(manager->engines().isEmpty());
}

TEST_F(ApiTest, LoginPagesOpenOnlyWebAddresses) {
  struct Case {
    QString url;
    bool opened;
  };
  const QList<Case> cases{{"http://127.0.0.1/login", true},
                          {"HTTPS://example.invalid/login", true},
                          {"file:///etc/passwd", false},
                          {"javascript:alert(1)", false},
                          {"ovtessal://token/abc/user/alice", false},
                          {"/tmp/login.html", false},
                          {"", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    host.opened.clear();
    api->set_callback_params({});
    Messages spy(api.get());
    EXPECT_EQ(api->open_authentication_dialog(c.url, {{"engine", "x"}}), c.opened);
    EXPECT_EQ(host.opened.size(), c.opened ? 1 : 0);
    EXPECT_EQ(api->callback_params().isEmpty(), !c.opened);
    if (!c.opened) {
      ASSERT_EQ(spy.list.size(), 1);
      EXPECT_EQ(spy.list[0].first, "CONNECTION_ERROR");
    }
  }
}

TEST_F(ApiTest, ProxyPasswordIsMaskedAndKept) {
  // Each setting is applied once the check through it ended.
  const auto apply = [&](const QString &category, const QString &url, const QString &pac_url) {
    const auto messages = messages_of([&] { EXPECT_TRUE(api->set_proxy_settings(category, url, pac_url)); });
    return messages.isEmpty() ? QString() : messages.last().first;
  };
  ASSERT_EQ(apply("Manual", "http://user:s3cret@127.0.0.1:3128", ""), "PROXY_APPLIED");
  const QString shown = api->get_proxy_settings();
  EXPECT_FALSE(shown.contains("s3cret")) << shown.toStdString();
  const QJsonObject object = QJsonDocument::fromJson(shown.toUtf8()).object();
  EXPECT_EQ(object["config"].toString(), "Manual");
  EXPECT_TRUE(object["pac_url"].isNull());
  EXPECT_EQ(QUrl(object["url"].toString()).password(), PROXY_PASSWORD_MASK);

  // The masked URL coming back keeps the stored password; another port with it too.
  ASSERT_EQ(apply("Manual", object["url"].toString().replace("3128", "3129"), ""), "PROXY_APPLIED");
  EXPECT_EQ(QUrl(manager->settings().proxy()->url()).password(), "s3cret");
  EXPECT_EQ(QUrl(manager->settings().proxy()->url()).port(), 3129);

  // A new password replaces it.
  ASSERT_EQ(apply("Manual", "http://user:other@127.0.0.1:3128", ""), "PROXY_APPLIED");
  EXPECT_EQ(QUrl(manager->settings().proxy()->url()).password(), "other");

  Messages spy(api.get());
  EXPECT_FALSE(api->set_proxy_settings("Automatic", "", "file:///nowhere/proxy.pac"));
  EXPECT_FALSE(api->set_proxy_settings("Unknown", "", ""));
  ASSERT_EQ(spy.list.size(), 2);
  EXPECT_EQ(spy.list[0].first, "PROXY_NO_PAC_FILE");
  EXPECT_EQ(spy.list[1].first, "PROXY_INVALID");
  // Nothing changed by the refusals.
  EXPECT_EQ(manager->settings().proxy()->category(), "Manual");

  ASSERT_EQ(apply("None", "", ""), "PROXY_APPLIED");
  EXPECT_EQ(QJsonDocument::fromJson(api->get_proxy_settings().toUtf8()).object()["url"].isNull(), true);

  // With an account, its server must answer through the proxy: a proxy nobody listens on is
  // refused and the account keeps its settings.
  QDir().mkpath(folder("Bound"));
  ASSERT_EQ(messages_of(
                [&] { api->bind_server(folder("Bound"), server->baseUrl(), "alice", "alice-password", ""); })
                .last()
                .first,
            "CONNECTION_SUCCESS");
  QString dead = closed_port_url();
  dead.chop(QString("orvane/").size());
  EXPECT_EQ(apply("Manual", dead, ""), "PROXY_INVALID");
  EXPECT_EQ(manager->settings().proxy()->category(), "None");
}

TEST_F(ApiTest, BadInputGivesEmptyValues) {
  const QString nobody = "0123456789abcdef0123456789abcdef";
  // Each slot with an unknown engine, a bad id or a bad value: its empty answer, no exception.
  EXPECT_TRUE(api->get_last_files(nobody, 10).isEmpty());
  EXPECT_EQ(api->get_last_files_count(nobody), 0);
  EXPECT_TRUE(api->get_conflicts("").isEmpty());
  EXPECT_TRUE(api->get_errors(nobody).isEmpty());
  EXPECT_TRUE(api->get_unsynchronizeds(nobody).isEmpty());
  EXPECT_EQ(api->get_syncing_count(nobody), 0);
  EXPECT_EQ(api->get_active_sessions_count(nobody), 0);
  EXPECT_EQ(api->get_completed_sessions_count(nobody), 0);
  EXPECT_FALSE(api->generate_csv("12", nobody));
  EXPECT_FALSE(api->generate_csv("not a number", nobody));
  EXPECT_FALSE(api->has_invalid_credentials(nobody));
  EXPECT_EQ(api->get_remote_document_url(nobody, "ref"), "");
  EXPECT_EQ(api->get_drive_disk_space(nobody), "0.0 BYTE_ABBREV");
  Messages spy(api.get());
  EXPECT_FALSE(api->set_server_ui(nobody, "web"));
  ASSERT_EQ(spy.list.size(), 1);
  EXPECT_EQ(spy.list[0].first, "CONNECTION_UNKNOWN");
  api->resolve_with_local(nobody, 1);
  api->retry_pair(nobody, -5);
  api->ignore_pair(nobody, 1, "x");
  api->open_document(nobody, 1);
  api->pause_transfer("sideways", nobody, 1, 50, false);
  api->resume_transfer("upload", nobody, 1, false);
  api->pause_session(nobody, 1);
  api->resume_session(nobody, 1);
  api->cancel_session(nobody, 1);
  api->unbind_server(nobody, true);
  api->show_conflicts_resolution(nobody);
  api->open_direct_transfer(nobody);
  EXPECT_FALSE(host.calls.contains("show_conflicts:" + nobody));
  EXPECT_FALSE(host.calls.contains("show_direct_transfer:" + nobody));

  // The same with a bound engine and ids it does not have.
  QDir().mkpath(folder("Bound"));
  ASSERT_EQ(messages_of(
                [&] { api->bind_server(folder("Bound"), server->baseUrl(), "alice", "alice-password", ""); })
                .last()
                .first,
            "CONNECTION_SUCCESS");
  const QString uid = manager->engines()[0]->uid();
  api->resolve_with_remote(uid, 999999);
  api->retry_pair(uid, 999999);
  api->open_document(uid, 999999);
  api->pause_transfer("download", uid, 999999, 10, false);
  api->pause_session(uid, 999999);
  EXPECT_FALSE(api->generate_csv("999999", uid));
  EXPECT_TRUE(api->get_last_files(uid, -1).isEmpty());
  spy.list.clear();
  api->web_update_token(nobody);
  ASSERT_EQ(spy.list.size(), 1);
  EXPECT_EQ(spy.list[0].first, "CONNECTION_UNKNOWN");
  EXPECT_EQ(manager->engines().size(), 1);
}

TEST(DiskBar, WidthsAreBalancedToTenPixels) {
  struct Case {
    double free, others, synced, width;
    QList<double> expected;
  };
  const QList<Case> cases{
      // 9 pixels given to the free part, taken half from each of the others.
      {1, 60, 39, 100, {10, 55.5, 34.5}},
      // Nothing to balance.
      {30, 40, 30, 100, {30, 40, 30}},
      // Two small parts: both raised, the largest pays for both.
      {1, 2, 97, 100, {10, 10, 80}},
      // The middle part cannot pay half: it keeps 10, the largest pays the rest.
      {2, 12, 86, 100, {10, 10, 80}},
      // An empty synchronized part still shows.
      {50, 50, 0, 100, {45, 45, 10}},
      // Nothing measurable: three zeros.
      {0, 0, 0, 100, {0, 0, 0}},
      {10, 10, 10, 0, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.free << "/" << c.others << "/" << c.synced);
    const QList<double> widths = disk_bar_widths(c.free, c.others, c.synced, c.width);
    ASSERT_EQ(widths.size(), 3);
    for (int i = 0; i < 3; ++i)
      EXPECT_DOUBLE_EQ(widths[i], c.expected[i]) << i;
  }
}

TEST_F(ApiTest, DiskBarOfARealFolder) {
  const QVariantList widths = api->get_disk_space_info_to_width("", tmp.path(), 200);
  ASSERT_EQ(widths.size(), 3);
  double sum = 0;
  for (const QVariant &width : widths) {
    EXPECT_GE(width.toDouble(), 10 - 1e-9);
    sum += width.toDouble();
  }
  EXPECT_NEAR(sum, 200, 1e-6);
  EXPECT_TRUE(api->get_free_disk_space(tmp.path()).endsWith("BYTE_ABBREV"));
}

TEST_F(ApiTest, FeatureTriples) {
  const QVariantList features = api->get_features_list();
  QStringList names;
  for (const QVariant &feature : features)
    names << feature.toList().value(1).toString();
  EXPECT_EQ(names, Feature::names());
  const int index = names.indexOf("document_type_selection");
  ASSERT_GE(index, 0);
  EXPECT_EQ(features[index].toList(), (QVariantList{"Document Type Selection", "document_type_selection",
                                                    "FEATURE_DOCUMENT_TYPE_SELECTION"}));
  EXPECT_EQ(features[names.indexOf("s3")].toList().value(0).toString(), "S3");
}

} // namespace

namespace {

TEST_F(ApiTest, ServerConfigurationIsAwaitedOnTheEventLoop) {
  // The Manager is not started: no configuration comes, and the wait ends after its timeout
  // while timers of the main loop keep firing.
  std::optional<bool> result;
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(10);
  api->wait_for_server_config(1, [&](bool arrived) { result = arrived; });
  EXPECT_TRUE(api->busy());
  ASSERT_TRUE(run_until([&] { return result.has_value(); }, 20000));
  EXPECT_FALSE(*result);
  EXPECT_GE(ticks, 20);
  EXPECT_FALSE(api->busy());

  // Started, the configuration arrives (an account gives the worker a server to ask).
  QDir().mkpath(folder("Bound"));
  ASSERT_EQ(messages_of(
                [&] { api->bind_server(folder("Bound"), server->baseUrl(), "alice", "alice-password", ""); })
                .last()
                .first,
            "CONNECTION_SUCCESS");
  manager->start();
  result.reset();
  api->wait_for_server_config(30, [&](bool arrived) { result = arrived; });
  ASSERT_TRUE(run_until([&] { return result.has_value(); }, 40000));
  EXPECT_TRUE(*result);
}

TEST_F(ApiTest, DebugReportIsWrittenWhileBusy) {
  QStringList results;
  QObject::connect(api.get(), &QMLTessalApi::reportGenerated, [&](const QString &r) { results << r; });
  EXPECT_TRUE(api->generate_report().isEmpty());
  EXPECT_TRUE(api->busy());
  ASSERT_TRUE(run_until([&] { return !results.isEmpty(); }, 30000));
  EXPECT_FALSE(api->busy());
  ASSERT_EQ(results.size(), 1);
  EXPECT_FALSE(results[0].startsWith("[ERROR]")) << results[0].toStdString();
  EXPECT_TRUE(results[0].endsWith(".zip")) << results[0].toStdString();
  EXPECT_GT(QFileInfo(results[0]).size(), 0);
}

TEST_F(ApiTest, NotificationsAreListedTriggeredAndDiscarded) {
  NotificationService &service = manager->notification_service();
  int changes = 0;
  QObject::connect(api.get(), &QMLTessalApi::notificationsChanged, [&] { ++changes; });
  const auto uids = [&](const QString &engine_uid) {
    QStringList list;
    for (const QJsonValue &value :
         QJsonDocument::fromJson(api->get_notifications(engine_uid).toUtf8()).array())
      list << value.toObject().value("uid").toString();
    return list;
  };
  Notification::Fields mine{Notification::LEVEL_WARNING,
                            Notification::FLAG_SYSTRAY | Notification::FLAG_DISCARDABLE |
                                Notification::FLAG_UNIQUE,
                            "Mine",
                            "of the account",
                            "",
                            {},
                            "engine-a"};
  Notification::Fields other = mine;
  other.engine_uid = "engine-b";
  Notification::Fields generic = mine;
  generic.engine_uid.clear();
  // Triggered, it runs its action (the tray window hides first) and goes.
  generic.flags |= Notification::FLAG_ACTIONABLE | Notification::FLAG_DISCARD_ON_TRIGGER;
  generic.action = "show_conflicts_resolution";
  generic.action_args = {"engine-a"};
  service.send_notification(Notification::from_base("mine", mine));
  service.send_notification(Notification::from_base("other", other));
  service.send_notification(Notification::from_base("generic", generic));
  ASSERT_TRUE(run_until([&] { return changes >= 3; }));
  EXPECT_EQ(uids("engine-a"), (QStringList{"mine_engine-a", "generic"}));
  const QJsonObject first =
      QJsonDocument::fromJson(api->get_notifications("engine-a").toUtf8()).array()[0].toObject();
  EXPECT_EQ(first.value("title").toString(), "Mine");
  EXPECT_TRUE(first.value("discardable").toBool());
  EXPECT_TRUE(first.value("systray").toBool());

  QVariantList dispatched;
  QObject::connect(&service, &NotificationService::triggerNotification,
                   [&](const QString &action, const QVariantList &args) {
                     dispatched = {action, args};
                   });
  api->trigger_notification("generic");
  EXPECT_TRUE(host.calls.contains("hide_systray"));
  EXPECT_EQ(dispatched, (QVariantList{"show_conflicts_resolution", QVariantList{"engine-a"}}));
  api->discard_notification("mine_engine-a");
  EXPECT_TRUE(run_until([&] { return uids("engine-a").isEmpty(); }));
  EXPECT_EQ(uids("engine-b"), QStringList{"other_engine-b"});
  // An unknown uid changes nothing.
  api->discard_notification("nothing");
  api->trigger_notification("nothing");
  EXPECT_EQ(uids(""), QStringList{"other_engine-b"});
}

TEST_F(ApiTest, DirectEditAndAutoLockerEventsBecomeNotifications) {
  int changes = 0;
  QObject::connect(api.get(), &QMLTessalApi::notificationsChanged, [&] { ++changes; });
  ASSERT_NE(manager->direct_edit(), nullptr);
  Q_EMIT manager->direct_edit()->directEditStarting("server.example", "report.odt");
  Q_EMIT manager->direct_edit()->directEditUploadCompleted("report.odt");
  Q_EMIT manager->autolock_service()->documentLocked("sheet.ods");
  ASSERT_TRUE(run_until([&] { return changes >= 3; })) << api->get_notifications("").toStdString();
  const QString json = api->get_notifications("");
  for (const char *uid : {"\"DIRECT_EDIT_SARTING", "\"DIRECT_EDIT_UPDATED", "\"LOCK"})
    EXPECT_TRUE(json.contains(uid)) << uid << " in " << json.toStdString();
}

} // namespace

namespace {

// A server whose certificate nobody signed: the user is asked, and nothing switches the
// verification off.
TEST(ApiCertificate, UntrustedServerAsksAndNeverDisablesVerification) {
  QTemporaryDir tmp;
  Options::reset();
  Options::set("ovtessal_home", OptionValue::path(tmp.filePath("home")), Setter::CLI);
  Options::set("home", OptionValue::path(tmp.filePath("user")), Setter::CLI);
  QDir().mkpath(tmp.filePath("user/Web"));
  QProcess openssl;
  openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                            "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                            tmp.filePath("key.pem"), "-out", tmp.filePath("cert.pem")});
  ASSERT_TRUE(openssl.waitForFinished(60000));
  ASSERT_EQ(openssl.exitCode(), 0);
  DevServerHarness::Options tls;
  tls.tls_cert = tmp.filePath("cert.pem");
  tls.tls_key = tmp.filePath("key.pem");
  DevServerHarness server(tls);
  ASSERT_TRUE(server.baseUrl().startsWith("https://"));

  struct CertificateHost : RecordingHost {
    bool accept_unofficial_ssl_cert(const QString &hostname) override {
      asked << hostname;
      return trust;
    }
    QStringList asked;
    bool trust = false;
  };
  for (const bool trust : {false, true}) {
    SCOPED_TRACE(trust);
    CertificateHost host;
    host.trust = trust;
    auto manager = std::make_unique<Manager>(tmp.filePath("home"), std::make_unique<MemoryOSIntegration>());
    QMLTessalApi api(*manager, host);
    Messages messages(&api);
    api.web_authentication(server.baseUrl(), tmp.filePath("user/Web"), true);
    ASSERT_TRUE(run_until([&] { return !api.busy() && !messages.list.isEmpty(); }));
    // Asked once; trusted or not, the certificate still does not verify here (no pin is made by
    // this host), so the flow ends without a browser.
    EXPECT_EQ(host.asked, QStringList{QString("127.0.0.1:%1").arg(server.port())});
    EXPECT_EQ(messages.list.last().first, "CONNECTION_ERROR");
    EXPECT_TRUE(host.opened.isEmpty());
    EXPECT_FALSE(Options::ssl_no_verify());
    EXPECT_FALSE(QFile::exists(QDir(tmp.filePath("home")).filePath("config.ini")));
    api.wait_for_jobs();
  }
  Options::reset();
}

} // namespace

namespace {

TEST_F(ApiTest, IssueListsAndOpeningAPairInError) {
  QDir().mkpath(folder("Bound"));
  ASSERT_EQ(messages_of(
                [&] { api->bind_server(folder("Bound"), server->baseUrl(), "alice", "alice-password", ""); })
                .last()
                .first,
            "CONNECTION_SUCCESS");
  EnginePtr engine = manager->engines()[0];
  DocPair root = engine->dao()->get_state_from_local("/").value();
  // Given up: above the retry threshold.
  engine->dao()->increase_error(root, "DOWNLOAD_FAILED", "the disk said no", 4);
  const QVariantList errors = api->get_errors(engine->uid());
  ASSERT_EQ(errors.size(), 1);
  const QVariantMap pair = errors[0].toMap();
  EXPECT_EQ(pair.value("id").toLongLong(), root.id);
  EXPECT_EQ(pair.value("last_error_details").toString(), "the disk said no");
  for (const char *key : {"last_contributor", "last_remote_update", "last_local_update", "remote_can_update",
                          "remote_can_rename"})
    EXPECT_TRUE(pair.contains(key)) << key;

  // A pair in error with a server side opens its page on the server; without one, its folder.
  osi->opened_urls.clear();
  osi->opened_files.clear();
  api->open_document(engine->uid(), root.id);
  ASSERT_EQ(osi->opened_urls.size(), 1);
  EXPECT_TRUE(osi->opened_urls[0].startsWith(server->baseUrl())) << osi->opened_urls[0].toStdString();
  EXPECT_TRUE(osi->opened_files.isEmpty());
  engine->dao()->reset_error(root);
  api->open_document(engine->uid(), root.id);
  EXPECT_EQ(osi->opened_urls.size(), 1);
  ASSERT_EQ(osi->opened_files.size(), 1);
  EXPECT_EQ(QDir::cleanPath(osi->opened_files[0]), QDir::cleanPath(folder("Bound")));
}

} // namespace

namespace {

TEST_F(ApiTest, TokenRenewalThroughTheBrowser) {
  QDir().mkpath(folder("Bound"));
  ASSERT_EQ(messages_of(
                [&] { api->bind_server(folder("Bound"), server->baseUrl(), "alice", "alice-password", ""); })
                .last()
                .first,
            "CONNECTION_SUCCESS");
  auto *engine = dynamic_cast<Engine *>(manager->engines().value(0).get());
  ASSERT_TRUE(engine);
  const Token before = engine->token();

  ApiLog log;
  api->web_update_token(engine->uid());
  ASSERT_TRUE(run_until([&] { return !api->busy() && !host.opened.isEmpty(); }));
  EXPECT_EQ(api->callback_params().value("engine").toString(), engine->uid());
  EXPECT_EQ(api->callback_params().value("server_url").toString(), engine->server_url());
  // The login page's address is logged without its query.
  EXPECT_FALSE(log.mentions({QUrl(host.opened.last()).query()}));

  // The server forgot the account's token (revoked elsewhere): the login gives a new one.
  engine->remote()->revoke_token();
  const QString back = browser_login(host.opened.last(), "alice", "alice-password", "ovtessal://");
  ASSERT_TRUE(back.startsWith("ovtessal://token/")) << back.toStdString();
  const QStringList parts = back.mid(QString("ovtessal://token/").size()).split('/');
  ASSERT_EQ(parts.size(), 3);
  host.calls.clear();
  const auto messages = messages_of([&] { api->handle_token(parts[0], parts[2]); });
  EXPECT_EQ(messages.last().first, "CONNECTION_SUCCESS");
  EXPECT_NE(before.text(), parts[0]);
  EXPECT_EQ(engine->token().text(), parts[0]);
  EXPECT_TRUE(host.calls.contains("change_systray_icon"));
  EXPECT_TRUE(host.calls.contains("show_settings:Accounts"));
  EXPECT_EQ(manager->engines().size(), 1);
}

} // namespace

namespace {

TEST_F(ApiTest, TransfersListedAtFiveOfEachAndPaused) {
  QDir().mkpath(folder("Bound"));
  ASSERT_EQ(messages_of(
                [&] { api->bind_server(folder("Bound"), server->baseUrl(), "alice", "alice-password", ""); })
                .last()
                .first,
            "CONNECTION_SUCCESS");
  EnginePtr engine = manager->engines()[0];
  // Stopped, so that nothing of the engine's own touches the transfers meanwhile.
  engine->stop();
  QList<qint64> downloads;
  for (int i = 0; i < 7; ++i) {
    Download download;
    download.path = folder(QString("Bound/down%1.txt").arg(i));
    download.engine = engine->uid();
    download.filesize = 100;
    engine->dao()->transfers().save_download(download);
    downloads << download.uid.value();
    Upload upload;
    upload.path = folder(QString("Bound/up%1.txt").arg(i));
    upload.engine = engine->uid();
    engine->dao()->transfers().save_upload(upload);
  }
  const QVariantList rows = api->get_transfers(*engine->dao());
  ASSERT_EQ(rows.size(), 10);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(rows[i].toMap().value("transfer_type").toString(), i < 5 ? "download" : "upload") << i;

  api->pause_transfer("download", engine->uid(), downloads[0], 42.5, false);
  const std::optional<Download> paused = engine->dao()->transfers().get_download(downloads[0]);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status, TransferStatus::PAUSED);
  EXPECT_DOUBLE_EQ(paused->progress, 42.5);
  // A nature that is neither leaves the transfer as it is.
  api->pause_transfer("sideways", engine->uid(), downloads[1], 10, false);
  EXPECT_EQ(engine->dao()->transfers().get_download(downloads[1])->status, TransferStatus::ONGOING);
}

} // namespace
