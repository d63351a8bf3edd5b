// What the groups of routes share: the store, the upload batches, the named operations, the
// request handling with its faults and log, and the server's own settings.
#pragma once

#include "devserver/batch_manager.h"
#include "devserver/faults.h"
#include "devserver/idempotency.h"
#include "devserver/operations.h"
#include "devserver/repository.h"
#include "devserver/request_handling.h"
#include "devserver/request_log.h"
#include "devserver/s3_storage.h"
#include "devserver/server.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace devserver {

struct ServerContext {
  // Opens the data folder, sets the users' passwords and forgets the requests of an earlier run.
  explicit ServerContext(ServerOptions options);

  ServerOptions options;
  Repository repo;
  std::unique_ptr<S3Storage> s3;
  BatchManager batches;
  Operations operations;
  FaultTable faults;
  RequestLog log;
  RequestHandling handling;
  IdempotentRequests idempotency;
  int port = 0; // once bound

  // The base URL, ending with "/orvane/".
  std::string base_url() const;
  // Changes in one summary above which the client is asked for a full scan.
  int64_t change_limit();
  void set_change_limit(int64_t limit);

private:
  std::atomic<int64_t> change_limit_{-1};
};

} // namespace devserver
