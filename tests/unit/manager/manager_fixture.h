// A Manager on a temporary home with the options back to their defaults and an in-memory OS
// integration.
#pragma once

#include "ovtessal/core/options.h"
#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/engine/engine_interface.h"
#include "ovtessal/manager.h"
#include "ovtessal/osi/os_integration.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace ovtessal::test_support {

class ManagerFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    Options::reset();
    Feature::reset();
    EngineTypes::reset();
    Settings::set_proxy_support(nullptr);
    home = QDir(tmp.path()).filePath("home");
    user_home = QDir(tmp.path()).filePath("user");
    QDir().mkpath(user_home);
    Options::set("ovtessal_home", OptionValue::path(home), Setter::CLI);
    Options::set("home", OptionValue::path(user_home), Setter::CLI);
  }
  void TearDown() override {
    manager.reset();
    Options::reset();
    Feature::reset();
    EngineTypes::reset();
    Settings::set_proxy_support(nullptr);
  }

  Manager &make_manager() {
    auto memory = std::make_unique<MemoryOSIntegration>();
    osi = memory.get();
    manager = std::make_unique<Manager>(home, std::move(memory));
    return *manager;
  }

  QString folder(const QString &name) const { return QDir(user_home).filePath(name); }

  QTemporaryDir tmp;
  QString home;
  QString user_home;
  MemoryOSIntegration *osi = nullptr;
  std::unique_ptr<Manager> manager;
};

} // namespace ovtessal::test_support
