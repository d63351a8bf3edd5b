#include "tests/support/sync_harness.h"

#include "ovtessal/core/options.h"
#include "ovtessal/engine/engine.h"
#include "ovtessal/engine/queue_manager.h"
#include "ovtessal/engine/watcher/local_watcher.h"
#include "ovtessal/engine/watcher/remote_watcher.h"
#include "ovtessal/manager.h"
#include "ovtessal/osi/os_integration.h"
#include "tests/support/wait_until.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTimer>

#include <stdexcept>

namespace ovtessal::test_support {

namespace {

// How long the engine must stay quiet before it counts as idle: file-system events of a change
// just made are still on their way for a few milliseconds.
constexpr int QUIET_MS = 100;
// How often the engine's state is looked at between its signals.
constexpr int CHECK_MS = 5;

QString content_digest(const QJsonObject &doc) {
  return doc.value("properties").toObject().value("file:content").toObject().value("digest").toString();
}

} // namespace

SyncHarness::SyncHarness() : SyncHarness(Setup()) {}

SyncHarness::SyncHarness(const Setup &setup) {
  if (!tmp_.isValid())
    throw std::runtime_error("cannot create a temporary folder");
  Options::reset();
  Feature::reset();
  EngineTypes::reset();
  Feature::synchronization = true;
  home_ = tmp_.filePath("home");
  const QString user_home = tmp_.filePath("user");
  QDir().mkpath(user_home);
  root_ = QDir(user_home).filePath("Orvane Tessal");
  // Local deletions go to a trash of the temporary home, not to the one of whoever runs the tests.
  saved_data_home_ = qgetenv("XDG_DATA_HOME");
  had_data_home_ = qEnvironmentVariableIsSet("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", QFile::encodeName(QDir(user_home).filePath(".local/share")));
  Options::set("ovtessal_home", OptionValue::path(home_), Setter::CLI);
  Options::set("home", OptionValue::path(user_home), Setter::CLI);
  // The remote watcher polls at every turn of its loop, and at once when run_until_idle asks.
  Options::set("delay", 0, Setter::CLI);
  // The engine at a test's pace: local events gathered for a few milliseconds instead of a second,
  // a pair in use tried again at the next look at the error map, which comes every few
  // milliseconds. The paths stay those of the defaults.
  Options::set("local_event_batch_ms", 20, Setter::CLI);
  Options::set("pair_in_use_delay", 0, Setter::CLI);
  Options::set("error_check_interval_ms", 20, Setter::CLI);

  DevServerHarness::Options server_options;
  server_options.in_process = true;
  server_ = std::make_unique<DevServerHarness>(server_options);
  const QJsonObject ws = server_->control(
      "documents/create",
      {{"as", "alice"}, {"parent", "/default-domain/workspaces"}, {"type", "Workspace"}, {"title", "Team"}});
  ws_uid_ = ws.value("uid").toString();
  ws_path_ = ws.value("path").toString();
  server_->control("sync-roots", {{"as", "alice"}, {"doc", ws_uid_}});
  if (setup.before_start)
    setup.before_start(*this);

  manager_ = std::make_unique<Manager>(home_, std::make_unique<MemoryOSIntegration>());
  engine_ = dynamic_cast<Engine *>(manager_->accounts().bind_server(root_, server_->baseUrl(), "alice",
                                                                    "alice-password", {}, {}, false, true));
  if (!engine_)
    throw std::runtime_error("the account could not be bound");
  if (RemoteWatcher *watcher = engine_->remote_watcher()) {
    auto count = [this] { ++polls_; };
    QObject::connect(watcher, &RemoteWatcher::initiate, watcher, count, Qt::DirectConnection);
    QObject::connect(watcher, &RemoteWatcher::updated, watcher, count, Qt::DirectConnection);
  }
  engine_->start();

  // The synchronization root comes down as the only folder of the local root.
  if (!wait_until(
          [&] {
            const QStringList found = QDir(root_).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            if (found.size() == 1)
              ws_local_ = found.first();
            return !ws_local_.isEmpty();
          },
          30000))
    throw std::runtime_error("the workspace did not come down");
  if (setup.idle_at_start && !run_until_idle())
    throw std::runtime_error("the engine did not become idle after its start");
}

SyncHarness::~SyncHarness() {
  if (engine_)
    engine_->stop();
  manager_.reset();
  server_.reset();
  Options::reset();
  Feature::reset();
  EngineTypes::reset();
  if (had_data_home_)
    qputenv("XDG_DATA_HOME", saved_data_home_);
  else
    qunsetenv("XDG_DATA_HOME");
}

QString SyncHarness::trash() const {
  return tmp_.filePath("user/.local/share/Trash/files");
}

bool SyncHarness::quiet() {
  QueueManager *queue = engine_->queue();
  LocalWatcher *watcher = engine_->local_watcher();
  // Pairs set aside for a later try (a pair in use, a server error) still have work to do.
  return queue && queue->get_overall_size() == 0 && queue->get_errors_count() == 0 && !queue->active() &&
         (!watcher || watcher->empty_events());
}

bool SyncHarness::run_until_idle(int timeout_ms) {
  // The main event loop runs (the queue manager and its error map live on this thread) and the
  // engine's state is looked at again whenever it signals the end of work, a poll or an error, and
  // at a short tick for what comes without a signal (file-system events reaching the local
  // watcher). The looks come from the event loop, never from inside the engine's own calls.
  QEventLoop loop;
  QElapsedTimer elapsed;
  elapsed.start();
  // A poll that was under way at the call may have missed a server change just made: the one
  // after it cannot.
  int polls_needed = polls_.load() + 2;
  QElapsedTimer quiet_for;
  bool was_quiet = false;
  int asked_at = -1;
  const auto check = [&] {
    if (elapsed.elapsed() >= timeout_ms) {
      loop.exit(1);
      return;
    }
    if (!quiet()) {
      // The server reads back what the work did.
      polls_needed = std::max(polls_needed, polls_.load() + 1);
      was_quiet = false;
      return;
    }
    if (!was_quiet)
      quiet_for.start();
    was_quiet = true;
    if (quiet_for.elapsed() >= QUIET_MS && polls_.load() >= polls_needed) {
      loop.exit(0);
      return;
    }
    // The polls still needed come at once rather than at the watcher's pace.
    if (polls_.load() < polls_needed && polls_.load() != asked_at) {
      asked_at = polls_.load();
      if (RemoteWatcher *watcher = engine_->remote_watcher())
        watcher->poll_now();
    }
  };
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, &loop, check);
  tick.start(CHECK_MS);
  if (QueueManager *queue = engine_->queue()) {
    // Not newItem: the queue manager sends it each time it is asked whether it is active.
    QObject::connect(queue, &QueueManager::newError, &loop, check, Qt::QueuedConnection);
    QObject::connect(queue, &QueueManager::queueFinishedProcessing, &loop, check, Qt::QueuedConnection);
  }
  if (RemoteWatcher *watcher = engine_->remote_watcher())
    QObject::connect(watcher, &RemoteWatcher::updated, &loop, check, Qt::QueuedConnection);
  QObject::connect(engine_, &Engine::syncCompleted, &loop, check, Qt::QueuedConnection);
  QObject::connect(engine_, &Engine::syncPartialCompleted, &loop, check, Qt::QueuedConnection);
  return loop.exec() == 0;
}

// Local side

QString SyncHarness::local(const QString &rel) const {
  const QString ws = QDir(root_).filePath(ws_local_);
  return rel.isEmpty() ? ws : QDir(ws).filePath(rel);
}

void SyncHarness::write(const QString &rel, const QByteArray &content) const {
  const QString path = local(rel);
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
    throw std::runtime_error("cannot write " + path.toStdString());
}

QByteArray SyncHarness::read(const QString &rel) const {
  QFile file(local(rel));
  if (!file.open(QIODevice::ReadOnly))
    return {};
  return file.readAll();
}

void SyncHarness::make_folder(const QString &rel) const {
  if (!QDir().mkpath(local(rel)))
    throw std::runtime_error("cannot make " + local(rel).toStdString());
}

void SyncHarness::rename(const QString &from, const QString &to) const {
  if (!QDir().rename(local(from), local(to)))
    throw std::runtime_error("cannot rename " + local(from).toStdString());
}

void SyncHarness::remove(const QString &rel) const {
  const QString path = local(rel);
  const bool removed = QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path);
  if (!removed)
    throw std::runtime_error("cannot remove " + path.toStdString());
}

// Server side

QString SyncHarness::server_path(const QString &rel) const {
  return ws_path_ + (rel.isEmpty() ? QString() : "/" + rel);
}

QJsonObject SyncHarness::remote_file(const QString &parent_rel, const QString &title,
                                     const QByteArray &content, const QString &as) const {
  return server_->control("documents/create", {{"as", as},
                                               {"parent", server_path(parent_rel)},
                                               {"title", title},
                                               {"contentBase64", QString::fromLatin1(content.toBase64())}});
}

QJsonObject SyncHarness::remote_folder(const QString &parent_rel, const QString &title,
                                       const QString &as) const {
  return server_->control(
      "documents/create",
      {{"as", as}, {"parent", server_path(parent_rel)}, {"title", title}, {"type", "Folder"}});
}

QJsonObject SyncHarness::remote_modify(const QString &rel, const QByteArray &content,
                                       const QString &as) const {
  const QString name = rel.mid(rel.lastIndexOf('/') + 1);
  return server_->control("documents/modify", {{"as", as},
                                               {"doc", server_path(rel)},
                                               {"name", name},
                                               {"contentBase64", QString::fromLatin1(content.toBase64())}});
}

QJsonObject SyncHarness::remote_rename(const QString &rel, const QString &name, const QString &as) const {
  return server_->control("documents/rename", {{"as", as}, {"doc", server_path(rel)}, {"name", name}});
}

QJsonObject SyncHarness::remote_move(const QString &rel, const QString &target_rel, const QString &as) const {
  return server_->control("documents/move",
                          {{"as", as}, {"doc", server_path(rel)}, {"target", server_path(target_rel)}});
}

void SyncHarness::remote_delete(const QString &rel, const QString &as) const {
  server_->control("documents/delete", {{"as", as}, {"doc", server_path(rel)}});
}

std::optional<QJsonObject> SyncHarness::remote(const QString &rel) const {
  try {
    const QJsonObject doc = server_->control("documents/get", {{"doc", server_path(rel)}, {"as", "alice"}});
    if (doc.value("isTrashed").toBool())
      return std::nullopt;
    return doc;
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

// The trees and the pairs

QMap<QString, QString> SyncHarness::local_tree() const {
  QMap<QString, QString> tree;
  const QDir ws(local());
  QDirIterator it(ws.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString rel = ws.relativeFilePath(path);
    tree.insert(rel,
                it.fileInfo().isDir() ? QStringLiteral("folder") : QString::fromLatin1(file_md5_hex(path)));
  }
  return tree;
}

void SyncHarness::server_walk(const QString &uid, const QString &prefix, QMap<QString, QString> &tree) const {
  const QJsonObject params{
      {"query", QString("SELECT * FROM Document WHERE ecm:parentId = '%1' AND ecm:isTrashed = 0").arg(uid)}};
  const HttpReply reply =
      server_->request("POST", "api/v1/automation/Document.Query",
                       QJsonDocument(QJsonObject{{"params", params}}).toJson(QJsonDocument::Compact),
                       {{"Authorization", "Basic " + QByteArray("alice:alice-password").toBase64()},
                        {"Content-Type", "application/json"},
                        {"properties", "*"}});
  if (reply.status != 200)
    throw std::runtime_error("cannot list the server folder " + uid.toStdString() + ": " +
                             reply.body.toStdString());
  for (const auto &value : reply.json().value("entries").toArray()) {
    const QJsonObject entry = value.toObject();
    const QString path = prefix + entry.value("title").toString();
    if (entry.value("facets").toArray().contains(QJsonValue("Folderish"))) {
      tree.insert(path, QStringLiteral("folder"));
      server_walk(entry.value("uid").toString(), path + "/", tree);
    } else {
      tree.insert(path, content_digest(entry));
    }
  }
}

QMap<QString, QString> SyncHarness::server_tree() const {
  QMap<QString, QString> tree;
  server_walk(ws_uid_, {}, tree);
  return tree;
}

std::optional<PairRow> SyncHarness::pair(const QString &rel) const {
  const QString path = ws_local_ + (rel.isEmpty() ? QString() : "/" + rel);
  return DatabaseReader(manager_->get_engine_db(engine_->uid())).pair(QStringList{"/" + path, path});
}

QList<PairRow> SyncHarness::pairs() const {
  return DatabaseReader(manager_->get_engine_db(engine_->uid())).pairs();
}

namespace {

// Names compared in their composed form: a server name written decomposed is stored composed here.
QMap<QString, QString> composed(const QMap<QString, QString> &tree) {
  QMap<QString, QString> out;
  for (auto it = tree.begin(); it != tree.end(); ++it)
    out.insert(it.key().normalized(QString::NormalizationForm_C), it.value());
  return out;
}

} // namespace

QString SyncHarness::differences() const {
  const QMap<QString, QString> here = composed(local_tree());
  const QMap<QString, QString> there = composed(server_tree());
  QStringList keys = here.keys() + there.keys();
  keys.removeDuplicates();
  keys.sort();
  QString out;
  for (const QString &key : std::as_const(keys)) {
    if (!here.contains(key))
      out += key + ": only on the server\n";
    else if (!there.contains(key))
      out += key + ": only here\n";
    else if (here.value(key) != there.value(key))
      out += key + ": content " + here.value(key) + " here, " + there.value(key) + " on the server\n";
  }
  keys.prepend(QString()); // the workspace itself
  for (const QString &key : std::as_const(keys)) {
    const std::optional<PairRow> row = pair(key);
    if (!row)
      out += (key.isEmpty() ? "(workspace)" : key) + ": no pair\n";
    else if (row->pair_state != PairState::Synchronized)
      out +=
          (key.isEmpty() ? "(workspace)" : key) + ": pair " + QString::fromStdString(row->describe()) + "\n";
  }
  return out;
}

} // namespace ovtessal::test_support
