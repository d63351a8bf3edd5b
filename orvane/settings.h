// Process-wide settings of the library, read by every client.
#pragma once

#include <QString>
#include <set>

namespace orvane {

class Settings {
public:
  // Answer statuses sent again automatically, with back-off (429, 502, 503, 504 by default;
  // 500 is not retried: the server may have done part of the work).
  static std::set<int> retry_statuses();
  static void set_retry_statuses(const std::set<int> &statuses);
  static void discard_retry_status(int status);
  // Whether an answer with this status is sent again (asked for answers other than 2xx only).
  static bool is_retried(int status);
  // Retries after the first attempt (3 by default).
  static int max_retries();
  static void set_max_retries(int count);
  // Seconds of the first back-off, doubled at each retry (0.5 by default); a "Retry-After"
  // answer header is honoured up to 30 seconds.
  static double backoff_factor();
  static void set_backoff_factor(double seconds);
  // Debug mode: named operations are checked against the server's list before they are sent.
  static bool check_params();
  static void set_check_params(bool on);

  // Header carrying the idempotency key of a request.
  static constexpr const char *IDEMPOTENCY_KEY = "Idempotency-Key";
  // Header asking the server to keep a batch after linking its blob.
  static constexpr const char *BATCH_NO_DROP = "X-Batch-No-Drop";
  // Upload handler identifier of direct S3 uploads.
  static constexpr const char *UPLOAD_PROVIDER_S3 = "s3";
};

} // namespace orvane
