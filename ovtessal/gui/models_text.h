// Small texts the list models share.
#pragma once

#include <QString>
#include <QVariant>

namespace ovtessal::gui {

// The name of a transfer status given as its stored number ("ONGOING", "DONE"…); a text is
// kept as it is, anything else is empty.
QString status_name(const QVariant &status);

// The number with `decimals` decimals and "," between thousands ("1,234.5").
QString grouped_number(double number, int decimals = 0);

} // namespace ovtessal::gui
