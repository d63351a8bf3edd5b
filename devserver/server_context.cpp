/*
 * Builds the objects the routes share and keeps the change limit, cached after its first read.
 */
#include "devserver/server_context.h"

namespace devserver {

// Members are built in their declaration order, whatever the order here: batches needs s3, and
// operations needs batches.
ServerContext::ServerContext(ServerOptions o)
    : options(std::move(o)), repo(options.data_dir),
      s3(options.s3.enabled() ? std::make_unique<S3Storage>(options.s3) : nullptr),
      batches(repo, options.digest, s3.get()), operations(repo, batches),
      handling(repo, faults, log, options.compress), idempotency(repo) {
  for (const auto &[name, password] : options.users)
    repo.ensure_user(name, password);
  idempotency.start();
}

std::string ServerContext::base_url() const {
  return std::string(options.tls_cert.empty() ? "http" : "https") + "://" + options.host + ":" +
         std::to_string(port) + kBase;
}

int64_t ServerContext::change_limit() {
  // -1 means not read yet; the stored setting, or 1000 without one, then replaces it.
  int64_t v = change_limit_.load();
  if (v < 0) {
    auto stored = repo.setting("change_limit");
    v = stored ? std::stoll(*stored) : 1000;
    change_limit_ = v;
  }
  return v;
}

void ServerContext::set_change_limit(int64_t limit) {
  repo.set_setting("change_limit", std::to_string(limit));
  change_limit_ = limit;
}

} // namespace devserver
