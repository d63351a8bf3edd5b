// Every list model of the interface.
#pragma once

#include "ovtessal/gui/models_files.h"
#include "ovtessal/gui/models_sessions.h"
#include "ovtessal/gui/models_settings.h"
#include "ovtessal/gui/models_transfers.h"
