/*
 * Defines the logging category that the interface's default dialog answers write to.
 */
#include "ovtessal/gui/api_host.h"

namespace ovtessal {

Q_LOGGING_CATEGORY(lcApiHost, "ovtessal.gui.api")

} // namespace ovtessal
