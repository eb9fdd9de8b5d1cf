#include "panel/numformat.h"

#include <charconv>

QString FrequencyText(std::int32_t hz) { return QString::number(hz); }

QString DelayText(std::int32_t position, const QLocale& locale) {
  const double us = position / 10.0;
  // The general format with 15 digits drops trailing zeros and a bare point and never groups.
  // to_chars is used rather than printf, whose separator follows the C locale that
  // QApplication sets from the environment, and rather than QLocale::toString, which groups.
  char digits[32];
  const auto end =
      std::to_chars(digits, digits + sizeof digits, us, std::chars_format::general, 15);
  QString text = QString::fromLatin1(digits, end.ptr - digits);
  text.replace(QLatin1Char('.'), locale.decimalPoint());
  return text + QStringLiteral(" us");
}
