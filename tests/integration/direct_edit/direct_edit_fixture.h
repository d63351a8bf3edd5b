// One account for the Direct Edit tests: a development server of its own, the real executable in
// console mode with a temporary home, and the stand-in editor as the desktop's handler of plain
// text, started through the real xdg-open.
#pragma once

#include "tests/support/console_harness.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

namespace ovtessal::direct_edit_test {

using test_support::ConsoleClient;
using test_support::DevServerHarness;
using test_support::wait_until;

constexpr int WAIT_MS = 60000;

class EditAccount {
public:
  // `auto_lock`: the setting "direct_edit_auto_lock" written before the console starts.
  explicit EditAccount(bool auto_lock = true);
  ~EditAccount();

  DevServerHarness server;
  ConsoleClient client;
  QString workspace_path;

  // A document of the workspace; its uid.
  QString create(const QString &title, const QByteArray &content, const QString &type = "File");
  QJsonObject doc(const QString &uid) const;
  // A note's text, else the digest of the file's content.
  QByteArray content(const QString &uid) const;
  // The edit link of the document's main file (with the download URL unless it is a note).
  QString link(const QString &uid, const QString &file_name, bool download_url = true) const;
  // Hands a link to the running console as a second `otessal` would; its exit code.
  int open(const QString &url);

  // The stand-in's behaviour ("none", "inplace", "rename", "hold", "lockfile") and what it writes.
  void editor(const QString &mode, const QByteArray &content = QByteArray());
  void release_editor();
  int editor_starts() const;
  int editor_ends() const;

  QString edit_folder() const;
  QString log() const;
  bool wait_log(const QString &text, int timeout_ms = WAIT_MS) const;
  // Requests whose path contains `part` since the request log entry `since`.
  int requests(const QString &part, qint64 since = 0) const;
  qint64 last_request() const;
  std::string dump() const;

private:
  QTemporaryDir control_;
};

} // namespace ovtessal::direct_edit_test
