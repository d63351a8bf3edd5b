// The client over real HTTP on the loopback against scripted answers: retries, typed errors,
// ranges and resume, streaming both ways, chunk callbacks, credentials kept to the server's
// origin, many threads on one client, transport failures.
#include "scripted_server.h"

#include <QFileInfo>

#include "orvane/client.h"
#include "orvane/errors.h"
#include "orvane/settings.h"
#include "tests/support/wait_until.h"

#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <atomic>
#include <future>
#include <gtest/gtest.h>

namespace {

class Transport : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    saved_backoff = orvane::Settings::backoff_factor();
    orvane::Settings::set_backoff_factor(0.01);
  }
  void TearDown() override { orvane::Settings::set_backoff_factor(saved_backoff); }

  QString path(const QString &name) const { return tmp.filePath(name); }
  static QByteArray read(const QString &file) {
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }
  static void write(const QString &file, const QByteArray &data) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
  }
  static std::string pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
      data[i] = char('a' + (i * 7 + i / 251) % 26);
    return data;
  }

  QTemporaryDir tmp;
  ScriptedServer server;
  double saved_backoff = 0.5;
};

TEST_F(Transport, RetriedStatusesAreSentAgainButNot500) {
  std::atomic<int> calls{0};
  server.on("GET", "/flaky", [&](const SeenRequest &, Reply &res) {
    const int n = ++calls;
    if (n <= 2) {
      res.status = n == 1 ? 503 : 429;
      res.set("Retry-After", "0");
      res.json(R"({"entity-type":"exception","status":503,"message":"busy"})", res.status);
      return;
    }
    res.json(R"({"ok":true})", res.status);
  });
  server.on("GET", "/broken", [&](const SeenRequest &, Reply &res) {
    res.status = 500;
    res.json(R"({"entity-type":"exception","status":500,"message":"boom"})", res.status);
  });
  server.on("GET", "/down", [&](const SeenRequest &, Reply &res) { res.status = 502; });
  server.start();
  orvane::Client client(server.url());

  EXPECT_TRUE(client.get_json("flaky").toObject().value("ok").toBool());
  EXPECT_EQ(calls.load(), 3);

  const size_t before = server.hits();
  try {
    client.request("GET", "broken");
    ADD_FAILURE() << "500 did not raise";
  } catch (const orvane::HTTPError &e) {
    EXPECT_EQ(e.status, 500);
    EXPECT_EQ(e.server_message, "boom");
  }
  EXPECT_EQ(server.hits() - before, 1u);

  const size_t before_down = server.hits();
  EXPECT_THROW(client.request("GET", "down"), orvane::HTTPError);
  EXPECT_EQ(server.hits() - before_down, size_t(1 + orvane::Settings::max_retries()));
}

TEST_F(Transport, ErrorBodiesBecomeTypedErrors) {
  server.on("GET", "/conflict", [](const SeenRequest &, Reply &res) {
    res.json(R"({"entity-type":"exception","status":409,"message":"still running","code":"ONGOING_REQUEST"})",
             409);
  });
  server.on("GET", "/denied", [](const SeenRequest &, Reply &res) {
    res.status = 401;
    res.json(R"({"entity-type":"exception","status":401,"message":"bad token"})", res.status);
  });
  server.start();
  orvane::Client client(server.url());
  EXPECT_THROW(client.request("GET", "conflict"), orvane::OngoingRequestError);
  try {
    client.request("GET", "denied");
    ADD_FAILURE();
  } catch (const orvane::Unauthorized &e) {
    EXPECT_EQ(e.server_message, "bad token");
  }
  // Without raising, the answer is given as it is.
  orvane::Request r;
  r.url = "denied";
  EXPECT_EQ(client.send(r, false).status, 401);
}

// How the scripted server answers a ranged download.
enum class RangeMode { Honour, Ignore, Refuse, WrongStart };

TEST_F(Transport, ResumeAppendsOnlyToAMatchingPartialAnswer) {
  const std::string content = pattern(3 * 1024 * 1024 + 123);
  std::atomic<RangeMode> mode{RangeMode::Honour};
  server.on("GET", "/file", [&](const SeenRequest &req, Reply &res) {
    const std::string range = req.header("Range");
    if (range.empty() || mode == RangeMode::Ignore) {
      res.body = content;
      return;
    }
    const size_t start = std::stoull(range.substr(6));
    if (mode == RangeMode::Refuse) {
      res.status = 416;
      return;
    }
    const size_t from = mode == RangeMode::WrongStart ? start / 2 : start;
    res.status = 206;
    res.set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) +
                                 "/" + std::to_string(content.size()));
    res.body = content.substr(from);
  });
  server.start();
  orvane::Client client(server.url());

  const struct {
    RangeMode mode;
    size_t present;
    bool resumed;
    size_t requests;
  } cases[] = {
      {RangeMode::Honour, 1024 * 1024, true, 1},  {RangeMode::Ignore, 1024 * 1024, false, 1},
      {RangeMode::Refuse, 1024 * 1024, false, 2}, {RangeMode::WrongStart, 1024 * 1024, false, 2},
      {RangeMode::Honour, 0, false, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.mode));
    mode = c.mode;
    const QString out = path("partial.bin");
    // A partial file whose bytes are right (honoured case) or garbage (the server's full
    // answer must then replace them).
    write(out, c.mode == RangeMode::Honour ? QByteArray::fromStdString(content.substr(0, c.present))
                                           : QByteArray(int(c.present), 'X'));
    const size_t before = server.hits();
    orvane::Request r;
    r.url = "file";
    r.output_file = out;
    r.resume = true;
    const orvane::Response response = client.send(r);
    EXPECT_EQ(response.resumed, c.resumed);
    EXPECT_EQ(server.hits() - before, c.requests);
    const auto seen = server.seen();
    EXPECT_EQ(seen.at(before).header("Range"), c.present ? "bytes=" + std::to_string(c.present) + "-" : "");
    const QByteArray got = read(out);
    EXPECT_EQ(got.size(), qsizetype(content.size()));
    EXPECT_TRUE(got == QByteArray::fromStdString(content));
  }
}

TEST_F(Transport, UploadStreamsAFileSlice) {
  const std::string content = pattern(2 * 1024 * 1024 + 17);
  write(path("src.bin"), QByteArray::fromStdString(content));
  std::string received;
  std::string length;
  server.on("PUT", "/put", [&](const SeenRequest &req, Reply &res) {
    received = req.body;
    length = req.header("Content-Length");
    res.status = 201;
  });
  server.start();
  orvane::Client client(server.url());
  int chunks = 0;
  orvane::Request r;
  r.method = "PUT";
  r.url = "put";
  r.body_file = path("src.bin");
  r.body_offset = 1000;
  r.body_length = 1024 * 1024 + 5;
  r.chunk_size = 256 * 1024;
  r.callbacks = {[&] { ++chunks; }};
  EXPECT_EQ(client.send(r).status, 201);
  EXPECT_EQ(received, content.substr(1000, 1024 * 1024 + 5));
  EXPECT_EQ(length, std::to_string(1024 * 1024 + 5));
  EXPECT_EQ(chunks, 5); // four whole chunks and the remainder
}

struct Pause : std::runtime_error {
  Pause() : std::runtime_error("paused") {}
};

TEST_F(Transport, ChunkCallbacksRunAndCanStopADownload) {
  const std::string content = pattern(5 * 1024 * 1024);
  server.on("GET", "/big", [&](const SeenRequest &, Reply &res) { res.body = content; });
  server.start();
  orvane::Client client(server.url());

  int chunks = 0;
  qint64 last_done = 0, last_total = 0;
  orvane::Request r;
  r.url = "big";
  r.output_file = path("big.bin");
  r.callbacks = {[&] { ++chunks; }};
  r.progress = [&](qint64 done, qint64 total) {
    last_done = done;
    last_total = total;
  };
  client.send(r);
  EXPECT_EQ(chunks, 5);
  EXPECT_EQ(last_done, qint64(content.size()));
  EXPECT_EQ(last_total, qint64(content.size()));
  EXPECT_TRUE(read(path("big.bin")) == QByteArray::fromStdString(content));

  // A callback that throws stops the transfer after its chunk; its exception reaches the caller
  // and the bytes already written stay for a resume.
  chunks = 0;
  r.output_file = path("paused.bin");
  r.callbacks = {[&] {
    if (++chunks == 2)
      throw Pause();
  }};
  EXPECT_THROW(client.send(r), Pause);
  const qint64 kept = QFileInfo(path("paused.bin")).size();
  EXPECT_GE(kept, 2 * 1024 * 1024);
  EXPECT_LT(kept, qint64(content.size()));
  r.callbacks.clear();
  r.resume = true;
  EXPECT_FALSE(client.send(r).resumed); // this server ignores ranges: the file is rewritten whole
  EXPECT_TRUE(read(path("paused.bin")) == QByteArray::fromStdString(content));
}

// A thread's abort check stops its request while the server holds the answer, and while a
// retry waits for its turn: the check's exception reaches the caller, not a transport error,
// and nothing is sent again. Checks installed on the same thread nest.
TEST_F(Transport, AbortCheckStopsHeldRequestsAndRetryWaits) {
  server.on("GET", "/held", [](const SeenRequest &, Reply &res) {
    res.delay_ms = 6000;
    res.body = "late";
  });
  server.on("GET", "/busy", [](const SeenRequest &, Reply &res) {
    res.status = 503;
    res.set("Retry-After", "30");
  });
  server.start();
  orvane::Client client(server.url());
  struct Stopped {};

  for (const char *route : {"held", "busy"}) {
    SCOPED_TRACE(route);
    const size_t before = server.hits();
    std::atomic<bool> stop{false};
    auto request = std::async(std::launch::async, [&] {
      const orvane::ScopedAbortCheck check([&] {
        if (stop.load())
          throw Stopped();
      });
      client.request("GET", route);
    });
    ASSERT_TRUE(ovtessal::test_support::wait_until([&] { return server.hits() > before; }, 10000));
    stop = true;
    // Well before the server would answer or the retry would go.
    ASSERT_EQ(request.wait_for(std::chrono::seconds(4)), std::future_status::ready)
        << "the request went on after its thread was told to stop";
    EXPECT_THROW(request.get(), Stopped);
    EXPECT_EQ(server.hits() - before, 1u);
  }

  struct Outer {};
  struct Inner {};
  const orvane::ScopedAbortCheck outer([] { throw Outer(); });
  {
    const orvane::ScopedAbortCheck inner([] { throw Inner(); });
    EXPECT_THROW(client.request("GET", "held"), Inner);
  }
  EXPECT_THROW(orvane::ScopedAbortCheck::check(), Outer);
}

TEST_F(Transport, CredentialsGoOnlyToTheServersOrigin) {
  server.on("GET", "/.*", [](const SeenRequest &, Reply &res) { res.json("{}"); });
  server.start();
  ScriptedServer other;
  other.on("GET", "/.*", [](const SeenRequest &, Reply &res) { res.json("{}"); });
  other.start();

  orvane::Client client(server.url("/orvane/"), std::make_shared<orvane::TokenAuth>("secret-token"),
                        "Orvane Tessal", "5.4.0");
  client.set_header("X-Device-Id", "device");
  client.get_json("api/v1/me");
  client.get_json(other.url("/elsewhere"));

  const SeenRequest own = server.seen().back();
  EXPECT_EQ(own.path, "/orvane/api/v1/me");
  EXPECT_EQ(own.header("X-Authentication-Token"), "secret-token");
  EXPECT_EQ(own.header("X-Device-Id"), "device");
  EXPECT_EQ(own.header("User-Agent"), "Orvane Tessal/5.4.0");
  const SeenRequest foreign = other.seen().back();
  EXPECT_FALSE(foreign.has("X-Authentication-Token"));
  EXPECT_FALSE(foreign.has("Authorization"));
  EXPECT_FALSE(foreign.has("X-Device-Id"));
  EXPECT_EQ(foreign.header("User-Agent"), "Orvane Tessal/5.4.0");
}

TEST_F(Transport, OneClientServesManyThreads) {
  std::atomic<int> served{0};
  server.on("GET", R"(/op/(\d+))", [&](const SeenRequest &req, Reply &res) {
    ++served;
    res.json("{\"n\":" + req.matches[0] + "}", res.status);
  });
  server.start();
  orvane::Client client(server.url());
  constexpr int threads = 8, per_thread = 40;
  std::atomic<int> right{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        const int n = t * 1000 + i;
        if (client.get_json(QString("op/%1").arg(n)).toObject().value("n").toInt() == n)
          ++right;
      }
    });
  for (auto &w : workers)
    w.join();
  EXPECT_EQ(right.load(), threads * per_thread);
  EXPECT_EQ(served.load(), threads * per_thread);
  // Handles are pooled: no more than one per thread that ran at the same time.
  EXPECT_LE(client.session().handles_created(), threads);
}

TEST_F(Transport, TransportFailuresHaveTheirKinds) {
  server.on("GET", "/stall", [](const SeenRequest &, Reply &res) {
    res.delay_ms = 3000;
    res.body = "late";
  });
  server.on("GET", "/cut", [](const SeenRequest &, Reply &res) {
    res.body = std::string(1000000, 'z');
    res.cut_after = 4096; // the connection drops half-way
  });
  server.start();
  orvane::Client client(server.url());

  orvane::Request stall;
  stall.url = "stall";
  stall.timeout = 1;
  EXPECT_THROW(client.send(stall), orvane::TimeoutError);

  orvane::Request cut;
  cut.url = "cut";
  cut.output_file = path("cut.bin");
  EXPECT_THROW(client.send(cut), orvane::ChunkedEncodingError);

  // Nothing listens on this port any more.
  ScriptedServer gone;
  gone.start();
  const QString dead = gone.url();
  gone.stop();
  orvane::Client refused(dead);
  try {
    refused.request("GET", "x");
    ADD_FAILURE();
  } catch (const orvane::TimeoutError &) {
    ADD_FAILURE() << "a refused connection is not a time-out";
  } catch (const orvane::ConnectionError &e) {
    EXPECT_EQ(e.os_errno, ECONNREFUSED);
  }
  EXPECT_FALSE(refused.is_reachable());
}

TEST_F(Transport, TokenRequestInstallsTheToken) {
  server.on("GET", "/authentication/token", [](const SeenRequest &req, Reply &res) {
    if (req.header("Authorization") == "Basic " + QByteArray("alice:pw").toBase64().toStdString()) {
      res.body = req.has_param("revoke") ? "" : "0e8b4f2e-1111-2222-3333-444455556666";
      return;
    }
    if (req.header("X-Authentication-Token") == "0e8b4f2e-1111-2222-3333-444455556666" &&
        req.param("revoke") == "true") {
      res.body = "";
      return;
    }
    res.body = "<html>\n<body>login</body>\n</html>";
  });
  server.on("GET", "/api/v1/me", [](const SeenRequest &req, Reply &res) {
    res.status = req.has("X-Authentication-Token") ? 200 : 401;
    res.json(R"({"id":"alice"})", res.status);
  });
  server.start();

  orvane::Client client(server.url(), std::make_shared<orvane::BasicAuth>("alice", "pw"));
  const QString token = client.request_auth_token("dev 1", "ReadWrite", "Orvane Tessal", "Linux & co");
  EXPECT_EQ(token, "0e8b4f2e-1111-2222-3333-444455556666");
  const SeenRequest asked = server.seen().back();
  EXPECT_EQ(asked.path, "/authentication/token");
  auto auth = std::dynamic_pointer_cast<orvane::TokenAuth>(client.auth());
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->token(), token);
  EXPECT_EQ(client.get_json("api/v1/me").toObject().value("id").toString(), "alice");
  EXPECT_FALSE(server.seen().back().has("Authorization"));

  // Revoking is sent with the token itself.
  auth->request_token(client, "dev 1", "ReadWrite", "Orvane Tessal", "Linux", true);
  EXPECT_EQ(server.seen().back().header("X-Authentication-Token"), token.toStdString());

  // A page instead of a token gives no token.
  orvane::Client wrong(server.url(), std::make_shared<orvane::BasicAuth>("alice", "bad"));
  EXPECT_EQ(wrong.request_auth_token("dev 1", "ReadWrite", "Orvane Tessal", "Linux"), "");
  EXPECT_TRUE(std::dynamic_pointer_cast<orvane::BasicAuth>(wrong.auth()));
}

TEST_F(Transport, BearerTokenRenewedOnceAfterUnauthorized) {
  server.on("GET", "/api/v1/me", [](const SeenRequest &req, Reply &res) {
    res.status = req.header("Authorization") == "Bearer fresh" ? 200 : 401;
    res.json(R"({"id":"bob"})", res.status);
  });
  server.start();
  auto auth =
      std::make_shared<orvane::OAuth2Auth>(QJsonObject{{"access_token", "stale"}, {"refresh_token", "r1"}});
  int refreshes = 0;
  QJsonObject stored;
  auth->set_refresher([&](const QJsonObject &old) {
    ++refreshes;
    EXPECT_EQ(old.value("refresh_token").toString(), "r1");
    return QJsonObject{{"access_token", "fresh"}, {"refresh_token", "r2"}};
  });
  auth->set_listener([&](const QJsonObject &token) { stored = token; });
  orvane::Client client(server.url(), auth);
  EXPECT_EQ(client.get_json("api/v1/me").toObject().value("id").toString(), "bob");
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(stored.value("refresh_token").toString(), "r2");

  // A renewal that does not help is tried only once.
  auth->set_refresher([&](const QJsonObject &) {
    ++refreshes;
    return QJsonObject{{"access_token", "still-wrong"}, {"refresh_token", "r3"}};
  });
  auth->set_token(QJsonObject{{"access_token", "stale"}, {"refresh_token", "r2"}});
  EXPECT_THROW(client.get_json("api/v1/me"), orvane::Unauthorized);
  EXPECT_EQ(refreshes, 2);
}

TEST_F(Transport, ProxiesPerSchemeAndPerUrl) {
  // The second server acts as a forward proxy: requests reach it with absolute targets.
  ScriptedServer proxy;
  proxy.on("GET", "http://.*", [](const SeenRequest &req, Reply &res) {
    if (!req.has("Proxy-Authorization")) {
      res.status = 407;
      res.set("Proxy-Authenticate", "Basic realm=\"test\"");
      return;
    }
    res.json(R"({"via":"proxy"})");
  });
  proxy.start();
  server.on("GET", "/.*", [](const SeenRequest &, Reply &res) { res.json(R"({"via":"direct"})"); });
  server.start();

  orvane::Client client(server.url(), std::make_shared<orvane::TokenAuth>("tok"));
  // The environment's proxy variables are never used.
  qputenv("http_proxy", proxy.url().toUtf8());
  EXPECT_EQ(client.get_json("a").toObject().value("via").toString(), "direct");
  qunsetenv("http_proxy");

  orvane::Proxies fixed;
  fixed.by_scheme.insert("http", QString("http://user:p%40ss@127.0.0.1:%1").arg(proxy.port()));
  client.set_proxies(fixed);
  EXPECT_EQ(client.get_json("b").toObject().value("via").toString(), "proxy");
  const SeenRequest through = proxy.seen().back();
  EXPECT_EQ(through.path, server.url("/b").toStdString());
  EXPECT_EQ(through.header("Proxy-Authorization"),
            "Basic " + QByteArray("user:p@ss").toBase64().toStdString());
  EXPECT_EQ(through.header("X-Authentication-Token"), "tok");

  // A per-URL choice: only the download path goes through the proxy.
  orvane::Proxies chooser;
  chooser.resolver = [&](const QUrl &url) {
    return url.path().contains("download") ? QString("http://user:p%40ss@127.0.0.1:%1").arg(proxy.port())
                                           : QString();
  };
  client.set_proxies(chooser);
  EXPECT_EQ(client.get_json("download/1").toObject().value("via").toString(), "proxy");
  EXPECT_EQ(client.get_json("api/1").toObject().value("via").toString(), "direct");

  // A proxy that cannot be reached is a proxy error.
  const int dead_port = proxy.port();
  proxy.stop();
  orvane::Proxies dead;
  dead.by_scheme.insert("all", QString("http://127.0.0.1:%1").arg(dead_port));
  client.set_proxies(dead);
  EXPECT_THROW(client.get_json("c"), orvane::ProxyError);
}

} // namespace
