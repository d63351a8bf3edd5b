// The server client of one bound account. It owns the application's server protocol: the
// named operations of the synchronization add-on and the document operations, the REST calls,
// the headers every request carries, downloads with resume and integrity checks, and the
// per-chunk hooks that report transfer speed and stop a transfer paused from the interface.
// One object serves every thread of its engine at once.
#pragma once

#include "ovtessal/auth/authentication.h"
#include "ovtessal/auth/token.h"
#include "ovtessal/client/transfer_store.h"
#include "ovtessal/core/objects_remote.h"

#include "orvane/client.h"
#include "orvane/uploads.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSharedPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace ovtessal {

class BaseDAO;
class CustomPollMetrics;
class FileAction;
class Proxy;

// Arguments of one upload through an uploader.
struct UploadArgs {
  QString path;     // the local file
  QString command;  // the linking operation
  QString filename; // the blob's name when not the file's own
  QJsonObject params;
  QJsonObject context;
  orvane::Headers headers; // the caller's headers of the linking request
  int timeout = 0;         // of the linking request; 0: the transaction timeout
  QString engine_uid;
  std::optional<qint64> doc_pair;
  bool is_direct_edit = false;
  bool is_direct_transfer = false;
  QString remote_parent_path;
  QString remote_parent_ref;
  QString doc_type; // Direct Transfer: the chosen document type
  // The finished record is left to the caller, which removes it in its own last write (the
  // processors, with the pair's remote state) instead of in a write of its own here.
  bool caller_removes_record = false;
};

class Remote {
public:
  // The engine's check after every chunk (it raises to suspend the transfer).
  using EngineCheck = std::function<void()>;
  // Computes the proxies of the client for the server URL; may throw.
  using ProxySettings = std::function<orvane::Proxies(const QString &url)>;

  struct Settings {
    QString url; // the server's base URL
    QString user_id;
    QString device_id;
    QString version;
    QString password; // basic authentication, only to obtain a token
    // The account's token: a server token or an OAuth2 map (as `load_token` gives it). Empty:
    // basic authentication with `user_id` and `password`.
    Token token;
    // Told of every token the authentication obtains or renews (a refreshed OAuth2 map, the
    // token of `request_token`), on the thread that obtained it: the engine's token storage
    // (see `token_storage`).
    Authentication::TokenListener token_listener;
    // Home folder, system description and user agent of the authentication; empty: from the
    // options. Its verification and client certificate are always the client's own, and the
    // authorization server is reached through the client's proxies.
    std::optional<AuthContext> auth_context;
    // The proxies for a URL, as `remote_proxy_settings(get_proxy(...))` gives them.
    ProxySettings proxy;
    EngineCheck download_callback;
    EngineCheck upload_callback;
    TransferStore *dao = nullptr;
    QString repository = QStringLiteral("default");
    int timeout = -1; // the handshake timeout; 0 or less: 20 seconds
    orvane::Verify verify;
    orvane::ClientCertificate cert;
    // Receives the progress of the transfer actions (its "action_progressing" slot).
    QObject *reporter = nullptr;
    // Whether to start the metrics worker (the tests of the hooks run without it).
    bool start_metrics = true;
  };

  explicit Remote(Settings settings);
  ~Remote();
  Remote(const Remote &) = delete;
  Remote &operator=(const Remote &) = delete;

  orvane::Client &client() { return *client_; }
  TransferStore *dao() const { return dao_; }
  QString host() const { return client_->host(); }
  QString user_id() const { return user_id_; }
  QString device_id() const { return device_id_; }
  int timeout() const { return timeout_; }
  bool uploads_has_s3() const { return has_s3_; }
  CustomPollMetrics *metrics() const { return metrics_.get(); }
  QObject *reporter() const { return reporter_; }

  // Server operations.
  QJsonObject get_filesystem_root_info();
  std::optional<QJsonObject> get_fs_item(const QString &fs_item_id,
                                         const QString &parent_fs_item_id = QString());
  RemoteFileInfo get_fs_info(const QString &fs_item_id, const QString &parent_fs_item_id = QString());
  QList<RemoteFileInfo> get_fs_children(const QString &fs_item_id, bool filtered = true);
  struct Descendants {
    QString scroll_id;
    QList<RemoteFileInfo> descendants;
  };
  Descendants scroll_descendants(const QString &fs_item_id, const QString &scroll_id, int batch_size = 500);
  RemoteFileInfo make_folder(const QString &parent_id, const QString &name, bool overwrite = false);
  RemoteFileInfo stream_file(const QString &parent_id, const QString &file_path,
                             const QString &filename = QString(), bool overwrite = false,
                             const QString &engine_uid = QString(),
                             std::optional<qint64> doc_pair = std::nullopt,
                             bool caller_removes_record = false);
  RemoteFileInfo stream_update(const QString &fs_item_id, const QString &file_path,
                               const QString &parent_fs_item_id = QString(),
                               const QString &filename = QString(), const QString &engine_uid = QString(),
                               std::optional<qint64> doc_pair = std::nullopt,
                               bool caller_removes_record = false);
  void delete_(const QString &fs_item_id, const QString &parent_fs_item_id = QString());
  RemoteFileInfo rename(const QString &fs_item_id, const QString &new_name);
  RemoteFileInfo move(const QString &fs_item_id, const QString &new_parent_id);
  QJsonObject get_changes(const QJsonValue &last_root_definitions, qint64 log_id = 0);
  bool register_as_root(const QString &ref);
  bool unregister_as_root(const QString &ref);
  QJsonObject fetch(const QString &ref, const orvane::Headers &headers = {},
                    const QStringList &enrichers = {});
  QJsonObject query(const QString &text, int page_size = 1);
  QJsonObject lock(const QString &ref);
  void unlock(const QString &ref, const QJsonObject &metrics = {});
  // The bytes of a blob ("Blob.Get"), or written to `file_out` (then empty bytes).
  QByteArray get_blob(const QString &ref, const QString &file_out = QString(), const QJsonObject &extra = {});
  QByteArray get_blob(const OrvaneDocumentInfo &doc, const QString &file_out = QString(),
                      const QJsonObject &extra = {});
  QJsonObject personal_space();
  QJsonObject upload_folder(const QString &parent_path, const QJsonObject &params,
                            const QJsonObject &metrics = {}, const orvane::Headers &headers = {});
  void undelete(const QString &uid);
  QJsonObject move2(const QString &doc_id, const QString &parent_ref, const QString &name = QString());

  // REST requests.
  orvane::Response upload_folder_type(const QString &parent_path, const QJsonObject &entity,
                                      const orvane::Headers &headers = {});
  // The server's configuration for the client; empty when the server has none (HTTP 404), no
  // value when it did not answer.
  std::optional<QJsonObject> get_server_configuration();
  QJsonObject get_config_types();

  // Downloads `url` (relative to the server or absolute on it) into `file_out`, continuing it
  // when it exists; checks the digest (computed while the bytes are written) and returns
  // `file_out`.
  QString download(const QString &url, const QString &file_path, const QString &file_out,
                   const QString &digest, std::optional<qint64> doc_pair = std::nullopt,
                   const QString &engine_uid = QString(), bool is_direct_edit = false);
  // The body of `url` in memory (small answers only).
  QByteArray download_bytes(const QString &url);
  // Gets the item (unless given), downloads its content into `file_out` and drops the download
  // record of `file_path`.
  QString stream_content(const QString &fs_item_id, const QString &file_path, const QString &file_out,
                         const QString &parent_fs_item_id = QString(),
                         const std::optional<RemoteFileInfo> &fs_item_info = std::nullopt,
                         std::optional<qint64> doc_pair = std::nullopt,
                         const QString &engine_uid = QString());

  // Integrity of a downloaded file; raise CorruptedFile on a mismatch.
  void check_integrity(const QString &digest, const QSharedPointer<FileAction> &download_action);
  void check_integrity_simple(const QString &digest, const QString &file);

  // Other operations.
  // A named operation; status 404 becomes NotFound "Response code not found".
  orvane::Response execute(orvane::Operation operation);
  QJsonValue execute(const QString &command, const QString &input = QString(), const QJsonObject &params = {},
                     const orvane::Headers &headers = {});
  std::optional<OrvaneDocumentInfo> get_info(const QString &ref, bool raise_if_missing = true,
                                             bool fetch_parent_uid = true);
  QByteArray get_note(const QString &ref, const QString &file_out = QString());
  // Runs the synchronization uploader (or the Direct Transfer one) on this client.
  QJsonValue upload(const UploadArgs &args, bool direct_transfer = false);
  void cancel_batch(const QJsonObject &batch_map);
  // With basic authentication (binding): asks the server for this device's token through the
  // token authentication, which then signs the client's requests. With a token: the
  // authentication's current token (an OAuth2 map is obtained by the browser login, not here).
  // The token listener is told of a new token.
  Token request_token();
  void revoke_token();
  // Gives a renewed token to the authentication (a token of the other kind replaces it).
  void update_token(const Token &token);
  // The authentication that signs the requests (none while binding with a password).
  std::shared_ptr<Authentication> authentication() const;
  void set_proxy(const ProxySettings &proxy);
  // The proxy's settings for the server URL; nothing changes for a null proxy.
  void set_proxy(const std::shared_ptr<const Proxy> &proxy);
  void reload_global_headers();
  // The global metrics header's map.
  QJsonObject global_metrics() const;
  static bool is_sync_root(const RemoteFileInfo &item);
  QStringList get_doc_enricher(const QString &parent, bool folderish = false);
  bool exists_in_parent(const QString &parent_uid, const QString &name, bool folderish);
  // The first live document of that kind and title in the folder, or none.
  std::optional<QJsonObject> find_in_parent(const QString &parent_uid, const QString &name, bool folderish);
  QString expand_sync_root_name(const RemoteFileInfo &sync_root);

  // `download`; with `drop_when_done` the record is removed once the file is complete instead
  // of being marked done.
  QString download_record(const QString &url, const QString &file_path, const QString &file_out,
                          const QString &digest, std::optional<qint64> doc_pair, const QString &engine_uid,
                          bool is_direct_edit, bool drop_when_done);
  // The callback triples given to the library for transfers: chunk start hook, the engine's check,
  // chunk end hook.
  std::vector<orvane::ChunkCallback> download_callbacks() const;
  std::vector<orvane::ChunkCallback> upload_callbacks() const;
  void transfer_start_callback() const;
  void transfer_end_callback() const;

  // The "OV-metric-tessal-request" header of a metrics map.
  static orvane::Headers request_metrics_header(const QJsonObject &metrics);

  // A token listener that stores every token it is given in the engine database ("remote_token",
  // enciphered under the account's user name and server URL, see `save_token`). A failure to
  // store is logged; it never fails the request that renewed the token.
  static Authentication::TokenListener token_storage(BaseDAO &dao, const QString &user,
                                                     const QString &server_url, const QString &home);

private:
  struct ProxyHolder;
  void install_authentication(const Token &token);

  QList<RemoteFileInfo> to_infos(const QJsonValue &items) const;
  void set_headers();

  std::unique_ptr<orvane::Client> client_;
  TransferStore *dao_;
  QString user_id_;
  QString device_id_;
  QString version_;
  int timeout_;
  EngineCheck download_check_;
  EngineCheck upload_check_;
  QObject *reporter_ = nullptr;
  bool has_s3_ = false;
  AuthContext auth_context_;
  Authentication::TokenListener token_listener_;
  mutable std::mutex auth_lock_;
  std::shared_ptr<Authentication> authentication_;
  // The current proxy settings, also read by the authentication's own requests.
  std::shared_ptr<ProxyHolder> proxy_;
  std::unique_ptr<CustomPollMetrics> metrics_;
};

// The name of the request metrics header.
inline constexpr const char *METRICS_REQUEST_HEADER = "OV-metric-tessal-request";
inline constexpr const char *METRICS_GLOBAL_HEADER = "OV-metric-tessal-global";

} // namespace ovtessal
