// The frequency axis's labels: a round step (1, 2 or 5 times a power of ten) as fine as the
// labels allow without touching; the numbers in kHz once the step is 1 kHz or more, else in Hz,
// and the unit written once, on the last label.
#pragma once

#include <QString>
#include <functional>
#include <vector>

#include "panel/tracecolumns.h"

struct FrequencyTick {
  double hz = 0;
  QString label;
};

// Where a frequency lands across a plot: linear over -rate/2..+rate/2, or logarithmic over
// kLogFromHz..rate/2 for audio-style views of the positive side.
struct FrequencyScale {
  static constexpr double kLogFromHz = 10.0;
  double fromHz = -24000;
  double toHz = 24000;
  bool log = false;
  static FrequencyScale For(int rate, bool log);
  // 0 at the left edge, 1 at the right.
  double Fraction(double hz) const;
  double HzAt(double fraction) const;
};

// ColumnRanges over the columns of a scale: values are bins of binHz from firstHz up.
void ScaleColumnRanges(const double* values, std::size_t n, double firstHz, double binHz,
                       const FrequencyScale& scale, std::size_t columns,
                       std::vector<ColumnRange>& out);

// The log scale's labels: 1, 2 and 5 of each decade where they fit, else the decades alone.
std::vector<FrequencyTick> LogFrequencyTicks(const FrequencyScale& scale, double widthPx,
                                             const std::function<double(const QString&)>& textWidth,
                                             double gap);

// The ticks from fromHz to toHz over widthPx pixels; textWidth measures a label in pixels, gap is
// the least room between two labels.
std::vector<FrequencyTick> FrequencyTicks(double fromHz, double toHz, double widthPx,
                                          const std::function<double(const QString&)>& textWidth,
                                          double gap);

// "−20", "500", "1.5" (with unit: "20 kHz"): the step sets the unit and the decimals.
QString FrequencyLabel(double hz, double step, bool unit);
