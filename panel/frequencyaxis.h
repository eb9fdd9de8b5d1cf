// The frequency axis's labels: a round step (1, 2 or 5 times a power of ten) as fine as the
// labels allow without touching; the numbers in kHz once the step is 1 kHz or more, else in Hz,
// and the unit written once, on the last label.
#pragma once

#include <QString>
#include <functional>
#include <vector>

struct FrequencyTick {
  double hz = 0;
  QString label;
};

// The ticks from fromHz to toHz over widthPx pixels; textWidth measures a label in pixels, gap is
// the least room between two labels.
std::vector<FrequencyTick> FrequencyTicks(double fromHz, double toHz, double widthPx,
                                          const std::function<double(const QString&)>& textWidth,
                                          double gap);

// "−20", "500", "1.5" (with unit: "20 kHz"): the step sets the unit and the decimals.
QString FrequencyLabel(double hz, double step, bool unit);
