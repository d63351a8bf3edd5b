// The graphical mode of otessal: the tray application over the Manager the command line built.
#pragma once

namespace ovtessal {

class Manager;

// Enables high-DPI scaling, registers the window types of the QML files, builds the Application
// over `manager` and runs its event loop; the loop's exit code.
int run_gui_application(Manager &manager, int &argc, char **argv);

} // namespace ovtessal
