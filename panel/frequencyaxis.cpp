#include "panel/frequencyaxis.h"

#include <algorithm>
#include <cmath>

namespace {

// The round steps from fine to coarse, starting at the one just below raw.
std::vector<double> StepsFrom(double raw) {
  const double mag = std::pow(10.0, std::floor(std::log10(std::max(raw, 1e-6))));
  std::vector<double> steps;
  for (double m = mag; steps.size() < 12; m *= 10) {
    for (const double f : {1.0, 2.0, 5.0}) steps.push_back(f * m);
  }
  return steps;
}

}  // namespace

QString FrequencyLabel(double hz, double step, bool unit) {
  const bool kilo = step >= 1000;
  const double value = kilo ? hz / 1000 : hz;
  const double unitStep = kilo ? step / 1000 : step;
  const int decimals =
      unitStep >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(unitStep) - 1e-9));
  QString text = QString::number(std::fabs(value) < 1e-9 ? 0.0 : value, 'f', decimals);
  // The minus sign, not a hyphen, as the rest of the bench writes it.
  text.replace(QLatin1Char('-'), QChar(0x2212));
  if (!unit) return text;
  return text + (kilo ? QStringLiteral(" kHz") : QStringLiteral(" Hz"));
}

std::vector<FrequencyTick> FrequencyTicks(double fromHz, double toHz, double widthPx,
                                          const std::function<double(const QString&)>& textWidth,
                                          double gap) {
  std::vector<FrequencyTick> ticks;
  const double span = toHz - fromHz;
  if (!(span > 0) || !(widthPx > 0)) return ticks;
  const double pxPerHz = widthPx / span;
  // The finest step whose every label fits beside its neighbours.
  for (const double step : StepsFrom(span / 40)) {
    ticks.clear();
    for (double k = std::ceil(fromHz / step); k * step <= toHz + 1e-9 * span; k += 1) {
      const double hz = k * step;
      ticks.push_back({hz, FrequencyLabel(hz, step, false)});
    }
    // The unit once, on the last label.
    if (!ticks.empty()) ticks.back().label = FrequencyLabel(ticks.back().hz, step, true);
    // Each label centred on its line: neighbours must keep the gap between them.
    double tightest = 0;
    for (std::size_t i = 1; i < ticks.size(); ++i) {
      tightest =
          std::max(tightest, (textWidth(ticks[i - 1].label) + textWidth(ticks[i].label)) / 2);
    }
    if (ticks.size() < 2 || step * pxPerHz >= tightest + gap) return ticks;
  }
  // Nothing round fits: 0 Hz alone, with its unit.
  return {{0.0, QStringLiteral("0 Hz")}};
}
