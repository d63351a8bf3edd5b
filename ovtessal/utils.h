// The shared free functions of the application in one include: paths and file names,
// read-only handling, digests, texts and time, ovtessal:// URLs, certificates, the cipher of
// stored secrets and config.ini.
#pragma once

#include "ovtessal/certificates.h"
#include "ovtessal/cipher.h"
#include "ovtessal/config_ini.h"
#include "ovtessal/url_protocol.h"
#include "ovtessal/utils_digest.h"
#include "ovtessal/utils_paths.h"
#include "ovtessal/utils_text.h"
