// The failures of an update: the site, the versions file or the package.
#pragma once

#include "ovtessal/core/exceptions.h"

namespace ovtessal {

class UpdateError : public TessalError {
public:
  using TessalError::TessalError;
};

// The downloaded package is not the one the versions file describes.
class UpdateIntegrityError : public UpdateError {
public:
  UpdateIntegrityError(const QString &name, const QString &algo, const QString &expected,
                       const QString &computed)
      : UpdateError(QString("Integrity check failed [%1] for %2: good=%3, found=%4")
                        .arg(algo, name, expected, computed)) {}
};

} // namespace ovtessal
