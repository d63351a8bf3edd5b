// The command line's backend on a Manager: builds the Manager on the home folder, drives it in
// the console mode and runs the commands that need it (bind-server, unbind-server, bind-root,
// unbind-root, access-online, copy-share-link, edit-metadata), as well as uninstall and
// clean-folder, which need none.
#pragma once

#include "ovtessal/commandline.h"

#include <memory>

namespace ovtessal {

std::unique_ptr<CommandBackend> manager_command_backend();

} // namespace ovtessal
