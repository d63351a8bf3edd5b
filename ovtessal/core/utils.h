// The shared free functions of the application in one include: paths and file names,
// read-only handling, digests, texts and time, ovtessal:// URLs, certificates, the cipher of
// stored secrets and config.ini.
#pragma once

#include "ovtessal/core/certificates.h"
#include "ovtessal/core/cipher.h"
#include "ovtessal/core/config_ini.h"
#include "ovtessal/core/url_protocol.h"
#include "ovtessal/core/utils_digest.h"
#include "ovtessal/core/utils_paths.h"
#include "ovtessal/core/utils_text.h"
