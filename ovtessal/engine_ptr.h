// An engine shared between the registry and the threads reading it; the last owner deletes it
// on its own thread.
#pragma once

#include "ovtessal/engine/engine_interface.h"

#include <memory>

namespace ovtessal {

using EnginePtr = std::shared_ptr<EngineInterface>;

} // namespace ovtessal
