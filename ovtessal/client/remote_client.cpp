#include "ovtessal/client/remote_client.h"

#include "ovtessal/client/proxy.h"
#include "ovtessal/client/remote_protocol.h"
#include "ovtessal/client/transfer_action.h"
#include "ovtessal/client/uploader/direct_transfer_uploader.h"
#include "ovtessal/client/uploader/sync_uploader.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_digest.h"
#include "ovtessal/core/utils_paths.h"
#include "ovtessal/core/utils_text.h"
#include "ovtessal/metrics/custom_poll_metrics.h"
#include "ovtessal/metrics/user_agent.h"

#include "orvane/digest.h"
#include "orvane/documents.h"
#include "orvane/errors.h"
#include "orvane/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSysInfo>
#include <QUrl>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.client.remote_client")

const QString TOP_LEVEL_FACTORY =
    QStringLiteral("org.orvane.tessal.service.impl.DefaultTopLevelFolderItemFactory#");

// Made once for the process: 500 answers are not retried (the server may have done part of the
// work).
const bool process_settings_made = [] {
  orvane::Settings::discard_retry_status(500);
  return true;
}();

QByteArray json_text(const QJsonObject &map) {
  return QJsonDocument(map).toJson(QJsonDocument::Compact);
}

// The part after the last "#" of an id.
QString uid_of(const QString &id) {
  const int hash = id.lastIndexOf('#');
  return hash >= 0 ? id.mid(hash + 1) : id;
}

// Data and size on the disk (the name is the rename's business).
void fsync_file(const QString &path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fdatasync(fd);
    ::close(fd);
  }
}

qint64 mib(double value) {
  return qint64(value * 1048576.0);
}

// Hashes a download while its bytes are written, on a thread of its own once a first block is
// full, so that the check costs no second pass over the file and the receiving thread never waits
// on the hash (blocks are queued, at most QUEUED of them, then the writer waits); a download
// within one block is hashed at the end by the receiving thread. `start(kept)` begins again: the first
// `kept` bytes are read back from the file (the part a resumed download keeps), then every block
// that `add` gives, in order.
class StreamDigest {
public:
  StreamDigest(QString algorithm, QString path) : algorithm_(std::move(algorithm)), path_(std::move(path)) {}
  ~StreamDigest() { stop(); }
  StreamDigest(const StreamDigest &) = delete;
  StreamDigest &operator=(const StreamDigest &) = delete;

  void start(qint64 kept) {
    stop();
    hash_ = orvane::get_digest_hash(algorithm_);
    if (!hash_) {
      throw UnknownDigest(algorithm_);
    }
    kept_ = kept;
    started_ = true;
    closed_ = abandoned_ = failed_ = false;
    current_.clear();
  }

  void add(const char *data, qint64 size) {
    if (!started_) {
      return;
    }
    while (size > 0) {
      if (current_.capacity() < std::size_t(FILE_BUFFER_SIZE)) {
        current_.reserve(std::size_t(FILE_BUFFER_SIZE));
      }
      const qint64 room = FILE_BUFFER_SIZE - qint64(current_.size());
      const qint64 n = std::min(room, size);
      current_.insert(current_.end(), data, data + n);
      data += n;
      size -= n;
      if (qint64(current_.size()) == FILE_BUFFER_SIZE) {
        push();
      }
    }
  }

  bool started() const { return started_; }

  // The digest of everything given since the last start; UNACCESSIBLE_HASH when the kept part
  // could not be read back.
  QString finish() {
    if (!worker_.joinable()) {
      // Everything fits in the first block: hashed here, without a thread of its own.
      started_ = false;
      if (kept_ > 0 && !hash_prefix(*hash_, kept_)) {
        return UNACCESSIBLE_HASH;
      }
      hash_->update(current_.data(), qint64(current_.size()));
      current_.clear();
      return hash_->hexdigest();
    }
    push();
    {
      std::lock_guard guard(lock_);
      closed_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) {
      worker_.join();
    }
    started_ = false;
    return failed_ ? UNACCESSIBLE_HASH : result_;
  }

private:
  static constexpr std::size_t QUEUED = 8;

  void push() {
    if (current_.empty()) {
      return;
    }
    if (!worker_.joinable()) {
      worker_ = std::thread(
          [this, kept = kept_, hash = std::move(hash_)]() mutable { run(kept, std::move(hash)); });
    }
    std::vector<char> block;
    {
      std::unique_lock guard(lock_);
      changed_.wait(guard, [this] { return queue_.size() < QUEUED; });
      queue_.push_back(std::move(current_));
      if (!spare_.empty()) {
        block = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    changed_.notify_all();
    block.clear();
    current_ = std::move(block);
  }

  void run(qint64 kept, std::unique_ptr<orvane::DigestHash> hash) {
    bool failed = false;
    if (kept > 0) {
      failed = !hash_prefix(*hash, kept);
    }
    while (true) {
      std::vector<char> block;
      {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return abandoned_ || closed_ || !queue_.empty(); });
        if (abandoned_ || queue_.empty()) {
          break;
        }
        block = std::move(queue_.front());
        queue_.pop_front();
      }
      changed_.notify_all();
      if (!failed) {
        hash->update(block.data(), qint64(block.size()));
      }
      std::lock_guard guard(lock_);
      spare_.push_back(std::move(block));
    }
    std::lock_guard guard(lock_);
    failed_ = failed;
    if (!failed && !abandoned_) {
      result_ = hash->hexdigest();
    }
  }

  bool hash_prefix(orvane::DigestHash &hash, qint64 kept) {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
      qCWarning(lc).noquote() << "Cannot read back" << path_ << "to check it:" << file.errorString();
      return false;
    }
    QByteArray buffer(int(FILE_BUFFER_SIZE), Qt::Uninitialized);
    for (qint64 left = kept; left > 0;) {
      {
        std::lock_guard guard(lock_);
        if (abandoned_) {
          return false;
        }
      }
      const qint64 n = file.read(buffer.data(), std::min<qint64>(left, buffer.size()));
      if (n <= 0) {
        qCWarning(lc).noquote() << "Cannot read back" << path_ << "to check it:" << file.errorString();
        return false;
      }
      hash.update(buffer.constData(), n);
      left -= n;
    }
    return true;
  }

  void stop() {
    if (!worker_.joinable()) {
      return;
    }
    {
      std::lock_guard guard(lock_);
      abandoned_ = true;
    }
    changed_.notify_all();
    worker_.join();
    std::lock_guard guard(lock_);
    for (auto &block : queue_) {
      spare_.push_back(std::move(block));
    }
    queue_.clear();
  }

  const QString algorithm_;
  const QString path_;
  std::unique_ptr<orvane::DigestHash> hash_; // until the worker takes it
  qint64 kept_ = 0;
  std::thread worker_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> queue_;
  std::vector<std::vector<char>> spare_;
  std::vector<char> current_;
  bool started_ = false;
  bool closed_ = false;
  bool abandoned_ = false;
  bool failed_ = false;
  QString result_;
};

} // namespace

struct Remote::ProxyHolder {
  std::mutex lock;
  ProxySettings settings;

  void set(ProxySettings value) {
    std::lock_guard guard(lock);
    settings = std::move(value);
  }
  // The proxy for a request of the authentication to `url` ("" for a direct connection).
  QString for_url(const QUrl &url) {
    ProxySettings current;
    {
      std::lock_guard guard(lock);
      current = settings;
    }
    if (!current) {
      return {};
    }
    try {
      return current(url.toString()).for_url(url);
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << "Bad proxy settings for"
                              << url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)
                              << "- connecting directly:" << error.what();
      return {};
    }
  }
};

Remote::Remote(Settings settings)
    : dao_(settings.dao), user_id_(settings.user_id), device_id_(settings.device_id),
      version_(settings.version), timeout_(settings.timeout > 0 ? settings.timeout : TIMEOUT),
      download_check_(std::move(settings.download_callback)),
      upload_check_(std::move(settings.upload_callback)), reporter_(settings.reporter),
      token_listener_(std::move(settings.token_listener)), proxy_(std::make_shared<ProxyHolder>()) {
  Q_UNUSED(process_settings_made);
  auth_context_ = settings.auth_context ? *settings.auth_context : AuthContext::from_options();
  // The authorization server is reached as the client reaches its server: same verification,
  // certificate and proxy settings (followed when they change).
  auth_context_.verify = settings.verify;
  auth_context_.cert = settings.cert;
  auth_context_.oauth2_proxies = orvane::Proxies();
  auth_context_.oauth2_proxies.resolver = [holder = proxy_](const QUrl &url) { return holder->for_url(url); };
  qCDebug(lc).noquote() << QString("SSL verify: %1-> will be changed to %2")
                               .arg(settings.verify.enabled ? "True" : "False")
                               .arg(settings.verify.enabled
                                        ? (settings.verify.ca_bundle.isEmpty() ? QStringLiteral("True")
                                                                               : settings.verify.ca_bundle)
                                        : QStringLiteral("False"));
  client_ = std::make_unique<orvane::Client>(settings.url, nullptr, APP_NAME, settings.version,
                                             settings.repository, settings.verify, settings.cert);
  if (!settings.token.empty()) {
    install_authentication(settings.token);
  } else {
    // Binding: the password obtains the token once, through the token authentication.
    install_authentication(Token(QString()));
    client_->set_auth(std::make_shared<orvane::BasicAuth>(settings.user_id, settings.password));
  }
  // Ordinary requests give up after the client's timeout without a byte; downloads, batch
  // completion and linking use the transfer timeout.
  client_->set_timeout(timeout_);
  set_headers();
  if (settings.proxy) {
    set_proxy(settings.proxy);
  }
  try {
    has_s3_ = client_->uploads().has_s3();
  } catch (const orvane::ConnectionError &error) {
    // Binding with a password asks for a token next: a server that cannot be reached or does
    // not answer fails the bind now rather than after a second wait.
    if (settings.token.empty())
      throw;
    qCInfo(lc).noquote() << "Cannot tell whether the server offers direct S3 uploads:" << error.message();
  } catch (const orvane::OrvaneError &error) {
    qCInfo(lc).noquote() << "Cannot tell whether the server offers direct S3 uploads:" << error.message();
  }
  metrics_ = std::make_unique<CustomPollMetrics>([this](const QJsonObject &metrics) {
    orvane::Request r;
    r.url = client_->api_path() + QStringLiteral("/me");
    r.headers = request_metrics_header(metrics);
    const int timeout = int(Options::get_int("timeout"));
    r.timeout = timeout > 0 ? timeout : TIMEOUT;
    client_->send(r);
  });
  if (settings.start_metrics) {
    metrics_->start();
  }
}

Remote::~Remote() {
  if (metrics_) {
    metrics_->stop();
  }
}

void Remote::set_headers() {
  const std::pair<QByteArray, QByteArray> headers[] = {
      {"X-User-Id", user_id_.toUtf8()},
      {"X-Device-Id", device_id_.toUtf8()},
      {"Cache-Control", "no-cache"},
      {"User-Agent", user_agent().toUtf8()},
  };
  for (const auto &[name, value] : headers) {
    check_header_value(name, value);
    client_->set_header(name, value);
  }
  reload_global_headers();
}

QJsonObject Remote::global_metrics() const {
  QJsonObject map;
  map["installation.type"] = Options::get_bool("system_wide") ? "system" : "user";
  map["execution.session.uid"] = Options::get_string("session_uid");
  map["metrics.custom"] = Options::custom_metrics() ? 1 : 0;
  map["metrics.ga"] = Options::get_bool("use_analytics") ? 1 : 0;
  map["metrics.sentry"] = Options::use_sentry() ? 1 : 0;
  map["updater.channel"] = Options::get_string("channel");
  map["execution.locale"] = Options::get_string("locale");
  map["os.machine"] = QSysInfo::currentCpuArchitecture();
  map["os.locale"] = utils::get_current_locale();
  for (const QString &name : Feature::names()) {
    map["feature." + name] = Feature::get(name) ? 1 : 0;
  }
  return map;
}

void Remote::reload_global_headers() {
  const QByteArray value = json_text(global_metrics());
  check_header_value(METRICS_GLOBAL_HEADER, value);
  client_->set_header(METRICS_GLOBAL_HEADER, value);
}

orvane::Headers Remote::request_metrics_header(const QJsonObject &metrics) {
  orvane::Headers headers;
  if (!metrics.isEmpty()) {
    const QByteArray value = json_text(metrics);
    check_header_value(METRICS_REQUEST_HEADER, value);
    headers.set(METRICS_REQUEST_HEADER, value);
  }
  return headers;
}

// ---------------------------------------------------------------------------------------------
// Named operations

orvane::Response Remote::execute(orvane::Operation operation) {
  for (const auto &[name, value] : operation.headers.items()) {
    check_header_value(name, value);
  }
  try {
    return client_->execute(operation);
  } catch (const orvane::HTTPError &error) {
    if (error.status == 404) {
      throw NotFound(QStringLiteral("Response code not found"));
    }
    throw;
  }
}

QJsonValue Remote::execute(const QString &command, const QString &input, const QJsonObject &params,
                           const orvane::Headers &headers) {
  orvane::Operation operation;
  operation.command = command;
  operation.input = input;
  operation.params = params;
  operation.headers = headers;
  return execute(operation).json();
}

QJsonObject Remote::get_filesystem_root_info() {
  return execute(QStringLiteral("OrvaneTessal.GetTopLevelFolder")).toObject();
}

std::optional<QJsonObject> Remote::get_fs_item(const QString &fs_item_id, const QString &parent_fs_item_id) {
  if (fs_item_id.isEmpty()) {
    qCWarning(lc).noquote() << "get_fs_item() called without fs_item_id";
    return std::nullopt;
  }
  QJsonObject params{{"id", fs_item_id}};
  if (!parent_fs_item_id.isEmpty()) {
    params["parentId"] = parent_fs_item_id;
  }
  const QJsonValue answer = execute(QStringLiteral("OrvaneTessal.GetFileSystemItem"), QString(), params);
  if (!answer.isObject() || answer.toObject().isEmpty()) {
    return std::nullopt;
  }
  return answer.toObject();
}

RemoteFileInfo Remote::get_fs_info(const QString &fs_item_id, const QString &parent_fs_item_id) {
  const std::optional<QJsonObject> item = get_fs_item(fs_item_id, parent_fs_item_id);
  if (!item) {
    throw NotFound(QStringLiteral("Could not find %1 on %2").arg(fs_item_id, host()));
  }
  RemoteFileInfo info = RemoteFileInfo::from_dict(*item);
  if (is_sync_root(info)) {
    info.name = expand_sync_root_name(info);
  }
  return info;
}

QList<RemoteFileInfo> Remote::to_infos(const QJsonValue &items) const {
  QList<RemoteFileInfo> infos;
  for (const QJsonValue &item : items.toArray()) {
    infos << RemoteFileInfo::from_dict(item);
  }
  return infos;
}

QList<RemoteFileInfo> Remote::get_fs_children(const QString &fs_item_id, bool filtered) {
  const QJsonValue answer =
      execute(QStringLiteral("OrvaneTessal.GetChildren"), QString(), {{"id", fs_item_id}});
  QList<RemoteFileInfo> children = to_infos(answer);
  if (filtered && dao_) {
    QList<RemoteFileInfo> kept;
    for (const RemoteFileInfo &child : children) {
      if (dao_->is_filter(child.path)) {
        qCDebug(lc).noquote() << "Filtering out item" << child.to_text();
        continue;
      }
      kept << child;
    }
    return kept;
  }
  return children;
}

Remote::Descendants Remote::scroll_descendants(const QString &fs_item_id, const QString &scroll_id,
                                               int batch_size) {
  QJsonObject params{{"id", fs_item_id}, {"batchSize", batch_size}};
  if (!scroll_id.isEmpty()) {
    params["scrollId"] = scroll_id;
  }
  const QJsonValue answer = execute(QStringLiteral("OrvaneTessal.ScrollDescendants"), QString(), params);
  if (!answer.isObject() || answer.toObject().isEmpty()) {
    throw ScrollDescendantsError(
        answer.isObject()
            ? QString::fromUtf8(json_text(answer.toObject()))
            : QString::fromUtf8(QJsonDocument(QJsonArray{answer}).toJson(QJsonDocument::Compact)));
  }
  const QJsonObject map = answer.toObject();
  return Descendants{map.value("scrollId").toString(), to_infos(map.value("fileSystemItems"))};
}

RemoteFileInfo Remote::make_folder(const QString &parent_id, const QString &name, bool overwrite) {
  const QJsonValue answer = execute(QStringLiteral("OrvaneTessal.CreateFolder"), QString(),
                                    {{"parentId", parent_id}, {"name", name}, {"overwrite", overwrite}});
  return RemoteFileInfo::from_dict(answer);
}

RemoteFileInfo Remote::stream_file(const QString &parent_id, const QString &file_path,
                                   const QString &filename, bool overwrite, const QString &engine_uid,
                                   std::optional<qint64> doc_pair, bool caller_removes_record) {
  UploadArgs args;
  args.path = file_path;
  args.command = QStringLiteral("OrvaneTessal.CreateFile");
  args.filename = filename;
  args.params = {{"parentId", parent_id}, {"overwrite", overwrite}};
  args.params["filename"] = filename.isEmpty() ? QFileInfo(file_path).fileName() : filename;
  args.engine_uid = engine_uid;
  args.doc_pair = doc_pair;
  args.caller_removes_record = caller_removes_record;
  return RemoteFileInfo::from_dict(upload(args));
}

RemoteFileInfo Remote::stream_update(const QString &fs_item_id, const QString &file_path,
                                     const QString &parent_fs_item_id, const QString &filename,
                                     const QString &engine_uid, std::optional<qint64> doc_pair,
                                     bool caller_removes_record) {
  UploadArgs args;
  args.path = file_path;
  args.command = QStringLiteral("OrvaneTessal.UpdateFile");
  args.filename = filename;
  args.params = {{"id", fs_item_id}};
  args.params["filename"] = filename.isEmpty() ? QFileInfo(file_path).fileName() : filename;
  if (!parent_fs_item_id.isEmpty()) {
    args.params["parentId"] = parent_fs_item_id;
  }
  args.engine_uid = engine_uid;
  args.doc_pair = doc_pair;
  args.caller_removes_record = caller_removes_record;
  return RemoteFileInfo::from_dict(upload(args));
}

void Remote::delete_(const QString &fs_item_id, const QString &parent_fs_item_id) {
  QJsonObject params{{"id", fs_item_id}};
  if (!parent_fs_item_id.isEmpty()) {
    params["parentId"] = parent_fs_item_id;
  }
  execute(QStringLiteral("OrvaneTessal.Delete"), QString(), params);
}

RemoteFileInfo Remote::rename(const QString &fs_item_id, const QString &new_name) {
  return RemoteFileInfo::from_dict(
      execute(QStringLiteral("OrvaneTessal.Rename"), QString(), {{"id", fs_item_id}, {"name", new_name}}));
}

RemoteFileInfo Remote::move(const QString &fs_item_id, const QString &new_parent_id) {
  return RemoteFileInfo::from_dict(execute(QStringLiteral("OrvaneTessal.Move"), QString(),
                                           {{"srcId", fs_item_id}, {"destId", new_parent_id}}));
}

QJsonObject Remote::get_changes(const QJsonValue &last_root_definitions, qint64 log_id) {
  return execute(QStringLiteral("OrvaneTessal.GetChangeSummary"), QString(),
                 {{"lowerBound", double(log_id)}, {"lastSyncActiveRootDefinitions", last_root_definitions}})
      .toObject();
}

bool Remote::register_as_root(const QString &ref) {
  execute(QStringLiteral("OrvaneTessal.SetSynchronization"), "doc:" + ref, {{"enable", true}});
  return true;
}

bool Remote::unregister_as_root(const QString &ref) {
  execute(QStringLiteral("OrvaneTessal.SetSynchronization"), "doc:" + ref, {{"enable", false}});
  return true;
}

QJsonObject Remote::fetch(const QString &ref, const orvane::Headers &headers, const QStringList &enrichers) {
  orvane::Operation operation;
  operation.command = QStringLiteral("Document.Fetch");
  operation.params = {{"value", ref}};
  operation.headers = headers;
  operation.enrichers = enrichers;
  return execute(operation).json().toObject();
}

QJsonObject Remote::query(const QString &text, int page_size) {
  return execute(QStringLiteral("Document.Query"), QString(), {{"query", text}, {"pageSize", page_size}})
      .toObject();
}

QJsonObject Remote::lock(const QString &ref) {
  return execute(QStringLiteral("Document.Lock"), "doc:" + ref).toObject();
}

void Remote::unlock(const QString &ref, const QJsonObject &metrics) {
  execute(QStringLiteral("Document.Unlock"), "doc:" + ref, {}, request_metrics_header(metrics));
}

QByteArray Remote::get_blob(const QString &ref, const QString &file_out, const QJsonObject &extra) {
  orvane::Operation operation;
  operation.command = QStringLiteral("Blob.Get");
  operation.input = "doc:" + ref;
  operation.params = extra;
  operation.file_out = file_out;
  const orvane::Response response = execute(operation);
  return file_out.isEmpty() ? response.body : QByteArray();
}

QByteArray Remote::get_blob(const OrvaneDocumentInfo &doc, const QString &file_out,
                            const QJsonObject &extra) {
  if (doc.doc_type.value_or(QString()) == QLatin1String("Note")) {
    return get_note(doc.uid, file_out);
  }
  return get_blob(doc.uid, file_out, extra);
}

QJsonObject Remote::personal_space() {
  return execute(QStringLiteral("UserWorkspace.Get")).toObject();
}

QJsonObject Remote::upload_folder(const QString &parent_path, const QJsonObject &params,
                                  const QJsonObject &metrics, const orvane::Headers &headers) {
  orvane::Headers all = request_metrics_header(metrics);
  all.update(headers);
  return execute(QStringLiteral("FileManager.CreateFolder"), parent_path, params, all).toObject();
}

void Remote::undelete(const QString &uid) {
  client_->documents().untrash(uid);
}

QJsonObject Remote::move2(const QString &doc_id, const QString &parent_ref, const QString &name) {
  const QString parent_uid = uid_of(parent_ref);
  if (parent_uid.isEmpty()) {
    qCInfo(lc).noquote() << "Parent's UID is empty, not performing move2().";
    return {};
  }
  return client_->documents().move(uid_of(doc_id), parent_uid, name);
}

// ---------------------------------------------------------------------------------------------
// REST requests

orvane::Response Remote::upload_folder_type(const QString &parent_path, const QJsonObject &entity,
                                            const orvane::Headers &headers) {
  for (const auto &[name, value] : headers.items()) {
    check_header_value(name, value);
  }
  orvane::Request r;
  r.method = "POST";
  r.url = client_->api_path() + "/path" + client_->documents().path_of(parent_path).section("/path", 1);
  r.headers = headers;
  r.headers.set("Content-Type", "application/json");
  r.body = json_text(entity);
  r.timeout = timeout_;
  return client_->send(r);
}

namespace {
// A configuration map of the server, or an empty map when it cannot be had (logged).
// A configuration document of the server: empty when the server has none (HTTP 404), no value when
// it did not answer.
std::optional<QJsonObject> fetch_configuration(orvane::Client &client, const QString &path, int timeout) {
  try {
    orvane::Request r;
    r.url = client.api_path() + path;
    r.timeout = timeout;
    return client.send(r).json().toObject();
  } catch (const ThreadInterrupt &) {
    // Stopped with its worker: no answer, and no reason to act as if the server sent none.
    throw;
  } catch (const orvane::HTTPError &error) {
    // A server that answers without a configuration for its clients is online: its defaults apply.
    if (error.status == 404)
      return QJsonObject();
    qCWarning(lc).noquote() << "Error getting server configuration:" << error.what();
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Error getting server configuration:" << error.what();
  }
  return std::nullopt;
}
} // namespace

std::optional<QJsonObject> Remote::get_server_configuration() {
  return fetch_configuration(*client_, QStringLiteral("/tessal/configuration"), timeout_);
}

QJsonObject Remote::get_config_types() {
  return fetch_configuration(*client_, QStringLiteral("/config/types"), timeout_).value_or(QJsonObject());
}

// ---------------------------------------------------------------------------------------------
// Downloads

QByteArray Remote::download_bytes(const QString &url) {
  orvane::Request r;
  r.url = download_path(host(), url);
  return client_->send(r).body;
}

QString Remote::download(const QString &url, const QString &file_path, const QString &file_out,
                         const QString &digest, std::optional<qint64> doc_pair, const QString &engine_uid,
                         bool is_direct_edit) {
  return download_record(url, file_path, file_out, digest, doc_pair, engine_uid, is_direct_edit, false);
}

QString Remote::download_record(const QString &url, const QString &file_path, const QString &file_out,
                                const QString &digest, std::optional<qint64> doc_pair,
                                const QString &engine_uid, bool is_direct_edit, bool drop_when_done) {
  qCDebug(lc).noquote()
      << QString("Downloading file from %1 to %2 with digest=%3").arg(url, file_out, digest);
  const QString relative = download_path(host(), url);
  const QFileInfo out_info(file_out);
  const qint64 present = out_info.exists() && out_info.isFile() ? out_info.size() : 0;

  // The record lets a transfer be paused and resumed. A new one is saved when the answer shows
  // more than one chunk to receive, before the rest of the bytes move: a file that arrives in one
  // chunk cannot be paused, and a restart continues from the partial file with or without it.
  std::optional<Download> record;
  if (dao_) {
    record = dao_->get_download(std::nullopt, file_path);
  }
  const auto ensure_record = [&](qint64 total) {
    if (!dao_ || record || (total >= 0 && total <= FILE_BUFFER_SIZE)) {
      return;
    }
    Download d;
    d.path = file_path;
    d.status = TransferStatus::ONGOING;
    d.tmpname = file_out;
    d.url = url;
    d.filesize = std::max<qint64>(total, 0);
    d.doc_pair = doc_pair;
    d.engine = engine_uid;
    d.is_direct_edit = is_direct_edit;
    dao_->save_download(d);
    record = d;
  };

  const double tmp_file_limit = Options::get_float("tmp_file_limit");
  const qint64 limit = mib(tmp_file_limit > 0 ? tmp_file_limit : 10.0);
  // The action is registered once the answer tells the whole size.
  QSharedPointer<RemoteDownloadAction> action;
  ActionScope scope;

  const utils::PathRelock relock(file_out, utils::unlock_path(file_out));

  orvane::Request r;
  r.url = relative;
  r.output_file = file_out;
  r.resume = present > 0;
  r.chunk_size = FILE_BUFFER_SIZE;
  // Long transfers never time out while bytes still arrive.
  r.timeout = TX_TIMEOUT;
  r.callbacks = download_callbacks();
  qint64 shown = -1;
  r.progress = [&](qint64 done, qint64 total) {
    if (!action) {
      ensure_record(total);
      action =
          Action::create<RemoteDownloadAction>(file_path, total, file_out, reporter_, engine_uid, doc_pair);
      scope.reset(action);
      action->chunk_size = FILE_BUFFER_SIZE;
      action->chunk_transfer_start_time_ns = double(monotonic_ns());
      action->set_progress(double(done));
      shown = done;
      qCDebug(lc).noquote()
          << QString("Download progression is %1% (data length is %2, chunked is %3, chunk size "
                     "is %4)")
                 .arg(action->get_percent(), 0, 'f', 2)
                 .arg(total)
                 .arg(total > limit ? "True" : "False")
                 .arg(FILE_BUFFER_SIZE);
    }
    // The progress moves by chunks: each change is signalled to the interface.
    if (done - shown >= FILE_BUFFER_SIZE || done == total) {
      action->set_progress(double(done));
      shown = done;
    }
  };
  // The digest is computed while the bytes are written (after the part a resumed download keeps,
  // read back first); it starts again whenever the library writes the file from the start.
  const bool check_disabled = Options::disabled_file_integrity_check();
  const std::optional<QString> algorithm =
      check_disabled ? std::nullopt : orvane::get_digest_algorithm(digest);
  std::optional<StreamDigest> stream;
  if (algorithm) {
    stream.emplace(*algorithm, file_out);
    r.observer.start = [&stream](qint64 kept) { stream->start(kept); };
    r.observer.data = [&stream](const char *data, qint64 size) { stream->add(data, size); };
  }
  const orvane::Response response = client_->send(r);
  const qint64 total = QFileInfo(file_out).size();
  if (present > 0 && !response.resumed) {
    qCInfo(lc).noquote() << "The server sent the whole file again, the partial file was rewritten";
  }

  // Chunked downloads show the end of the check as a verification action.
  const auto check = [&](const QSharedPointer<FileAction> &chunked) {
    if (check_disabled) {
      qCDebug(lc).noquote() << "disabled_file_integrity_check is True, skipping file integrity check then";
      return;
    }
    if (!algorithm) {
      qCDebug(lc).noquote()
          << QString("Empty or non-standard digest %1, skipping the file integrity check").arg(digest);
      return;
    }
    ActionScope verifying;
    QSharedPointer<VerificationAction> verification;
    if (chunked) {
      ActionScope(chunked).finish();
      verification = Action::create<VerificationAction>(chunked->filepath(), total, reporter_,
                                                        chunked->engine(), chunked->doc_pair());
      verifying.reset(verification);
    }
    const QString computed =
        stream->started() ? stream->finish() : utils::compute_digest(file_out, *algorithm);
    if (verification) {
      verification->set_progress(double(total));
    }
    verifying.finish();
    if (computed != digest) {
      throw orvane::CorruptedFile(file_out, digest, computed);
    }
  };

  try {
    if (total > limit && action) {
      action->set_progress(double(total));
      check(action);
    } else {
      fsync_file(file_out);
      scope.finish();
      check({});
    }
  } catch (const orvane::CorruptedFile &) {
    qCWarning(lc).noquote() << "Removing the temporary file as it seems it is now untrustable";
    QFile::remove(file_out);
    throw;
  }
  if (dao_ && record) {
    if (drop_when_done) {
      // Marking it done would only precede its removal.
      dao_->remove_transfer(TransferKind::Download, std::nullopt, file_path);
    } else {
      record->status = TransferStatus::DONE;
      record->progress = 100.0;
      dao_->set_transfer_status(TransferKind::Download, *record);
    }
  }
  return file_out;
}

QString Remote::stream_content(const QString &fs_item_id, const QString &file_path, const QString &file_out,
                               const QString &parent_fs_item_id,
                               const std::optional<RemoteFileInfo> &fs_item_info,
                               std::optional<qint64> doc_pair, const QString &engine_uid) {
  const RemoteFileInfo info = fs_item_info ? *fs_item_info : get_fs_info(fs_item_id, parent_fs_item_id);
  if (!info.download_url) {
    throw NotFound(QStringLiteral("Could not find %1 on %2").arg(fs_item_id, host()));
  }
  download_record(*info.download_url, file_path, file_out, info.digest.value_or(QString()), doc_pair,
                  engine_uid, false, true);
  return file_out;
}

void Remote::check_integrity(const QString &digest, const QSharedPointer<FileAction> &download_action) {
  const QString file = download_action->tmppath();
  if (Options::disabled_file_integrity_check()) {
    qCDebug(lc).noquote() << "disabled_file_integrity_check is True, skipping file integrity check then";
    return;
  }
  const std::optional<QString> algorithm = orvane::get_digest_algorithm(digest);
  if (!algorithm) {
    qCDebug(lc).noquote()
        << QString("Empty or non-standard digest %1, skipping the file integrity check").arg(digest);
    return;
  }
  ActionScope(download_action).finish();
  const QSharedPointer<VerificationAction> verification =
      Action::create<VerificationAction>(download_action->filepath(), QFileInfo(file).size(), reporter_,
                                         download_action->engine(), download_action->doc_pair());
  ActionScope scope(verification);
  const QString computed = utils::compute_digest(file, *algorithm, [&verification](const QString &) {
    verification->set_progress(verification->progress() + double(FILE_BUFFER_SIZE));
  });
  scope.finish();
  if (computed != digest) {
    throw orvane::CorruptedFile(file, digest, computed);
  }
}

void Remote::check_integrity_simple(const QString &digest, const QString &file) {
  if (Options::disabled_file_integrity_check()) {
    qCDebug(lc).noquote() << "disabled_file_integrity_check is True, skipping file integrity check then";
    return;
  }
  const std::optional<QString> algorithm = orvane::get_digest_algorithm(digest);
  if (!algorithm) {
    qCDebug(lc).noquote()
        << QString("Empty or non-standard digest %1, skipping the file integrity check").arg(digest);
    return;
  }
  const QString computed = utils::compute_digest(file, *algorithm);
  if (computed != digest) {
    throw orvane::CorruptedFile(file, digest, computed);
  }
}

// ---------------------------------------------------------------------------------------------
// Per-chunk hooks

std::vector<orvane::ChunkCallback> Remote::download_callbacks() const {
  std::vector<orvane::ChunkCallback> callbacks{[this] { transfer_start_callback(); }};
  if (download_check_) {
    callbacks.push_back(download_check_);
  }
  callbacks.push_back([this] { transfer_end_callback(); });
  return callbacks;
}

std::vector<orvane::ChunkCallback> Remote::upload_callbacks() const {
  std::vector<orvane::ChunkCallback> callbacks{[this] { transfer_start_callback(); }};
  if (upload_check_) {
    callbacks.push_back(upload_check_);
  }
  callbacks.push_back([this] { transfer_end_callback(); });
  return callbacks;
}

void Remote::transfer_start_callback() const {
  if (const auto action = qSharedPointerDynamicCast<FileAction>(Action::get_current_action())) {
    action->chunk_transfer_end_time_ns = double(monotonic_ns());
  }
}

void Remote::transfer_end_callback() const {
  const auto action = qSharedPointerDynamicCast<FileAction>(Action::get_current_action());
  if (!action) {
    return;
  }
  action->transferred_chunks += 1;
  const double duration = action->chunk_transfer_end_time_ns - action->chunk_transfer_start_time_ns;
  const bool long_enough = duration > 1e9;
  if (long_enough) {
    const double unit = double(action->chunk_size > 0 ? action->chunk_size : action->size());
    action->last_chunk_transfer_speed = unit * double(action->transferred_chunks) * 1e9 / duration;
    qCDebug(lc).noquote()
        << QString("Chunk transfer speed was %1/s").arg(utils::sizeof_fmt(action->last_chunk_transfer_speed));
    action->transferred_chunks = 1;
  }
  if (dao_) {
    // A download that fits in one chunk has arrived whole when its only chunk ends: its record
    // gets no intermediate progress and a pause has nothing left to stop.
    const bool single_chunk = action->chunk_size > 0 && action->size() <= action->chunk_size;
    if (action->type() == QLatin1String("Download") && !single_chunk) {
      if (std::optional<Download> record = dao_->get_download(std::nullopt, action->filepath())) {
        // Stored when it moved by a whole point: a large file does not cost a write per chunk.
        const double percent = action->get_percent();
        auto *ours = dynamic_cast<RemoteDownloadAction *>(action.data());
        if (!ours || percent - ours->stored_percent >= 1.0 ||
            (percent >= 100.0 && ours->stored_percent < 100.0)) {
          record->progress = percent;
          dao_->set_transfer_progress(TransferKind::Download, *record);
          if (ours) {
            ours->stored_percent = percent;
          }
        }
        if (record->status != TransferStatus::ONGOING && record->status != TransferStatus::DONE) {
          action->last_chunk_transfer_speed = 0;
          throw DownloadPaused(record->uid.value_or(-1));
        }
      }
    } else if (action->type() == QLatin1String("Upload")) {
      const auto *ours = dynamic_cast<const RemoteUploadAction *>(action.data());
      if (!ours || !ours->status_checked_by_uploader) {
        const std::optional<Upload> record =
            action->is_direct_transfer ? dao_->get_dt_upload(std::nullopt, action->doc_pair())
            : action->doc_pair()       ? dao_->get_upload(std::nullopt, action->doc_pair())
                                       : dao_->get_upload(std::nullopt, std::nullopt, action->filepath());
        if (record && record->status != TransferStatus::ONGOING && record->status != TransferStatus::DONE) {
          action->last_chunk_transfer_speed = 0;
          throw UploadPaused(record->uid.value_or(-1));
        }
      }
    }
  }
  if (long_enough) {
    action->chunk_transfer_start_time_ns = double(monotonic_ns());
  }
}

// ---------------------------------------------------------------------------------------------
// Documents

std::optional<OrvaneDocumentInfo> Remote::get_info(const QString &ref, bool raise_if_missing,
                                                   bool fetch_parent_uid) {
  QJsonObject doc;
  try {
    doc = fetch(ref);
  } catch (const NotFound &) {
    if (raise_if_missing) {
      throw NotFound(QStringLiteral("Could not find %1 on %2").arg(ref, host()));
    }
    return std::nullopt;
  }
  std::optional<QString> parent_uid;
  const QString path = doc.value("path").toString();
  if (fetch_parent_uid && !path.isEmpty()) {
    const QString parent_path = path.section('/', 0, -2);
    parent_uid = fetch(parent_path.isEmpty() ? QStringLiteral("/") : parent_path).value("uid").toString();
  }
  doc["repository"] = client_->repository();
  if (!doc.contains("root")) {
    doc["root"] = doc.value("uid");
  }
  return OrvaneDocumentInfo::from_dict(doc, parent_uid);
}

QByteArray Remote::get_note(const QString &ref, const QString &file_out) {
  const QJsonObject doc = fetch(ref);
  const QString note = doc.value("properties").toObject().value("note:note").toString();
  const QByteArray content =
      note.isEmpty() ? QByteArray() : QUrl::fromPercentEncoding(note.toUtf8()).toUtf8();
  if (!file_out.isEmpty()) {
    QFile file(file_out);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
      throw OSError(QStringLiteral("Cannot write %1").arg(file_out));
    }
  }
  return content;
}

QJsonValue Remote::upload(const UploadArgs &args, bool direct_transfer) {
  if (direct_transfer) {
    DirectTransferUploader uploader(*this);
    return uploader.upload(args);
  }
  SyncUploader uploader(*this);
  return uploader.upload(args);
}

void Remote::cancel_batch(const QJsonObject &batch_map) {
  try {
    orvane::Batch batch = orvane::Batch::from_map(client_.get(), batch_map);
    batch.cancel();
  } catch (const std::exception &error) {
    qCDebug(lc).noquote() << "Cannot cancel the batch:" << error.what();
  }
}

void Remote::install_authentication(const Token &token) {
  std::shared_ptr<Authentication> auth = get_auth(host(), token, device_id_, nullptr, auth_context_);
  if (token_listener_) {
    auth->set_token_listener(token_listener_);
  }
  {
    std::lock_guard guard(auth_lock_);
    authentication_ = auth;
  }
  client_->set_auth(auth->library_auth());
}

std::shared_ptr<Authentication> Remote::authentication() const {
  std::lock_guard guard(auth_lock_);
  return authentication_;
}

Token Remote::request_token() {
  const std::shared_ptr<Authentication> auth = authentication();
  if (const auto token_auth = std::dynamic_pointer_cast<TokenAuthentication>(auth)) {
    const QString token = token_auth->get_token(*client_);
    if (!token.isEmpty()) {
      // The token authentication signs the requests from now on (instead of the password).
      client_->set_auth(token_auth->library_auth());
    }
    return Token(token);
  }
  return auth ? auth->token() : Token();
}

void Remote::revoke_token() {
  try {
    if (const auto token_auth = std::dynamic_pointer_cast<TokenAuthentication>(authentication())) {
      token_auth->revoke_token(*client_);
    }
  } catch (const orvane::HTTPError &) {
    // The server may have dropped the token already.
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Unable to revoke the token:" << error.what();
  }
}

void Remote::update_token(const Token &token) {
  const std::shared_ptr<Authentication> auth = authentication();
  if (auth && auth->is_oauth2() == token.is_oauth2()) {
    auth->set_token(token);
    client_->set_auth(auth->library_auth());
  } else {
    install_authentication(token);
  }
}

Authentication::TokenListener Remote::token_storage(BaseDAO &dao, const QString &user,
                                                    const QString &server_url, const QString &home) {
  return [&dao, user, server_url, home](const Token &token) {
    try {
      save_token(dao, token, user, server_url, home);
    } catch (const std::exception &error) {
      qCCritical(lc).noquote() << "Cannot store the renewed token:" << error.what();
    }
  };
}

void Remote::set_proxy(const std::shared_ptr<const Proxy> &proxy) {
  if (proxy) {
    set_proxy(remote_proxy_settings(proxy));
  }
}

void Remote::set_proxy(const ProxySettings &proxy) {
  if (!proxy) {
    return;
  }
  try {
    client_->set_proxies(proxy(host()));
    proxy_->set(proxy);
  } catch (const std::exception &error) {
    qCCritical(lc).noquote() << "Bad proxy settings. As a result, NO proxy is currently in use."
                             << error.what();
  }
}

bool Remote::is_sync_root(const RemoteFileInfo &item) {
  return item.parent_uid == TOP_LEVEL_FACTORY;
}

QString Remote::expand_sync_root_name(const RemoteFileInfo &sync_root) {
  const qint64 level = Options::get_int("sync_root_max_level");
  QStringList ancestors;
  QString uid = uid_of(sync_root.uid);
  bool first = true;
  while (ancestors.size() < level && !uid.isEmpty()) {
    QJsonObject doc;
    try {
      doc = client_->documents().get(uid);
    } catch (const ThreadInterrupt &) {
      // A shorter name would be taken for a rename of the root.
      throw;
    } catch (const std::exception &) {
      break;
    }
    if (!first) {
      ancestors << doc.value("properties")
                       .toObject()
                       .value("dc:title")
                       .toString()
                       .normalized(QString::NormalizationForm_C);
    }
    first = false;
    uid = doc.value("parentRef").toString();
  }
  return join_sync_root_name(sync_root.name, ancestors);
}

QStringList Remote::get_doc_enricher(const QString &parent, bool folderish) {
  orvane::Headers headers;
  headers.set("enrichers.document", "subtypes");
  const QJsonObject doc = fetch(parent, headers, {QStringLiteral("subtypes")});
  QStringList types;
  for (const QJsonValue &entry : doc.value("contextParameters").toObject().value("subtypes").toArray()) {
    const QJsonObject subtype = entry.toObject();
    QStringList facets;
    for (const QJsonValue &facet : subtype.value("facets").toArray()) {
      facets << facet.toString();
    }
    if (facets.contains("Folderish") == folderish && !facets.contains("HiddenInCreation")) {
      types << subtype.value("type").toString();
    }
  }
  if (!folderish) {
    const QJsonObject doctypes = get_config_types().value("doctypes").toObject();
    QStringList kept;
    for (const QString &type : types) {
      for (const QJsonValue &schema : doctypes.value(type).toObject().value("schemas").toArray()) {
        const QString name =
            schema.isObject() ? schema.toObject().value("name").toString() : schema.toString();
        if (name == QLatin1String("file")) {
          kept << type;
          break;
        }
      }
    }
    types = kept;
  }
  return types;
}

bool Remote::exists_in_parent(const QString &parent_uid, const QString &name, bool folderish) {
  return find_in_parent(parent_uid, name, folderish).has_value();
}

std::optional<QJsonObject> Remote::find_in_parent(const QString &parent_uid, const QString &name,
                                                  bool folderish) {
  const QString facet = QStringLiteral("ecm:mixinType %1 'Folderish'").arg(folderish ? "=" : "<>");
  const QString text =
      QStringLiteral("SELECT * FROM Document WHERE ecm:parentId = '%1' AND dc:title = '%2' AND %3 "
                     "AND ecm:isProxy = 0 AND ecm:isVersion = 0 AND ecm:isTrashed = 0")
          .arg(escape(parent_uid), escape(name), facet);
  const QJsonObject answer = query(text);
  const QJsonArray entries = answer.value("entries").toArray();
  if (entries.isEmpty()) {
    return std::nullopt;
  }
  return entries.first().toObject();
}

} // namespace ovtessal
