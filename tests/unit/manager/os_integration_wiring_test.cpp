// The Manager and its OS integration: the menu registered at a packaged start and again at each
// change of language, the extension listener started and stopped with the Manager, and the
// integration's `init` once it listens.
#include "ovtessal/osi/extension_listener.h"
#include "ovtessal/translator.h"
#include "tests/unit/manager/manager_fixture.h"

#include <gtest/gtest.h>

namespace ovtessal {
namespace {

class OSIntegrationWiring : public test_support::ManagerFixture {};

TEST_F(OSIntegrationWiring, MenuFollowsTheLanguageInPackagedRuns) {
  Translator translator(QString(OVTESSAL_SOURCE_DIR) + "/data/i18n", "en");
  Options::set("is_frozen", true, Setter::CLI);
  Manager &manager = make_manager();
  EXPECT_EQ(osi->host(), static_cast<OSIntegrationHost *>(&manager));
  manager.start();
  EXPECT_EQ(osi->menu_registrations, 1);
  EXPECT_EQ(manager.menu_label("CONTEXT_MENU_2"), "Copy share-link");
  Translator::set("fr");
  EXPECT_EQ(osi->menu_registrations, 2);
  EXPECT_EQ(manager.menu_label("CONTEXT_MENU_2"), "Copier le lien de partage");
  manager.stop();
  EXPECT_EQ(osi->cleanups, 1);
}

TEST_F(OSIntegrationWiring, DevelopmentRunsRegisterNothingAndListenNowhere) {
  Manager &manager = make_manager();
  manager.start();
  EXPECT_EQ(osi->menu_registrations, 0);
  EXPECT_EQ(manager.extension_listener(), nullptr);
  manager.stop();
}

TEST_F(OSIntegrationWiring, ListenerLivesFromStartToStop) {
  Options::set("is_frozen", true, Setter::CLI);
  auto memory = std::make_unique<MemoryOSIntegration>();
  memory->extension_port = 0;
  osi = memory.get();
  manager = std::make_unique<Manager>(home, std::move(memory));
  ExtensionListener *listener = manager->extension_listener();
  ASSERT_NE(listener, nullptr);
  EXPECT_FALSE(listener->isListening());
  manager->start();
  EXPECT_TRUE(listener->isListening());
  EXPECT_EQ(osi->inits, 1);
  manager->stop();
  EXPECT_FALSE(listener->isListening());
}

} // namespace
} // namespace ovtessal
