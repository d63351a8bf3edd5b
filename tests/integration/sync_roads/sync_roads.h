// The synchronization roads in one process: a change on one side, the engine run until idle, and
// the other side, the trees and the pairs compared.
#pragma once

#include "tests/support/sync_harness.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>
#include <ostream>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out) {
  *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace ovtessal::sync_roads_test {

using test_support::SyncHarness;

class SyncRoads : public ::testing::Test {
protected:
  void SetUp() override { sync = std::make_unique<SyncHarness>(setup()); }
  // What a test needs before the engine starts.
  virtual SyncHarness::Setup setup() { return {}; }
  void TearDown() override { sync.reset(); }

  // The server's change-log entries of one document.
  QStringList eventNames(const QString &uid) const {
    QStringList names;
    for (const auto &event :
         sync->server().request("GET", "__test__/events?since=0").json().value("events").toArray())
      if (event.toObject().value("doc").toString() == uid)
        names << event.toObject().value("name").toString();
    return names;
  }
  QString uidOf(const QString &rel) const {
    return sync->remote(rel).value_or(QJsonObject()).value("uid").toString();
  }
  // The server document of a uid as alice sees it (also when trashed), or nothing.
  std::optional<QJsonObject> docById(const QString &uid) const {
    try {
      const QJsonObject doc = sync->server().control("documents/get", {{"doc", uid}, {"as", "alice"}});
      return doc.isEmpty() ? std::nullopt : std::optional<QJsonObject>(doc);
    } catch (const std::exception &) {
      return std::nullopt;
    }
  }
  bool docLive(const QString &uid) const {
    const auto doc = docById(uid);
    return doc && !doc->value("isTrashed").toBool();
  }
  static QString md5(const QByteArray &content) {
    return QString::fromLatin1(test_support::md5_hex(content));
  }
  static QString digestOf(const QJsonObject &doc) {
    return doc.value("properties").toObject().value("file:content").toObject().value("digest").toString();
  }

  std::unique_ptr<SyncHarness> sync;
};

} // namespace ovtessal::sync_roads_test
