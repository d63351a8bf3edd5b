// The updater inside a real Manager: it starts with the first server configuration, and a
// bound account and a new update channel have it read the update site again.
#include "ovtessal/updater/base_updater.h"
#include "tests/support/manager_fakes.h"
#include "tests/support/update_site_server.h"
#include "tests/support/wait_until.h"
#include "tests/unit/manager/manager_fixture.h"

#include <QDir>

using namespace ovtessal;
using namespace ovtessal::test_support;

namespace {

// Builds a Manager with fake engines and counts how often it reads versions.yml from a local site,
// which makes a refresh of the updater visible from outside. The test goes through three triggers
// in turn: the start, a new update channel and a second bound account. After each it waits for the
// count to rise by one before it sets off the next. The updater works in the background, so the
// counts are waited for.
class UpdaterWiring : public ManagerFixture {
protected:
  // The manager is stopped before the base fixture cleans up, so that its background work does not
  // run on while the fixture's state is taken down. It may be null if a test ended before making
  // one.
  void TearDown() override {
    if (manager)
      manager->stop();
    ManagerFixture::TearDown();
  }
};

} // namespace

TEST_F(UpdaterWiring, BindsAndChannelChangesRefreshTheStatus) {
  const QString root = QDir(tmp.path()).filePath("site");
  put_site_file(QDir(root).filePath("versions.yml"), "5.4.0: {type: release, min: 10.0}\n");
  UpdateSiteServer site(root);
  Options::set("update_site_url", site.url(), Setter::MANUAL);
  Options::set("is_frozen", true, Setter::MANUAL);
  Feature::auto_update = true;
  FakeEngineType fakes({"http://127.0.0.1:1/a/", "http://127.0.0.1:1/b/"});
  Manager &m = make_manager();
  m.accounts().bind_engine("FAKE", folder("a"), "a",
                           Binder{"alice", {}, {}, "http://127.0.0.1:1/#FAKE", true, true}, false);
  // Gives the first engine its configuration before the start; the updater waits for one before it
  // begins.
  fakes.built[0]->set_configuration(QJsonObject{{"ui", "web"}});
  const auto reads = [&] { return site.requests().count("/versions.yml"); };
  // Nothing is read before the servers' configuration came.
  EXPECT_EQ(reads(), 0);
  EXPECT_FALSE(m.updater()->is_started());

  m.start();
  ASSERT_TRUE(wait_until([&] { return reads() == 1; }, 60000));
  EXPECT_TRUE(m.updater()->is_started());

  m.set_prompted_wrong_channel(true);
  m.settings().set_update_channel("beta");
  // Choosing a channel clears the wrong-channel prompt that was set just above.
  EXPECT_FALSE(m.prompted_wrong_channel());
  ASSERT_TRUE(wait_until([&] { return reads() == 2; }, 60000));

  m.accounts().bind_engine("FAKE", folder("b"), "b",
                           Binder{"alice", {}, {}, "http://127.0.0.1:1/#FAKE", true, true}, false);
  // The third read belongs to the second account: one came from the start and one from the channel
  // change.
  ASSERT_TRUE(wait_until([&] { return reads() == 3; }, 60000));
  EXPECT_EQ(m.updater()->status(), "up_to_date");
}
