// The calling thread's current transfer step (download, verification, upload, linking) with its
// size, progress and chunk timings. The remote client's per-chunk hooks read it to compute the
// transfer speed and to store the transfer's percentage; the uploaders set its progress.
#pragma once

#include <QString>
#include <QtGlobal>

#include <mutex>
#include <optional>

namespace ovtessal {

class TransferAction {
public:
  enum class Kind { Download, Verification, Upload, Linking };

  // Registers the action as the calling thread's current one until it is destroyed or finished.
  TransferAction(Kind kind, QString path, qint64 size, QString tmppath = QString(),
                 QString engine = QString(), std::optional<qint64> doc_pair = std::nullopt,
                 bool is_direct_transfer = false);
  ~TransferAction();
  TransferAction(const TransferAction &) = delete;
  TransferAction &operator=(const TransferAction &) = delete;

  // "Download", "Verification", "Upload" or "Linking".
  QString type() const;
  Kind kind() const { return kind_; }
  const QString &path() const { return path_; }
  const QString &tmppath() const { return tmppath_; }
  const QString &engine() const { return engine_; }
  std::optional<qint64> doc_pair() const { return doc_pair_; }
  bool is_direct_transfer() const { return is_direct_transfer_; }

  qint64 size() const;
  void set_size(qint64 size);
  qint64 progress() const;
  void set_progress(qint64 bytes);
  void add_progress(qint64 bytes);
  // 0 to 100; 0 for an empty file until some progress was set, then 100.
  double get_percent() const;

  // Chunk bookkeeping of the per-chunk hooks (nanoseconds of the monotonic clock).
  qint64 chunk_size = 0;
  qint64 chunk_start_time = 0;
  qint64 chunk_end_time = 0;
  int chunk_transfer_count = 0;
  double last_chunk_transfer_speed = 0.0;
  // Linking: the final status shown ("Error" after a failure).
  QString final_status;
  // Set by chunked uploads: the record's status is checked once the server acknowledged the
  // chunk, so that a pause keeps the chunk instead of cutting its request.
  bool status_checked_by_uploader = false;
  // The percentage last stored in the transfer's record (-1: none yet).
  double stored_percent = -1.0;

  // Removes the action from the thread's registration (idempotent).
  void finish();
  bool finished() const { return finished_; }

  // The calling thread's current action, or null.
  static TransferAction *current();

  // Nanoseconds of the monotonic clock.
  static qint64 monotonic_ns();

private:
  Kind kind_;
  QString path_;
  QString tmppath_;
  QString engine_;
  std::optional<qint64> doc_pair_;
  bool is_direct_transfer_;
  mutable std::mutex lock_;
  qint64 size_;
  qint64 progress_ = 0;
  bool progress_set_ = false;
  bool finished_ = false;
  TransferAction *previous_ = nullptr;
};

} // namespace ovtessal
