/*
 * Supplies in-memory engines and proxies to a Manager under test. While a FakeEngineType lives,
 * the "FAKE" type builds engines that take their URLs from a queue; the proxy support returns
 * proxies that hold just a URL.
 */
#include "tests/support/manager_fakes.h"

namespace ovtessal::test_support {

namespace {
class UrlProxy : public ManagerProxy {
public:
  explicit UrlProxy(QString url) : url_(std::move(url)) {}
  // An empty URL stands for the system proxy and sets no scheme.
  QString category() const override { return url_.isEmpty() ? "System" : "Manual"; }
  orvane::Proxies settings(const QString &) const override {
    orvane::Proxies proxies;
    if (!url_.isEmpty())
      proxies.by_scheme["https"] = url_;
    return proxies;
  }
  QString to_text() const override { return "UrlProxy<" + url_ + ">"; }

private:
  QString url_;
};
} // namespace

FakeEngineType::FakeEngineType(QStringList server_urls) : urls(std::move(server_urls)) {
  // The factory captures `this`, so the destructor must unregister it before the object goes.
  EngineTypes::set("FAKE", [this](EngineHost &, const EngineDef &definition, const std::optional<Binder> &) {
    // URLs are used up in order; once none are left, a fixed local one serves.
    auto *engine =
        new FakeEngine(definition, urls.isEmpty() ? QString("http://127.0.0.1:1/") : urls.takeFirst());
    built << engine;
    return static_cast<EngineInterface *>(engine);
  });
}

FakeEngineType::~FakeEngineType() {
  EngineTypes::remove("FAKE");
}

std::shared_ptr<ManagerProxy> FakeProxySupport::manual(const QString &url) {
  return std::make_shared<UrlProxy>(url);
}

std::shared_ptr<ManagerProxy> FakeProxySupport::load(ManagerDAO &, const QString &) {
  return std::make_shared<UrlProxy>(QString());
}

void FakeProxySupport::save(const ManagerProxy &proxy, ManagerDAO &dao, const QString &) {
  // Stores the category alone, not the URL.
  dao.update_config("proxy_config", proxy.category());
}

} // namespace ovtessal::test_support
