// The command line's backend on a Manager: builds the Manager on the home folder, drives it in
// the console mode and runs the commands that need it (bind-server, unbind-server, bind-root,
// unbind-root, access-online, copy-share-link, edit-metadata), as well as uninstall and
// clean-folder, which need none.
#pragma once

#include "ovtessal/commandline.h"

#include <functional>
#include <memory>

namespace ovtessal {

class Manager;

// Builds the graphical application over the Manager and runs its event loop; its exit code.
using GuiRunner = std::function<int(Manager &manager, int &argc, char **argv)>;

// Without a runner, the build has no graphical application (the interface layer, above this
// one, gives the executable its runner).
std::unique_ptr<CommandBackend> manager_command_backend(GuiRunner gui = nullptr);

} // namespace ovtessal
