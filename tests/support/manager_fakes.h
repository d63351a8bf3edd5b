// An engine kept in memory for the Manager's tests: it records the calls the Manager makes and
// answers the server configuration and the proxy check as the test decides.
#pragma once

#include "ovtessal/engine/engine_interface.h"
#include "ovtessal/manager.h"

#include <QJsonObject>
#include <QStringList>
#include <atomic>
#include <mutex>
#include <optional>

namespace ovtessal::test_support {

// No Q_OBJECT: it adds no signals of its own.
class FakeEngine : public EngineInterface {
public:
  FakeEngine(const EngineDef &definition, QString server_url)
      : definition_(definition), url_(std::move(server_url)) {}

  QString uid() const override { return definition_.uid; }
  QString name() const override { return definition_.name; }
  QString type() const override { return definition_.engine; }
  QString local_folder() const override { return definition_.local_folder; }
  QString server_url() const override { return url_; }
  QString remote_user() const override { return "alice"; }
  void start() override {
    ++starts;
    started_ = true;
  }
  void stop() override { started_ = false; }
  void suspend() override { paused_ = true; }
  void resume() override { paused_ = false; }
  void unbind() override { ++unbinds; }
  void set_local_folder(const QString &path) override { definition_.local_folder = path; }
  void start_synchronization() override { ++sync_starts; }
  bool is_started() const override { return started_; }
  bool is_paused() const override { return paused_; }
  bool is_syncing() const override { return syncing.load(); }
  EngineDAO *dao() const override { return nullptr; }
  void dispose_db() override {}
  bool has_remote() const override { return remote; }
  std::optional<QJsonObject> get_server_configuration() override {
    ++config_requests;
    std::lock_guard lock(configuration_mutex_);
    return configuration_;
  }
  // What the next fetches answer (the configuration worker reads it from its own thread).
  void set_configuration(const std::optional<QJsonObject> &configuration) {
    std::lock_guard lock(configuration_mutex_);
    configuration_ = configuration;
  }
  void set_ui(const QString &value, bool overwrite) override {
    ui_calls << QString("%1:%2").arg(value).arg(overwrite);
  }
  QString get_metadata_url(const QString &ref, bool edit) const override {
    return url_ + "doc/" + ref + (edit ? "/edit" : "");
  }
  bool register_as_root(const QString &ref) override {
    roots << "+" + ref;
    return true;
  }
  bool unregister_as_root(const QString &ref) override {
    roots << "-" + ref;
    return true;
  }
  void set_proxy(const std::function<orvane::Proxies(const QString &)> &settings) override {
    proxy_urls << settings(url_).by_scheme.value("https");
  }
  void reload_client_global_headers() override {}
  QVariantMap get_metrics() const override { return {}; }

  std::atomic<int> starts{0};
  std::atomic<int> sync_starts{0};
  int unbinds = 0;
  bool remote = true;
  std::mutex configuration_mutex_;
  std::optional<QJsonObject> configuration_;
  std::atomic<int> config_requests{0};
  QStringList ui_calls;
  QStringList roots;
  QStringList proxy_urls;
  std::atomic<bool> syncing{false};

private:
  EngineDef definition_;
  QString url_;
  bool started_ = false;
  bool paused_ = false;
};

// Registers the type "FAKE": each engine built gets the next URL of `urls`, and is kept in
// `built` so that the test can steer it.
struct FakeEngineType {
  explicit FakeEngineType(QStringList server_urls);
  ~FakeEngineType();
  QStringList urls;
  QList<FakeEngine *> built;
};

// A proxy check that refuses the servers listed in `refused`.
class FakeProxySupport : public ProxySupport {
public:
  std::shared_ptr<ManagerProxy> manual(const QString &url) override;
  std::shared_ptr<ManagerProxy> load(ManagerDAO &, const QString &) override;
  void save(const ManagerProxy &proxy, ManagerDAO &dao, const QString &) override;
  bool validate(const ManagerProxy &, const QString &url) override {
    checked << url;
    return !refused.contains(url);
  }
  QStringList refused;
  QStringList checked;
};

} // namespace ovtessal::test_support
