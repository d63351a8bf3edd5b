/*
 * Collects uploaded files into per-user batches, digests their bytes and turns finished files into
 * content-addressed blobs under the repository's data directory. receive() sends a body down one
 * of three routes: into memory, straight to its place in a shared file, or through temporary files
 * that assemble() joins; complete() can instead fetch a stored object from S3. Each route ends by
 * marking the FileState complete with its size and digest, and take_blob() refuses a file before
 * that. The batch table is guarded by mutex_, the running digests by progress_mutex_, and the
 * joining of chunks by assemble_mutex_. Methods ending in _locked expect the caller to hold
 * mutex_, and file contents are transferred without holding it.
 */
#include "devserver/batch_manager.h"

#include "devserver/crypto.h"
#include "devserver/http_error.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace devserver {

namespace {

// 1,048,576 bytes: the level at which the buffered writers flush, and the size of one read in the
// copying loops.
constexpr size_t kCopyBuffer = 1 << 20;

// A file written through a descriptor; removed unless kept.
class OutFile {
public:
  explicit OutFile(const std::filesystem::path &path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0)
      throw std::runtime_error("cannot create " + path.string());
  }
  // Also cleans up when an exception leaves the owner's scope: without a completed keep_as() the
  // file at path_ is unlinked, so half-written uploads leave nothing behind.
  ~OutFile() {
    if (fd_ >= 0)
      ::close(fd_);
    if (!kept_)
      ::unlink(path_.c_str());
  }
  // Writes go through a buffer: request bodies arrive in small pieces. Each full block is then
  // handed to the block sink (the digest), if any.
  bool write(const char *data, size_t size) {
    // The piece is appended whole before the size test, so a block can exceed kCopyBuffer:
    // 1,048,000 buffered bytes plus a piece of 16,384 flush as one block of 1,064,384. A true
    // result may only mean that the bytes are buffered; a disk error can surface in a later call
    // or in keep_as().
    buffer_.insert(buffer_.end(), data, data + size);
    return buffer_.size() < kCopyBuffer || flush();
  }
  void set_block_sink(std::function<void(std::vector<char> &&)> sink) { sink_ = std::move(sink); }
  bool flush() {
    if (!write_through(buffer_.data(), buffer_.size()))
      return false;
    if (sink_) {
      // The block is moved, not copied, and only once it is on disk. A moved-from vector has no
      // specified content, so the buffer is replaced and its capacity reserved again before the
      // next write.
      sink_(std::move(buffer_));
      buffer_ = {};
      buffer_.reserve(kCopyBuffer);
    }
    buffer_.clear();
    return true;
  }
  // Goes past the buffer and the sink. The loop is needed because write() may accept fewer bytes
  // than asked or be interrupted by a signal.
  bool write_through(const char *data, size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return false;
      }
      data += n;
      size -= size_t(n);
    }
    return true;
  }
  // Flushing first puts the buffered tail into the file and hands it to the sink. Setting fd_ to
  // -1 stops the destructor from closing a number that another thread may have been given since.
  // kept_ changes only after the rename, so if that throws, the temporary file is still removed.
  void keep_as(const std::filesystem::path &target) {
    if (!flush())
      throw HttpError(507, "Cannot store the upload");
    ::close(fd_);
    fd_ = -1;
    std::filesystem::rename(path_, target);
    kept_ = true;
  }

private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
  std::vector<char> buffer_;
  std::function<void(std::vector<char> &&)> sink_;
};

// Writes one region of a file that several requests fill.
class RegionWriter {
public:
  // Opened without O_TRUNC, unlike OutFile: other requests may already have filled their own
  // regions of the same file.
  RegionWriter(const std::filesystem::path &path, int64_t offset) : offset_(offset) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0)
      throw std::runtime_error("cannot open " + path.string());
  }
  // Does not flush: bytes still in the buffer are dropped, so the user must call flush() after the
  // last write and check its result.
  ~RegionWriter() { ::close(fd_); }
  bool write(const char *data, size_t size) {
    buffer_.insert(buffer_.end(), data, data + size);
    return buffer_.size() < kCopyBuffer || flush();
  }
  bool flush() {
    const char *p = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0) {
      // pwrite() names its position explicitly, so requests writing different regions do not
      // disturb each other. offset_ moves on with what was written, which makes the next block
      // follow directly.
      ssize_t n = ::pwrite(fd_, p, left, off_t(offset_));
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return false;
      }
      p += n;
      left -= size_t(n);
      offset_ += n;
    }
    if (sink_) {
      sink_(std::move(buffer_));
      buffer_ = {};
      buffer_.reserve(kCopyBuffer);
    }
    buffer_.clear();
    return true;
  }
  void set_block_sink(std::function<void(std::vector<char> &&)> sink) { sink_ = std::move(sink); }

private:
  int fd_ = -1;
  int64_t offset_;
  std::vector<char> buffer_;
  std::function<void(std::vector<char> &&)> sink_;
};

// Digests blocks on a thread of its own, so that receiving and digesting an upload overlap.
class PipelinedDigest {
public:
  // The checkpoint is cloned before the worker starts, while nothing else touches the digest. A
  // failure in the very first piece can therefore go back to the state the digest was handed over
  // in.
  explicit PipelinedDigest(std::unique_ptr<DigestStream> digest)
      : digest_(std::move(digest)), checkpoint_(digest_->clone()), worker_([this] { run(); }) {}
  ~PipelinedDigest() { finish(); }
  PipelinedDigest(const PipelinedDigest &) = delete;
  PipelinedDigest &operator=(const PipelinedDigest &) = delete;
  void push(std::vector<char> &&block) {
    std::unique_lock lock(mutex_);
    // At most 8 blocks wait, roughly 8 MiB; a receiver faster than the digest is held up here
    // instead of filling memory. Blocks pushed after finish() has joined the worker are never
    // digested.
    space_.wait(lock, [this] { return queue_.size() < 8; });
    queue_.push_back(std::move(block));
    ready_.notify_one();
  }
  // Marks the end of a piece: the state after it is kept, to go back to should the next piece fail.
  void push_checkpoint() { push({}); }
  // Waits for the blocks given so far; the state at the last checkpoint (or at the start).
  std::unique_ptr<DigestStream> rewind() {
    // The returned current state is thrown away, since it may include part of a failed piece.
    // After the join the checkpoint can be read without a lock.
    finish();
    return std::move(checkpoint_);
  }
  // Waits for the blocks given so far; the digest state.
  std::unique_ptr<DigestStream> finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    // A second call finds the thread joined already and returns null, because digest_ was moved
    // out by the first. That lets the destructor call finish() again after an explicit one.
    if (worker_.joinable())
      worker_.join();
    return std::move(digest_);
  }

private:
  void run() {
    for (;;) {
      std::vector<char> block;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty() || done_; });
        // The worker leaves only when the queue is empty, even if done_ is set, so blocks queued
        // before finish() are all digested. The digesting below runs outside the lock to let
        // push() go on meanwhile.
        if (queue_.empty())
          return;
        block = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
      }
      // An empty block is the checkpoint mark. It travels through the same queue as the data, so
      // the clone holds exactly the bytes pushed before it.
      if (block.empty())
        checkpoint_ = digest_->clone();
      else
        digest_->update(block.data(), block.size());
    }
  }

  std::unique_ptr<DigestStream> digest_;
  std::unique_ptr<DigestStream> checkpoint_; // touched by the worker until it is joined
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<std::vector<char>> queue_;
  bool done_ = false;
  // Must stay the last member: the thread starts during construction and run() uses the mutex, the
  // conditions, the queue and done_, which have to exist by then.
  std::thread worker_;
};

// Owns a read-only descriptor for positioned reads; finish_in_place() uses it to begin in the
// middle of a file.
struct FileHandle {
  int fd;
  explicit FileHandle(const std::filesystem::path &path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd < 0)
      throw std::runtime_error("cannot open " + path.string());
  }
  ~FileHandle() { ::close(fd); }
};

// Reads a file from start to end. read() retries when interrupted, returns 0 at the end and a
// negative number on an error, which the caller has to tell apart.
class InFile {
public:
  explicit InFile(const std::filesystem::path &path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
      throw std::runtime_error("cannot open " + path.string());
  }
  ~InFile() { ::close(fd_); }
  ssize_t read(char *buf, size_t size) {
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n < 0 && errno == EINTR)
        continue;
      return n;
    }
  }

private:
  int fd_;
};

} // namespace

// The running digest of a file whose chunks arrive in order.
struct BatchManager::Lane : PipelinedDigest {
  using PipelinedDigest::PipelinedDigest;
};

BatchManager::BatchManager(Repository &repo, std::string digest_algorithm, const S3Storage *s3)
    : repo_(repo), s3_(s3), root_(repo.data_dir() / "batches"), digest_(std::move(digest_algorithm)) {
  // Built and dropped at once: should DigestStream refuse the algorithm by throwing, that happens
  // here, before the old batches are removed and not at the first upload.
  DigestStream check(digest_.c_str());
  // Batches do not outlive the server: what an earlier run left of them is gone.
  std::error_code ec;
  // Errors of the wipe are ignored, while failing to create the root throws. Two managers must not
  // share a data directory, since the second would delete the batches of the first.
  std::filesystem::remove_all(root_, ec);
  std::filesystem::create_directories(root_);
}

// The accepted form is 8 characters of prefix plus 36 of UUID, 44 in all, with dashes at places 8,
// 13, 18 and 23 of the UUID. An id that passes holds no slash or dot, which is what allows its use
// as a directory name.
bool BatchManager::valid_batch_id(const std::string &id) {
  // "batchId-" and a UUID in lower-case hexadecimal.
  static const std::string prefix = "batchId-";
  if (id.size() != prefix.size() + 36 || id.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = id[prefix.size() + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

// Computes and checks only; nothing is created. Indexes from 0 to 100000 inclusive are accepted,
// and a bad id or index is reported like an unknown batch.
std::filesystem::path BatchManager::file_dir(const std::string &batch, int64_t idx) const {
  // Only ids of our own form reach the file system.
  if (!valid_batch_id(batch) || idx < 0 || idx > 100000)
    throw not_found("Unknown batch " + batch);
  return root_ / batch / std::to_string(idx);
}

std::filesystem::path BatchManager::make_file_dir(const std::string &batch, int64_t idx) {
  auto dir = file_dir(batch, idx);
  {
    std::lock_guard lock(mutex_);
    auto it = batches_.find(batch);
    if (it == batches_.end())
      throw not_found("Unknown batch " + batch);
    // Noted before the directory is created, so that forget() and remove_file() know there may be
    // something to delete. Batches whose files all stay in memory never touch the disk.
    it->second.has_dir = true;
  }
  std::filesystem::create_directories(dir);
  return dir;
}

// Blobs are spread over 256 directories by the first two hexadecimal digits: a digest beginning
// with ab12 lies in blobs/ab. The check on length and digits keeps the digest a plain file name
// and guarantees that ensure_blob_dir() can parse the prefix.
std::filesystem::path BatchManager::blob_path(const std::string &digest) const {
  if ((digest.size() != 32 && digest.size() != 64) ||
      digest.find_first_not_of("0123456789abcdef") != std::string::npos)
    throw std::runtime_error("invalid blob digest");
  return repo_.data_dir() / "blobs" / digest.substr(0, 2) / digest;
}

// The prefix read as hexadecimal is the slot, so "ff" gives 255. The flag is set only after the
// directory exists; two threads may both get past the test, which does no harm because
// create_directories() accepts an existing directory. A set flag is not checked against the disk
// again, so prefix directories must not be removed while the server runs.
void BatchManager::ensure_blob_dir(const std::filesystem::path &target) {
  const std::string prefix = target.parent_path().filename().string();
  const size_t slot = size_t(std::stoi(prefix, nullptr, 16)) & 0xff;
  if (blob_dirs_[slot].load(std::memory_order_acquire))
    return;
  std::filesystem::create_directories(target.parent_path());
  blob_dirs_[slot].store(true, std::memory_order_release);
}

// The digest must be that of the bytes: it is not computed again here.
void BatchManager::write_blob(const std::string &digest, const std::string &bytes) {
  auto target = blob_path(digest);
  ensure_blob_dir(target);
  if (::access(target.c_str(), F_OK) == 0)
    return; // content-addressed: the same bytes are there already
  auto tmp = target;
  // The temporary file lies beside the target, so the rename stays within one file system and the
  // final name never shows a partial blob. The random part keeps two writers of the same digest
  // from sharing a file.
  tmp += "." + random_uuid() + ".tmp";
  OutFile out(tmp);
  if (!out.write_through(bytes.data(), bytes.size()))
    throw HttpError(507, "Cannot store the blob");
  out.keep_as(target);
}

// Makes the blob from a file already on disk, by preference as a second name for the same data.
// The source must therefore not be rewritten in place afterwards, while deleting it only takes
// away one of the names.
void BatchManager::link_blob(const std::string &digest, const std::filesystem::path &source) {
  auto target = blob_path(digest);
  ensure_blob_dir(target);
  if (::access(target.c_str(), F_OK) == 0)
    return;
  auto tmp = target;
  tmp += "." + random_uuid() + ".tmp";
  // A hard link fails across file systems, for one; the bytes are then copied under the temporary
  // name.
  if (::link(source.c_str(), tmp.c_str()) != 0)
    std::filesystem::copy_file(source, tmp);
  std::filesystem::rename(tmp, target);
}

std::vector<std::string> BatchManager::handlers() const {
  if (s3_)
    return {"default", "s3"};
  return {"default"};
}

// A new batch exists only in the table; its directory comes with the first file that needs one.
// The handler check also guarantees that s3_ is set when batch_info() is called below.
Json BatchManager::create(const std::string &user, const std::string &handler) {
  if (handler != "default" && !(handler == "s3" && s3_))
    throw not_found("Unknown upload handler: " + handler);
  std::string id = "batchId-" + random_uuid();
  {
    std::lock_guard lock(mutex_);
    BatchState &b = batches_[id];
    b.handler = handler;
    b.user = user;
    b.accessed = now_ms();
  }
  return {{"batchId", id},
          {"provider", handler},
          {"extraInfo", handler == "s3" ? s3_->batch_info() : Json::object()}};
}

// Call with mutex_ held and use the reference only while it is held. A batch of another user gives
// the same error as a missing one, so its existence is not revealed. A successful lookup renews
// the access time that purge_idle() compares.
BatchManager::BatchState &BatchManager::batch_locked(const std::string &user, const std::string &batch) {
  auto it = batches_.find(batch);
  if (it == batches_.end() || it->second.user != user)
    throw not_found("Unknown batch " + batch);
  it->second.accessed = now_ms();
  return it->second;
}

// Checks no owner, so requests must have passed batch_locked() or require() before. It throws when
// the file or batch was removed while an upload was running, which is how such an upload ends.
BatchManager::FileState &BatchManager::file_locked(const std::string &batch, int64_t idx) {
  auto it = batches_.find(batch);
  if (it != batches_.end()) {
    auto f = it->second.files.find(idx);
    if (f != it->second.files.end())
      return f->second;
  }
  throw not_found("Unknown file " + std::to_string(idx) + " in batch " + batch);
}

std::string BatchManager::handler_of(const std::string &batch) {
  std::lock_guard lock(mutex_);
  auto it = batches_.find(batch);
  if (it == batches_.end())
    throw not_found("Unknown batch " + batch);
  return it->second.handler;
}

Json BatchManager::refresh_credentials(const std::string &user, const std::string &batch) {
  require(user, batch);
  if (handler_of(batch) != "s3" || !s3_)
    return Json::object();
  return s3_->batch_info();
}

// For a batch of the default handler this only reports the file's state; the body is looked at for
// S3 batches alone.
Json BatchManager::complete(const std::string &user, const std::string &batch, int64_t idx,
                            const Json &body) {
  require(user, batch);
  if (handler_of(batch) == "s3" && s3_)
    import_from_storage(batch, idx, body);
  return file_info(user, batch, idx);
}

void BatchManager::import_from_storage(const std::string &batch, int64_t idx, const Json &body) {
  if (!body.is_object())
    throw bad_request("The completion body must be a map");
  // Only the batch's own key: a client cannot have the server take in any object of the bucket.
  const std::string key = body.value("key", "");
  if (key != s3_->key_for(batch, idx))
    throw bad_request("The key " + key + " is not the key of file " + std::to_string(idx) + " of batch " +
                      batch);
  if (!body.contains("fileSize") || !body["fileSize"].is_number_integer() ||
      body["fileSize"].get<int64_t>() < 0)
    throw bad_request("The completion needs the fileSize");
  const int64_t size = body["fileSize"].get<int64_t>();
  std::string etag = body.value("etag", "");
  // Strips one pair of surrounding quotes, so "abc" in quotes compares as abc. The size test keeps
  // a lone quote from counting as both ends.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  if (etag.empty())
    throw bad_request("The completion needs the etag of the stored object");
  std::string name = body.value("name", "");
  if (name.empty())
    name = "file";
  const std::string mime = body.value("mimeType", "");

  auto dir = make_file_dir(batch, idx);
  // Declared before the file, whose sink refers to it, so that it is destroyed after the file.
  PipelinedDigest pipe(std::make_unique<DigestStream>(digest_.c_str()));
  OutFile out(dir / ("s3." + random_uuid() + ".tmp"));
  out.set_block_sink([&pipe](std::vector<char> &&block) { pipe.push(std::move(block)); });
  int64_t received = 0;
  bool too_long = false;
  S3Storage::Object object;
  try {
    object = s3_->read(key, [&](const char *data, size_t n) {
      // Counting before writing keeps the temporary file within the announced size. With fileSize
      // 10 and pieces of 8 and 4 bytes, the second makes 12 and is refused. If read() then throws
      // an HttpError, too_long turns it into the fitting message; if it returns, the comparison of
      // received with size rejects the object.
      received += int64_t(n);
      if (received > size) {
        too_long = true;
        return false;
      }
      return out.write(data, n);
    });
  } catch (const HttpError &) {
    if (too_long)
      throw bad_request("The stored object is larger than fileSize (" + std::to_string(size) + " bytes)");
    throw;
  }
  if (received != size)
    throw bad_request("The stored object has " + std::to_string(received) + " bytes, fileSize says " +
                      std::to_string(size));
  if (object.etag != etag)
    throw conflict("The stored object is not the one of the completed upload (ETag " + object.etag + ")");
  // Must come before pipe.finish(): keep_as() flushes the last, partly filled block into the
  // digest, which would otherwise miss the end of the file.
  out.keep_as(dir / "blob");
  const std::string digest = pipe.finish()->hex();
  std::lock_guard lock(mutex_);
  auto it = batches_.find(batch);
  if (it == batches_.end())
    throw not_found("Unknown batch " + batch);
  // A fresh state replaces whatever was recorded for this index. It is entered only after size and
  // ETag matched, so a failed import leaves the earlier entry alone.
  FileState f;
  f.name = name;
  f.mime = mime;
  f.size = size;
  f.complete = true;
  f.digest = digest;
  it->second.files[idx] = std::move(f);
}

void BatchManager::require(const std::string &user, const std::string &batch) {
  if (!valid_batch_id(batch))
    throw not_found("Unknown batch " + batch);
  std::lock_guard lock(mutex_);
  batch_locked(user, batch);
}

// The chunk sizes of a complete file are cleared, so its ids are rebuilt from chunk_count: a
// finished file of 3 chunks lists 0, 1 and 2 and its full size. An unfinished one lists what has
// arrived; two chunks of 10 bytes give an uploadedSize of 20.
Json BatchManager::info_locked(const std::string &batch, int64_t idx) {
  const FileState &f = file_locked(batch, idx);
  Json chunks = Json::array();
  int64_t uploaded = 0;
  if (f.complete) {
    uploaded = f.size;
    for (int64_t i = 0; i < f.chunk_count; ++i)
      chunks.push_back(i);
  } else {
    for (const auto &[chunk, size] : f.chunks) {
      chunks.push_back(chunk);
      uploaded += size;
    }
  }
  return {{"batchId", batch},
          {"fileIdx", std::to_string(idx)},
          {"uploadType", f.chunked ? "chunked" : "normal"},
          {"uploadedSize", uploaded},
          {"uploadedChunkIds", std::move(chunks)},
          {"chunkCount", f.chunk_count}};
}

Json BatchManager::file_info(const std::string &user, const std::string &batch, int64_t idx) {
  if (!valid_batch_id(batch))
    throw not_found("Unknown batch " + batch);
  std::lock_guard lock(mutex_);
  batch_locked(user, batch);
  return info_locked(batch, idx);
}

Json BatchManager::batch_info(const std::string &user, const std::string &batch) {
  if (!valid_batch_id(batch))
    throw not_found("Unknown batch " + batch);
  std::lock_guard lock(mutex_);
  const BatchState &b = batch_locked(user, batch);
  Json out = Json::array();
  for (const auto &[idx, f] : b.files) {
    Json info = info_locked(batch, idx);
    info["name"] = f.name;
    // Until the file is complete this is the size its first piece announced, or 0 if it announced
    // none; uploadedSize tells what has arrived.
    info["size"] = f.size;
    out.push_back(std::move(info));
  }
  return out;
}

// Returns the file's info and whether the file is now complete. The entry is made before the body
// is read, so after a failed body it stays behind as incomplete and a later request can continue
// or replace it.
std::pair<Json, bool> BatchManager::receive(const std::string &user, const std::string &batch, int64_t idx,
                                            const UploadHeaders &h, const BodyReader &reader) {
  file_dir(batch, idx); // refuses ids and indexes of another form
  if (h.chunked && (h.chunk_count < 1 || h.chunk_index < 0 || h.chunk_index >= h.chunk_count))
    throw bad_request("Invalid chunk index " + std::to_string(h.chunk_index) + " of " +
                      std::to_string(h.chunk_count));
  {
    // The file's shape is fixed by its first piece.
    std::lock_guard lock(mutex_);
    BatchState &b = batch_locked(user, batch);
    auto it = b.files.find(idx);
    if (it != b.files.end()) {
      const FileState &f = it->second;
      // A file begun with 4 chunks refuses a chunk that speaks of 5. Once the file is complete the
      // rule no longer applies: a further chunk drops the old entry and starts a new upload.
      if (h.chunked && (!f.chunked || f.chunk_count != h.chunk_count) && !f.complete)
        throw bad_request("Chunk count differs from the earlier chunks of this file");
      if (f.complete || !h.chunked)
        b.files.erase(it); // a whole file sent again replaces the earlier one
    }
    if (!b.files.count(idx)) {
      FileState f;
      f.name = h.file_name;
      f.mime = h.mime;
      f.size = h.file_size.value_or(0);
      f.chunked = h.chunked;
      // A whole file counts as one chunk, so when complete it reports the single chunk id 0.
      f.chunk_count = h.chunked ? h.chunk_count : 1;
      b.files.emplace(idx, std::move(f));
    }
  }
  // The place of a chunk has to be known before its body is read, which takes both sizes. Chunks
  // lacking either go to files of their own.
  if (h.chunked && h.file_size && h.content_length)
    return receive_in_place(batch, idx, h, reader);
  if (!h.chunked && h.content_length && *h.content_length <= kMemoryFileLimit) {
    // Small files stay in memory while the budget allows.
    const int64_t size = *h.content_length;
    // Reserves first and tests after, so two requests cannot both claim the last free room.
    // fetch_add() returns the old value: with a budget of 100, 90 in use and a body of 20, the sum
    // is 110, the 20 are given back and the file goes to disk. On success receive_in_memory()
    // takes over the reservation.
    if (memory_used_.fetch_add(size) + size <= kMemoryBudget)
      return receive_in_memory(batch, idx, h, reader);
    memory_used_.fetch_sub(size);
  }
  auto dir = make_file_dir(batch, idx);
  std::string part_name = h.chunked ? "chunk-" + std::to_string(h.chunk_index) : "whole";
  auto tmp = dir / (part_name + "." + random_uuid() + ".tmp");
  std::optional<PipelinedDigest> pipe;
  // Only a whole body is digested while it arrives. Chunks may come in any order, so assemble()
  // digests them when it joins them.
  if (!h.chunked)
    pipe.emplace(std::make_unique<DigestStream>(digest_.c_str()));
  OutFile out(tmp);
  if (pipe)
    out.set_block_sink([&pipe](std::vector<char> &&block) { pipe->push(std::move(block)); });
  int64_t received = 0;
  bool write_ok = true;
  bool ok = reader([&](const char *data, size_t size) {
    if (!out.write(data, size)) {
      write_ok = false;
      return false;
    }
    received += int64_t(size);
    return true;
  });
  // Tested before ok: a refused write may make the reader report a failure too, and storage
  // trouble should not be blamed on the request body.
  if (!write_ok)
    throw HttpError(507, "Cannot store the upload");
  if (!ok)
    throw bad_request("The upload body was not received whole");
  if (!h.chunked) {
    if (h.file_size && *h.file_size != received)
      throw bad_request("Received " + std::to_string(received) + " bytes, X-File-Size says " +
                        std::to_string(*h.file_size));
    // Flushes the tail into the digest, so it has to precede finish() in the next step. Both
    // happen before mutex_ is taken, so other requests do not wait for the disk or the digest.
    out.keep_as(dir / "blob");
    std::string digest = pipe->finish()->hex();
    std::lock_guard lock(mutex_);
    // Looked up anew because the lock was released during the transfer and earlier references may
    // no longer hold.
    FileState &f = file_locked(batch, idx);
    f.complete = true;
    f.size = received;
    f.digest = digest;
    f.name = h.file_name;
    f.mime = h.mime;
    f.memory.reset();
    return {info_locked(batch, idx), true};
  }
  out.keep_as(dir / part_name);
  // Recorded only after the rename: whoever sees the count reached may start assemble(), which
  // opens the chunk files by their final names.
  const bool whole = record_chunk(batch, idx, h, received);
  if (whole)
    assemble(batch, idx, h.chunk_count, h.file_size);
  std::lock_guard lock(mutex_);
  Json info = info_locked(batch, idx);
  bool complete = info["uploadedChunkIds"].size() == size_t(h.chunk_count) && whole;
  return {info, complete};
}

std::pair<Json, bool> BatchManager::receive_in_memory(const std::string &batch, int64_t idx,
                                                      const UploadHeaders &h, const BodyReader &reader) {
  // receive() counted `expected` bytes in the budget: what the kept bytes do not hold of them
  // is given back when this ends.
  const int64_t expected = *h.content_length;
  // Gives back what is still reserved on any way out. For a body of 4096 bytes an error returns
  // all 4096; on success received equals expected, bytes falls to 0 and the destructor subtracts
  // nothing.
  struct Reservation {
    std::atomic<int64_t> &used;
    int64_t bytes;
    ~Reservation() { used.fetch_sub(bytes); }
  } reservation{memory_used_, expected};
  std::string bytes;
  bytes.reserve(size_t(expected));
  DigestStream digest(digest_.c_str());
  const bool ok = reader([&](const char *data, size_t size) {
    if (int64_t(bytes.size() + size) > expected)
      return false;
    bytes.append(data, size);
    digest.update(data, size);
    return true;
  });
  const int64_t received = int64_t(bytes.size());
  if (!ok || received != expected)
    throw bad_request("The upload body was not received whole");
  if (h.file_size && *h.file_size != received)
    throw bad_request("Received " + std::to_string(received) + " bytes, X-File-Size says " +
                      std::to_string(*h.file_size));
  auto memory = std::make_shared<const MemoryBytes>(std::move(bytes), &memory_used_);
  reservation.bytes -= received; // the holder gives those back itself
  std::lock_guard lock(mutex_);
  FileState &f = file_locked(batch, idx);
  f.complete = true;
  f.size = received;
  f.digest = digest.hex();
  f.name = h.file_name;
  f.mime = h.mime;
  f.memory = std::move(memory);
  return {info_locked(batch, idx), true};
}

// Sizes are kept by chunk index, so a chunk sent twice counts once. With chunk_count 3, the
// arrivals 0, 2, 2 give false and a following 1 gives true. Sending a chunk again when all are
// present can also give true, so the finishing methods check complete themselves.
bool BatchManager::record_chunk(const std::string &batch, int64_t idx, const UploadHeaders &h, int64_t size) {
  std::lock_guard lock(mutex_);
  FileState &f = file_locked(batch, idx);
  f.chunks[h.chunk_index] = size;
  return int64_t(f.chunks.size()) == h.chunk_count;
}

std::pair<Json, bool> BatchManager::receive_in_place(const std::string &batch, int64_t idx,
                                                     const UploadHeaders &h, const BodyReader &reader) {
  // Chunks share one size but the last: each is written straight at its place in the file.
  const int64_t size = *h.content_length;
  const int64_t total = *h.file_size;
  const bool last = h.chunk_index == h.chunk_count - 1;
  // The last chunk may be shorter, so its place is counted from the end. For 25 bytes in chunks of
  // 10, 10 and 5, chunk 1 starts at 1 * 10 = 10 and chunk 2 at 25 - 5 = 20, where 2 * 5 would have
  // given 10.
  const int64_t offset = last ? total - size : h.chunk_index * size;
  if (size < 0 || offset < 0 || offset + size > total)
    throw bad_request("Chunk " + std::to_string(h.chunk_index) + " does not fit in X-File-Size");
  const std::string key = batch + "/" + std::to_string(idx);
  // A chunk that continues the hashed part feeds the file's digest lane, which hashes behind
  // the receiving threads: the next chunk does not wait for this one's bytes to be digested.
  std::shared_ptr<Lane> lane;
  {
    std::lock_guard lock(progress_mutex_);
    auto &p = progress_[key];
    // Bytes already digested cannot be taken out again. If chunks 0 and 1 are hashed, next_chunk
    // is 2; chunk 1 coming again drops the lane, and unless chunk 0 starts a new one,
    // finish_in_place() digests the whole file from disk.
    if (p.lane && h.chunk_index < p.next_chunk) {
      // A hashed chunk is sent again (perhaps with other bytes): digest from the file at the end.
      p.lane.reset();
      p.next_chunk = -1;
    }
    if (!p.lane && h.chunk_index == 0) {
      p.lane = std::make_shared<Lane>(std::make_unique<DigestStream>(digest_.c_str()));
      p.next_chunk = 0;
      p.hashed = 0;
      p.feeding = false;
    }
    // One request at a time feeds the lane, and only with the chunk that starts where the digest
    // stands. With chunks of 10, 10 and 5 arriving as 0, 2, 1, chunk 2 gets no lane and is merely
    // written; chunk 1 feeds, hashed becomes 20, and the last 5 bytes are read back at the end.
    if (p.lane && !p.feeding && p.next_chunk == h.chunk_index && p.hashed == offset) {
      p.feeding = true;
      lane = p.lane;
    }
  }
  bool fed = false;
  // Acts when the request leaves by an exception before fed is set. The lane is compared first
  // because the entry may have been dropped or given another lane meanwhile. next_chunk and hashed
  // were not advanced, so the same chunk can be sent again and feed the new lane.
  struct LaneGuard {
    BatchManager &self;
    const std::string &key;
    const std::shared_ptr<Lane> &lane;
    bool &fed;
    ~LaneGuard() {
      if (!lane || fed)
        return;
      // This chunk failed half-way: the lane goes back to the end of the chunk before it.
      std::lock_guard lock(self.progress_mutex_);
      auto it = self.progress_.find(key);
      if (it != self.progress_.end() && it->second.lane == lane) {
        it->second.lane = std::make_shared<Lane>(lane->rewind());
        it->second.feeding = false;
      }
    }
  } guard{*this, key, lane, fed};
  const auto dir = make_file_dir(batch, idx);
  int64_t received = 0;
  bool write_ok = true;
  {
    RegionWriter out(dir / "data", offset);
    if (lane)
      out.set_block_sink([&lane](std::vector<char> &&block) { lane->push(std::move(block)); });
    bool ok = reader([&](const char *data, size_t n) {
      if (received + int64_t(n) > size || !out.write(data, n)) {
        write_ok = false;
        return false;
      }
      received += int64_t(n);
      return true;
    });
    // Puts the last partial block into the file and the lane. It has to come before the
    // checkpoint, which marks the end of this chunk's bytes.
    if (!write_ok || !out.flush())
      throw HttpError(507, "Cannot store the upload");
    if (!ok || received != size)
      throw bad_request("The chunk body was not received whole");
  }
  if (lane) {
    // Queued before feeding is cleared: from then on another request may push the next chunk,
    // whose bytes must come after this mark. All of this precedes record_chunk(), because
    // finish_in_place() uses the lane only when nobody is feeding it.
    lane->push_checkpoint();
    std::lock_guard lock(progress_mutex_);
    auto it = progress_.find(key);
    if (it != progress_.end() && it->second.lane == lane) {
      it->second.next_chunk += 1;
      it->second.hashed += size;
      it->second.feeding = false;
    }
    fed = true;
  }
  const bool whole = record_chunk(batch, idx, h, size);
  if (whole)
    finish_in_place(batch, idx, total);
  std::lock_guard lock(mutex_);
  return {info_locked(batch, idx), whole};
}

// Turns the filled data file into the finished blob file. assemble_mutex_ lets one caller through
// at a time, and a second one for the same file finds it complete and returns.
void BatchManager::finish_in_place(const std::string &batch, int64_t idx, int64_t total) {
  std::lock_guard guard(assemble_mutex_);
  auto dir = file_dir(batch, idx);
  std::vector<std::pair<int64_t, int64_t>> chunks;
  {
    std::lock_guard lock(mutex_);
    const FileState &f = file_locked(batch, idx);
    if (f.complete)
      return;
    chunks.assign(f.chunks.begin(), f.chunks.end());
  }
  // The pieces must tile the file exactly.
  int64_t sum = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // The sum alone is not enough, since each place was computed from the chunk's own size. Sizes
    // 10, 8 and 7 add up to 25, but the second was written at 1 * 8 = 8, over the end of the
    // first.
    if (i + 1 < chunks.size() && chunks[i].second != chunks[0].second)
      throw bad_request("Chunks other than the last must all have the same size");
    sum += chunks[i].second;
  }
  if (sum != total)
    throw bad_request("Received " + std::to_string(sum) + " bytes, X-File-Size says " +
                      std::to_string(total));
  std::unique_ptr<DigestStream> md5;
  int64_t hashed = 0;
  std::shared_ptr<Lane> lane;
  {
    std::lock_guard lock(progress_mutex_);
    auto it = progress_.find(batch + "/" + std::to_string(idx));
    if (it != progress_.end() && it->second.lane && !it->second.feeding) {
      // Taken out of the table so that waiting for its worker happens without progress_mutex_. The
      // entry is erased whether or not its lane could be used.
      lane = std::move(it->second.lane);
      hashed = it->second.hashed;
    }
    if (it != progress_.end())
      progress_.erase(it);
  }
  if (lane)
    md5 = lane->finish(); // the digest of the in-order chunks, once the lane has caught up
  // Without a usable running digest everything is read from the start of the file.
  if (!md5) {
    md5 = std::make_unique<DigestStream>(digest_.c_str());
    hashed = 0;
  }
  if (hashed < total) {
    // Chunks that came out of order are read back from the point the running digest reached.
    FileHandle in(dir / "data");
    std::vector<char> buf(kCopyBuffer);
    for (int64_t pos = hashed; pos < total;) {
      ssize_t n =
          ::pread(in.fd, buf.data(), size_t(std::min<int64_t>(total - pos, int64_t(buf.size()))), off_t(pos));
      if (n <= 0)
        throw std::runtime_error("cannot read the upload back");
      md5->update(buf.data(), size_t(n));
      pos += n;
    }
  }
  // RegionWriter never shortens the file, so bytes beyond total that an earlier attempt may have
  // left are cut off here.
  if (::truncate((dir / "data").c_str(), off_t(total)) != 0)
    throw std::runtime_error("cannot size the upload");
  // The rename comes before complete is set, because take_blob() links the blob file as soon as it
  // sees that flag. It also frees the name data for a later upload to the same index.
  std::filesystem::rename(dir / "data", dir / "blob");
  const std::string digest = md5->hex();
  std::lock_guard lock(mutex_);
  FileState &f = file_locked(batch, idx);
  f.complete = true;
  f.size = total;
  f.digest = digest;
  f.chunks.clear();
}

// Joins chunks stored as separate files, in index order whatever order they arrived in, and
// digests them on the way. If anything throws, OutFile removes the partial result.
void BatchManager::assemble(const std::string &batch, int64_t idx, int64_t chunk_count,
                            std::optional<int64_t> expected) {
  std::lock_guard guard(assemble_mutex_);
  auto dir = file_dir(batch, idx);
  {
    std::lock_guard lock(mutex_);
    if (file_locked(batch, idx).complete)
      return;
  }
  auto tmp = dir / ("blob." + random_uuid() + ".tmp");
  OutFile out(tmp);
  DigestStream md5(digest_.c_str());
  std::vector<char> buf(kCopyBuffer);
  int64_t total = 0;
  for (int64_t i = 0; i < chunk_count; ++i) {
    InFile in(dir / ("chunk-" + std::to_string(i)));
    for (;;) {
      ssize_t n = in.read(buf.data(), buf.size());
      if (n < 0)
        throw std::runtime_error("cannot read a chunk");
      if (n == 0)
        break;
      if (!out.write(buf.data(), size_t(n)))
        throw HttpError(507, "Cannot store the upload");
      md5.update(buf.data(), size_t(n));
      total += n;
    }
  }
  if (expected && *expected != total)
    throw bad_request("Received " + std::to_string(total) + " bytes, X-File-Size says " +
                      std::to_string(*expected));
  // Stored under its final name before the chunks are deleted; if this fails, the chunk files are
  // still there.
  out.keep_as(dir / "blob");
  for (int64_t i = 0; i < chunk_count; ++i)
    std::filesystem::remove(dir / ("chunk-" + std::to_string(i)));
  const std::string digest = md5.hex();
  std::lock_guard lock(mutex_);
  FileState &f = file_locked(batch, idx);
  f.complete = true;
  f.size = total;
  f.digest = digest;
  f.chunks.clear();
}

// Removing an index that has no entry is not an error. has_dir speaks for the whole batch, so this
// file's directory may not exist; remove_all() accepts that, and other errors are ignored.
void BatchManager::remove_file(const std::string &user, const std::string &batch, int64_t idx) {
  auto dir = file_dir(batch, idx);
  bool has_dir = false;
  {
    std::lock_guard lock(mutex_);
    BatchState &b = batch_locked(user, batch);
    b.files.erase(idx);
    has_dir = b.has_dir;
  }
  drop_progress(batch + "/" + std::to_string(idx));
  if (has_dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

void BatchManager::cancel(const std::string &user, const std::string &batch) {
  require(user, batch);
  forget(batch);
}

// Checks no owner: cancel() and take_blob() do so beforehand, and purge_idle() acts for no user. A
// batch already gone is passed over silently. The entry goes first, so an upload still running
// finds no batch when it wants to record its result.
void BatchManager::forget(const std::string &batch) {
  bool has_dir = false;
  {
    std::lock_guard lock(mutex_);
    auto it = batches_.find(batch);
    if (it == batches_.end())
      return;
    has_dir = it->second.has_dir;
    batches_.erase(it);
  }
  drop_progress(batch + "/");
  if (has_dir && valid_batch_id(batch)) {
    std::error_code ec;
    std::filesystem::remove_all(root_ / batch, ec);
  }
}

BlobInfo BatchManager::take_blob(const std::string &user, const std::string &batch, int64_t idx, bool drop) {
  auto dir = file_dir(batch, idx);
  BlobInfo blob;
  std::shared_ptr<const MemoryBytes> memory;
  {
    std::lock_guard lock(mutex_);
    batch_locked(user, batch);
    const FileState &f = file_locked(batch, idx);
    if (!f.complete)
      throw bad_request("File " + std::to_string(idx) + " of batch " + batch + " is not whole yet");
    blob = BlobInfo{f.digest, f.name, f.mime.empty() ? "application/octet-stream" : f.mime, f.size};
    // Sharing ownership keeps the bytes alive after the lock is left, even if the batch is
    // forgotten during the write.
    memory = f.memory;
  }
  if (memory)
    write_blob(blob.digest, memory->bytes);
  else
    link_blob(blob.digest, dir / "blob");
  // Drops the whole batch, its other files included, not just this one. It comes last, so a blob
  // that could not be stored leaves the batch in place for another try.
  if (drop)
    forget(batch);
  return blob;
}

void BatchManager::drop_progress(const std::string &key_prefix) {
  std::vector<std::shared_ptr<Lane>> dropped; // their workers are joined once the lock is left
  std::lock_guard lock(progress_mutex_);
  // A key ending in a slash stands for all files of a batch, any other for exactly one. So the key
  // of file 1 does not also remove file 10, although it is a prefix of that key. Keys are sorted,
  // which lets the loop stop at the first that does not match.
  const bool whole_batch = !key_prefix.empty() && key_prefix.back() == '/';
  for (auto it = progress_.lower_bound(key_prefix); it != progress_.end();) {
    if (whole_batch ? it->first.compare(0, key_prefix.size(), key_prefix) != 0 : it->first != key_prefix)
      break;
    dropped.push_back(std::move(it->second.lane));
    it = progress_.erase(it);
  }
}

// The digest has to be known first, since it names the blob. The source stays where it is and may
// end up sharing its data with the blob through link_blob().
BlobInfo BatchManager::import_file(const std::filesystem::path &source, const std::string &name,
                                   const std::string &mime) {
  DigestStream md5(digest_.c_str());
  std::vector<char> buf(kCopyBuffer);
  int64_t total = 0;
  {
    InFile in(source);
    for (;;) {
      ssize_t n = in.read(buf.data(), buf.size());
      if (n <= 0)
        break;
      md5.update(buf.data(), size_t(n));
      total += n;
    }
  }
  BlobInfo blob{md5.hex(), name, mime.empty() ? "application/octet-stream" : mime, total};
  link_blob(blob.digest, source);
  return blob;
}

// If the same bytes are stored already, nothing is written, but the result still carries this
// call's name and type: those travel in the BlobInfo and are not part of the blob.
BlobInfo BatchManager::store_bytes(const std::string &bytes, const std::string &name,
                                   const std::string &mime) {
  DigestStream digest(digest_.c_str());
  digest.update(bytes.data(), bytes.size());
  BlobInfo blob{digest.hex(), name, mime.empty() ? "application/octet-stream" : mime, int64_t(bytes.size())};
  write_blob(blob.digest, bytes);
  return blob;
}

int BatchManager::purge_idle(int64_t max_idle_ms) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    // An idle time of 0 selects every batch accessed before INT64_MAX, in practice all of them.
    // Otherwise, at time 100000 with a limit of 60000, the cutoff is 40000: a batch last used at
    // 39999 goes and one used at 40000 stays.
    const int64_t cutoff = max_idle_ms == 0 ? INT64_MAX : now_ms() - max_idle_ms;
    for (const auto &[id, b] : batches_)
      if (b.accessed < cutoff)
        ids.push_back(id);
  }
  // Done after the scan, because forget() takes mutex_ itself and erases from the table being
  // walked.
  for (const auto &id : ids)
    forget(id);
  return int(ids.size());
}

} // namespace devserver
