// The local client of the running platform, and the factory that builds it.
#pragma once

#include "ovtessal/client/local/local_client_darwin.h"
#include "ovtessal/client/local/local_client_linux.h"
#include "ovtessal/client/local/local_client_windows.h"

#include <memory>

namespace ovtessal {

#if defined(Q_OS_LINUX)
using LocalClient = LocalClientLinux;
#elif defined(Q_OS_MACOS)
using LocalClient = LocalClientDarwin;
#else
using LocalClient = LocalClientWindows;
#endif

// The running platform's local client on `base_folder` (Linux, macOS, otherwise Windows).
std::unique_ptr<LocalClientMixin> get_local_client(const QString &base_folder,
                                                   DigestCallback digest_callback = {},
                                                   const QString &download_dir = QString());

} // namespace ovtessal
