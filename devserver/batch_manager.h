// Upload batches: files sent to the server in one piece or in chunks, kept until they are linked
// to a document, cancelled, or purged after an idle hour. Batches are a transient store: they
// live in memory (a restart forgets them, and a client then starts a new batch), small whole
// files with them, larger files and chunks in the data folder.
#pragma once

#include "devserver/crypto.h"
#include "devserver/json.h"
#include "devserver/repository.h"
#include "devserver/s3_storage.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace devserver {

// Calls the sink with each piece of a request body; false when the body could not be read.
using BodyReader = std::function<bool(const std::function<bool(const char *, size_t)> &sink)>;

struct UploadHeaders {
  std::string file_name;
  std::optional<int64_t> file_size;
  std::string mime;
  bool chunked = false;
  int64_t chunk_index = 0;
  int64_t chunk_count = 1;
  std::optional<int64_t> content_length; // of this request's body
};

class BatchManager {
public:
  // The digest algorithm of new blobs: "MD5" or "SHA256". With a storage, batches of the "s3"
  // handler are offered too. Files left in the data folder by an earlier run are removed.
  BatchManager(Repository &repo, std::string digest_algorithm, const S3Storage *s3 = nullptr);

  static bool valid_batch_id(const std::string &id);

  // The handlers new batches may use.
  std::vector<std::string> handlers() const;
  Json create(const std::string &user, const std::string &handler);
  // New credentials of an "s3" batch (its extraInfo); nothing for the server's own handler.
  Json refresh_credentials(const std::string &user, const std::string &batch);
  // Completion of one file: for an "s3" batch the object (`key`, `fileSize`, `etag` of the body)
  // is read from the storage into the batch; the server's own handler has nothing to do. The file's
  // information.
  Json complete(const std::string &user, const std::string &batch, int64_t idx, const Json &body);
  // The batch exists for this user (and is touched), else 404.
  void require(const std::string &user, const std::string &batch);
  Json file_info(const std::string &user, const std::string &batch, int64_t idx);
  Json batch_info(const std::string &user, const std::string &batch);
  // Stores one body (a whole file or a chunk); the answer map and whether the file is whole.
  std::pair<Json, bool> receive(const std::string &user, const std::string &batch, int64_t idx,
                                const UploadHeaders &headers, const BodyReader &reader);
  void remove_file(const std::string &user, const std::string &batch, int64_t idx);
  void cancel(const std::string &user, const std::string &batch);
  // Puts a whole file into the blob store (keeping the batch unless drop is set).
  BlobInfo take_blob(const std::string &user, const std::string &batch, int64_t idx, bool drop);
  // Removes batches idle for longer than max_idle_ms (all when 0); the number removed.
  int purge_idle(int64_t max_idle_ms);

  std::filesystem::path blob_path(const std::string &digest) const;
  // Stores bytes given in full as a blob (test controls and notes).
  BlobInfo store_bytes(const std::string &bytes, const std::string &name, const std::string &mime);
  // Copies (or links) a file into the blob store.
  BlobInfo import_file(const std::filesystem::path &source, const std::string &name, const std::string &mime);

  // Whole files up to this size are kept in memory while their batch lives, up to kMemoryBudget
  // bytes in all; beyond that they go to the data folder.
  static constexpr int64_t kMemoryFileLimit = 1 << 20;
  static constexpr int64_t kMemoryBudget = int64_t(256) << 20;

private:
  // The bytes of a small whole file; their size is counted in the budget while they live.
  struct MemoryBytes {
    std::string bytes;
    std::atomic<int64_t> *budget;
    MemoryBytes(std::string b, std::atomic<int64_t> *counter) : bytes(std::move(b)), budget(counter) {}
    ~MemoryBytes() { budget->fetch_sub(int64_t(bytes.size())); }
    MemoryBytes(const MemoryBytes &) = delete;
    MemoryBytes &operator=(const MemoryBytes &) = delete;
  };
  struct FileState {
    std::string name, mime;
    int64_t size = 0;
    bool chunked = false;
    int64_t chunk_count = 1;
    bool complete = false;
    std::string digest;
    std::map<int64_t, int64_t> chunks;         // received chunk → its size, until the file is whole
    std::shared_ptr<const MemoryBytes> memory; // a whole file kept in memory, else "blob" on disk
  };
  struct BatchState {
    std::string handler, user;
    int64_t accessed = 0;
    bool has_dir = false; // something of it is in the data folder
    std::map<int64_t, FileState> files;
  };

  std::filesystem::path file_dir(const std::string &batch, int64_t idx) const;
  // The file's folder in the data folder, created on first use.
  std::filesystem::path make_file_dir(const std::string &batch, int64_t idx);
  // The batch of this user, touched; the caller holds mutex_. 404 when there is none.
  BatchState &batch_locked(const std::string &user, const std::string &batch);
  FileState &file_locked(const std::string &batch, int64_t idx);
  Json info_locked(const std::string &batch, int64_t idx);
  void assemble(const std::string &batch, int64_t idx, int64_t chunk_count, std::optional<int64_t> expected);

  std::pair<Json, bool> receive_in_memory(const std::string &batch, int64_t idx, const UploadHeaders &headers,
                                          const BodyReader &reader);
  std::pair<Json, bool> receive_in_place(const std::string &batch, int64_t idx, const UploadHeaders &headers,
                                         const BodyReader &reader);
  void finish_in_place(const std::string &batch, int64_t idx, int64_t file_size);
  // Records a received chunk; whether the file now has all its chunks.
  bool record_chunk(const std::string &batch, int64_t idx, const UploadHeaders &headers, int64_t size);
  // Forgets the batch (its files and running digests) and removes what it had on disk.
  void forget(const std::string &batch);
  // Writes bytes as the blob of this digest unless it is there already.
  void write_blob(const std::string &digest, const std::string &bytes);
  void link_blob(const std::string &digest, const std::filesystem::path &source);
  void ensure_blob_dir(const std::filesystem::path &target);

  // The digest of the leading chunks of a file received in order, so that completing a chunked
  // upload does not read the whole file again.
  struct Lane;
  struct Progress {
    std::shared_ptr<Lane> lane; // hashes the chunks before next_chunk, `hashed` bytes in all
    int64_t next_chunk = 0;
    int64_t hashed = 0;
    bool feeding = false; // a chunk is being received into the lane
  };
  // Forgets the running digests of a file ("batch/idx") or of a whole batch ("batch/").
  void drop_progress(const std::string &key_prefix);

  std::string handler_of(const std::string &batch);
  void import_from_storage(const std::string &batch, int64_t idx, const Json &body);

  Repository &repo_;
  const S3Storage *s3_;
  std::filesystem::path root_;
  std::mutex assemble_mutex_;
  std::string digest_;
  std::mutex mutex_; // batches_
  std::unordered_map<std::string, BatchState> batches_;
  std::atomic<int64_t> memory_used_{0};
  std::array<std::atomic<bool>, 256> blob_dirs_{}; // blobs/<2 hex> known to exist
  std::mutex progress_mutex_;
  std::map<std::string, Progress> progress_;
};

} // namespace devserver
