/*
 * Tracks one transfer step and makes it the calling thread's current action for as long as it is
 * unfinished. Each action remembers the one that was current before it, so nested actions form a
 * stack that finish() unwinds. Size and progress are guarded by a lock, while the current pointer
 * is separate for each thread.
 */
#include "ovtessal/client/transfer_action.h"

#include "ovtessal/client/remote_protocol.h"

#include <chrono>

namespace ovtessal {

namespace {
thread_local TransferAction *current_action = nullptr;
}

TransferAction::TransferAction(Kind kind, QString path, qint64 size, QString tmppath, QString engine,
                               std::optional<qint64> doc_pair, bool is_direct_transfer)
    : kind_(kind), path_(std::move(path)), tmppath_(std::move(tmppath)), engine_(std::move(engine)),
      doc_pair_(doc_pair), is_direct_transfer_(is_direct_transfer), size_(size) {
  chunk_start_time = monotonic_ns();
  previous_ = current_action;
  current_action = this;
  // A linking sends no file bytes, so its progress starts at the full size.
  if (kind == Kind::Linking) {
    progress_ = size;
  }
}

TransferAction::~TransferAction() {
  finish();
}

QString TransferAction::type() const {
  switch (kind_) {
  case Kind::Download:
    return QStringLiteral("Download");
  case Kind::Verification:
    return QStringLiteral("Verification");
  case Kind::Upload:
    return QStringLiteral("Upload");
  case Kind::Linking:
    return QStringLiteral("Linking");
  }
  return QString();
}

qint64 TransferAction::size() const {
  std::lock_guard g(lock_);
  return size_;
}

void TransferAction::set_size(qint64 size) {
  std::lock_guard g(lock_);
  size_ = size;
}

qint64 TransferAction::progress() const {
  std::lock_guard g(lock_);
  return progress_;
}

void TransferAction::set_progress(qint64 bytes) {
  std::lock_guard g(lock_);
  progress_ = bytes;
  progress_set_ = true;
}

void TransferAction::add_progress(qint64 bytes) {
  std::lock_guard g(lock_);
  progress_ += bytes;
  progress_set_ = true;
}

double TransferAction::get_percent() const {
  std::lock_guard g(lock_);
  if (size_ < 0) {
    return 0.0;
  }
  // An empty file has no ratio to compute: it reads 0 until some progress is reported, even of 0
  // bytes, and 100 from then on.
  if (size_ == 0) {
    return progress_set_ ? 100.0 : 0.0;
  }
  return percentage(progress_, size_);
}

// Runs once, so an explicit call followed by the destructor is harmless. The previous action comes
// back only when this one is still current; otherwise the thread's current pointer is left alone.
void TransferAction::finish() {
  if (finished_) {
    return;
  }
  finished_ = true;
  if (current_action == this) {
    current_action = previous_;
  }
}

TransferAction *TransferAction::current() {
  return current_action;
}

qint64 TransferAction::monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace ovtessal
