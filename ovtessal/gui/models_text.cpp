/*
 * Turns stored values into display text: a transfer status into its name and a number into its
 * grouped form.
 */
#include "ovtessal/gui/models_text.h"

#include "ovtessal/core/constants.h"

#include <QLocale>

namespace ovtessal::gui {

QString status_name(const QVariant &status) {
  // A text that parses as a whole number is looked up just like a number; other text is returned
  // unchanged.
  if (status.userType() == QMetaType::QString) {
    bool number = false;
    const int value = status.toString().toInt(&number);
    if (!number)
      return status.toString();
    const auto known = transfer_status_from_value(value);
    return known ? to_text(*known) : QString();
  }
  bool ok = false;
  const int value = status.toInt(&ok);
  if (!ok)
    return QString();
  const auto known = transfer_status_from_value(value);
  return known ? to_text(*known) : QString();
}

QString grouped_number(double number, int decimals) {
  // The fixed locale keeps the separators independent of the user's system.
  static const QLocale english(QLocale::English, QLocale::UnitedStates);
  return english.toString(number, 'f', decimals);
}

} // namespace ovtessal::gui
