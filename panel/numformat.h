// How the window writes numbers into its display fields.
#pragma once

#include <QLocale>
#include <QString>
#include <cstdint>

// A frequency in Hz as a plain decimal integer: leading '-' when negative, no grouping.
QString FrequencyText(std::int32_t hz);

// A delay slider position (units of 0.1 us) as microseconds: the shortest general form with up
// to 15 significant digits, the locale's decimal separator and no grouping, then " us".
QString DelayText(std::int32_t position, const QLocale& locale = QLocale());
