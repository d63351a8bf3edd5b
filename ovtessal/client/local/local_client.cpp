/*
 * Picks the platform's client at compile time; on macOS and Windows it also creates the
 * system-call object that the client works through, while the Linux client needs none.
 */
#include "ovtessal/client/local/local_client.h"

namespace ovtessal {

// Exactly one branch is compiled, so the callback is moved once.
std::unique_ptr<LocalClientMixin> get_local_client(const QString &base_folder, DigestCallback digest_callback,
                                                   const QString &download_dir) {
#if defined(Q_OS_LINUX)
  return std::make_unique<LocalClientLinux>(base_folder, std::move(digest_callback), download_dir);
#elif defined(Q_OS_MACOS)
  return std::make_unique<LocalClientDarwin>(base_folder, make_darwin_system(), std::move(digest_callback),
                                             download_dir);
#else
  return std::make_unique<LocalClientWindows>(base_folder, make_windows_system(), std::move(digest_callback),
                                              download_dir);
#endif
}

} // namespace ovtessal
