#include "ovtessal/client/local/local_client.h"

namespace ovtessal {

std::unique_ptr<LocalClientMixin> get_local_client(const QString &base_folder, DigestCallback digest_callback,
                                                   const QString &download_dir) {
  return std::make_unique<LocalClientLinux>(base_folder, std::move(digest_callback), download_dir);
}

} // namespace ovtessal
