/*
 * Runs a console client bound to a test server and steers a scripted editor through small files in
 * a control folder. `mode`, `content` and `release` carry the test's orders, while `starts` and
 * `done` are read back, one JSON object per line. The constructor binds the account, registers the
 * editor for text/plain and writes its mode before the console starts, so a link opened later
 * finds all of this in place. Tests then create a document, open its link and check the editor
 * files, the client log or the server's request log.
 */
#include "tests/support/direct_edit_harness.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace ovtessal::test_support {

namespace {
void write(const QString &path, const QByteArray &bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw std::runtime_error(("cannot write " + path).toStdString());
  file.write(bytes);
}

// A missing file reads as empty, so the editor counters give 0 before the first run.
QByteArray read(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

EditAccount::EditAccount(bool auto_lock) {
  const test_support::TeamWorkspace team = test_support::share_team_workspace(server);
  workspace_path = team.path;
  const auto bound = client.bindServer(server, "alice", "alice-password");
  if (bound.exit_code != 0)
    throw std::runtime_error(("bind-server failed: " + bound.output).toStdString());
  server.control(
      "users",
      {{"name", "bob"}, {"password", "bob-password"}, {"firstName", "Bob"}, {"lastName", "Builder"}});
  if (!auto_lock)
    test_support::set_application_setting(client.appHome(), "direct_edit_auto_lock", "0");

  // The stand-in editor handles plain text, for xdg-open's generic desktop.
  const QString user = client.userHome();
  const QString data = QDir(user).filePath(".local/share");
  const QString config = QDir(user).filePath(".config");
  QDir().mkpath(data + "/applications");
  QDir().mkpath(config);
  // Only %1 is filled in by arg(); %f stays, as it is the desktop entry's own placeholder for the
  // file to open.
  write(data + "/applications/ovtessal-standin.desktop",
        QString(
            "[Desktop Entry]\nType=Application\nName=Stand-in editor\nExec=%1/tests/tools/stand_in_editor.py "
            "%f\nMimeType=text/plain;\nNoDisplay=true\n")
            .arg(OVTESSAL_SOURCE_DIR)
            .toUtf8());
  QProcessEnvironment &env = client.environment();
  env.insert("XDG_DATA_HOME", data);
  env.insert("XDG_CONFIG_HOME", config);
  // With a desktop named in the environment, xdg-open would use that desktop's opener and not the
  // generic lookup of the text/plain default set below.
  env.remove("XDG_CURRENT_DESKTOP");
  // xdg-open asks the desktop's handlers only when a display is named; the stand-in itself needs
  // none, and the console mode opens no window.
  const QString display = qEnvironmentVariable("DISPLAY");
  env.insert("DISPLAY", display.isEmpty() ? QStringLiteral(":0") : display);
  env.remove("DESKTOP_SESSION");
  env.insert("STANDIN_DIR", control_.path());
  QProcess mime;
  mime.setProcessEnvironment(env);
  // Runs with the client's environment, so the default lands in the private config folder and not
  // in the settings of whoever runs the tests.
  mime.start("xdg-mime", {"default", "ovtessal-standin.desktop", "text/plain"});
  if (!mime.waitForFinished(30000) || mime.exitCode() != 0)
    throw std::runtime_error("xdg-mime default failed");
  editor("none");

  client.startConsole();
  if (!wait_log("Watching FS modification on"))
    throw std::runtime_error("Direct Edit did not start: " + client.logTail());
}

EditAccount::~EditAccount() {
  // Release comes first, so that an editor still held back can end before the console is stopped.
  release_editor();
  if (client.consoleRunning())
    client.stopConsole();
}

QString EditAccount::create(const QString &title, const QByteArray &content, const QString &type) {
  QJsonObject body{{"as", "alice"}, {"parent", workspace_path}, {"title", title}, {"type", type}};
  // A Note carries its text directly; other types send base64, which is plain ASCII and so passes
  // through fromLatin1() unchanged.
  body.insert(type == "Note" ? "content" : "contentBase64",
              type == "Note" ? QString::fromUtf8(content) : QString::fromLatin1(content.toBase64()));
  if (type != "Note")
    body.insert("mimeType", "text/plain");
  return server.control("documents/create", body).value("uid").toString();
}

QString EditAccount::create_sized(const QString &title, qint64 size) {
  return server
      .control("documents/create", {{"as", "alice"},
                                    {"parent", workspace_path},
                                    {"title", title},
                                    {"size", size},
                                    {"mimeType", "text/plain"}})
      .value("uid")
      .toString();
}

QJsonObject EditAccount::doc(const QString &uid) const {
  return server.control("documents/get", {{"doc", uid}});
}

// Gives the text of a note, but for a file the digest of its blob: compare a file with an expected
// digest, not with its bytes.
QByteArray EditAccount::content(const QString &uid) const {
  const QJsonObject properties = doc(uid).value("properties").toObject();
  if (properties.contains("note:note"))
    return properties.value("note:note").toString().toUtf8();
  return properties.value("file:content").toObject().value("digest").toString().toUtf8();
}

// The scheme and the trailing slash are cut because the link supplies its own: a base URL ending
// in `host:8080/app/` contributes `host:8080/app`. One arg() call fills all four places, so a % in
// the file name is not taken for a placeholder.
QString EditAccount::link(const QString &uid, const QString &file_name, bool download_url) const {
  QString server_part = server.baseUrl();
  server_part.replace("http://", "");
  if (server_part.endsWith('/'))
    server_part.chop(1);
  return QString("ovtessal://edit/http/%1/user/alice/repo/default/ovdocid/%2/filename/%3/downloadUrl/%4")
      .arg(server_part, uid, file_name,
           download_url ? QString("tessalfiles/default/%1/blobholder:0/%2").arg(uid, file_name) : QString());
}

int EditAccount::open(const QString &url) {
  return client.run({url}, 60000).exit_code;
}

void EditAccount::editor(const QString &mode, const QByteArray &content) {
  // A release left over from an earlier run would let the next editor go at once.
  QFile::remove(QDir(control_.path()).filePath("release"));
  write(QDir(control_.path()).filePath("mode"), mode.toUtf8());
  // Null and empty differ: a null array removes the file, while an empty one that is not null
  // leaves an empty file.
  if (content.isNull())
    QFile::remove(QDir(control_.path()).filePath("content"));
  else
    write(QDir(control_.path()).filePath("content"), content);
}

void EditAccount::release_editor() {
  write(QDir(control_.path()).filePath("release"), "1");
}

int EditAccount::editor_starts() const {
  return read(QDir(control_.path()).filePath("starts")).count('\n');
}

int EditAccount::editor_ends() const {
  return read(QDir(control_.path()).filePath("done")).count('\n');
}

namespace {
// The piece after the last newline is empty and skipped; a line without the field still adds an
// entry, 0.0.
QList<double> times(const QString &file, const char *field) {
  QList<double> found;
  for (const QByteArray &line : read(file).split('\n'))
    if (!line.isEmpty())
      found << QJsonDocument::fromJson(line).object().value(field).toDouble();
  return found;
}
} // namespace

QList<double> EditAccount::editor_start_times() const {
  return times(QDir(control_.path()).filePath("starts"), "start");
}

QList<double> EditAccount::editor_end_times() const {
  return times(QDir(control_.path()).filePath("done"), "end");
}

QString EditAccount::edit_folder() const {
  return QDir(client.appHome()).filePath("edit");
}

QString EditAccount::log() const {
  return QString::fromUtf8(read(QDir(client.appHome()).filePath("logs/ovtessal.log")));
}

bool EditAccount::wait_log(const QString &text, int timeout_ms) const {
  return wait_until([&] { return log().contains(text); }, timeout_ms);
}

int EditAccount::requests(const QString &part, qint64 since) const {
  int count = 0;
  for (const QJsonValue &entry : server.requestLog(since))
    if (entry.toObject().value("path").toString().contains(part))
      ++count;
  return count;
}

qint64 EditAccount::last_request() const {
  const auto reply = server.request("GET", "__test__/requests?since=0");
  return reply.json().value("last").toVariant().toLongLong();
}

std::string EditAccount::dump() const {
  // The lines of Direct Edit, the auto-locker and the URL hand-over: the rest is polling.
  QString out = "log:\n";
  for (const QString &line : log().split('\n'))
    if (line.contains("direct_edit") || line.contains("autolocker") || line.contains("protocol") ||
        line.contains("handover") || line.contains("ERROR") || line.contains("WARNING"))
      out += line.left(400) + "\n";
  // Keeps the end of the text, so the newest lines survive when there are more than 12000
  // characters.
  return out.right(12000).toStdString();
}

} // namespace ovtessal::test_support
