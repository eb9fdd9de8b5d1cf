/*
 * Maps frequencies to places across a plot and picks labels that fit there. FrequencyScale
 * converts both ways between Hz and a fraction of the width; ScaleColumnRanges uses it to reduce
 * spectrum bins to a low and high per pixel column. The tick functions try label sets from dense
 * to sparse, measuring text through the caller's textWidth, and take the first whose neighbours
 * keep the gap.
 */
#include "panel/frequencyaxis.h"

#include <algorithm>
#include <cmath>

namespace {

// The round steps from fine to coarse, starting at the one just below raw.
std::vector<double> StepsFrom(double raw) {
  // For a raw step of 1200 this is 1000, and the list runs 1000, 2000, 5000, 10000 and on over
  // four decades. The floor of 1e-6 keeps the logarithm finite.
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
  // A step of 0.5 needs one decimal and 0.05 two. The 1e-9 keeps rounding in the logarithm from
  // giving a step of 0.1 a second one.
  const int decimals =
      unitStep >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(unitStep) - 1e-9));
  // A value that is zero but for rounding, or a negative zero, would otherwise be written with a
  // minus sign.
  QString text = QString::number(std::fabs(value) < 1e-9 ? 0.0 : value, 'f', decimals);
  // The minus sign, not a hyphen, as the rest of the bench writes it.
  text.replace(QLatin1Char('-'), QChar(0x2212));
  if (!unit) return text;
  return text + (kilo ? QStringLiteral(" kHz") : QStringLiteral(" Hz"));
}

FrequencyScale FrequencyScale::For(int rate, bool log) {
  if (log) return {kLogFromHz, rate / 2.0, true};
  return {-rate / 2.0, rate / 2.0, false};
}

double FrequencyScale::Fraction(double hz) const {
  if (!log) return (hz - fromHz) / (toHz - fromHz);
  // Zero and negative frequencies have no logarithm, so they are held at a thousandth of the left
  // edge: off the plot, but finite. On 10 to 24000 Hz that is a fraction of about -0.89.
  return std::log(std::max(hz, fromHz * 1e-3) / fromHz) / std::log(toHz / fromHz);
}

double FrequencyScale::HzAt(double fraction) const {
  if (!log) return fromHz + fraction * (toHz - fromHz);
  // The inverse of Fraction: halfway across 10 to 24000 Hz is about 490 Hz.
  return fromHz * std::pow(toHz / fromHz, fraction);
}

void ScaleColumnRanges(const double* values, std::size_t n, double firstHz, double binHz,
                       const FrequencyScale& scale, std::size_t columns,
                       std::vector<ColumnRange>& out) {
  if (n == 0 || columns == 0 || !(binHz > 0)) {
    out.clear();
    return;
  }
  out.resize(columns);
  const auto bin = [&](double hz) {
    const double i = std::round((hz - firstHz) / binHz);
    return static_cast<std::size_t>(std::clamp(i, 0.0, static_cast<double>(n - 1)));
  };
  for (std::size_t c = 0; c < columns; ++c) {
    const double cols = static_cast<double>(columns);
    const std::size_t a = bin(scale.HzAt(static_cast<double>(c) / cols));
    // At least one bin per column: where bins are wider than columns, both edges round to the same
    // bin and neighbouring columns repeat it. Since a is at most n - 1, the range below is never
    // empty.
    const std::size_t b = std::max(bin(scale.HzAt(static_cast<double>(c + 1) / cols)), a + 1);
    const auto [low, high] = std::minmax_element(values + a, values + std::min(n, b));
    out[c] = {*low, *high};
  }
}

std::vector<FrequencyTick> LogFrequencyTicks(const FrequencyScale& scale, double widthPx,
                                             const std::function<double(const QString&)>& textWidth,
                                             double gap) {
  const auto make = [&](std::initializer_list<double> within) {
    std::vector<FrequencyTick> ticks;
    for (double decade = 1; decade <= scale.toHz; decade *= 10) {
      for (const double m : within) {
        const double hz = m * decade;
        if (hz < scale.fromHz - 1e-9 || hz > scale.toHz + 1e-9) continue;
        // The step passed only picks the unit here: 500 reads "500 Hz" and 5000 "5 kHz".
        ticks.push_back({hz, FrequencyLabel(hz, hz >= 1000 ? 1000 : 1, true)});
      }
    }
    return ticks;
  };
  const auto fits = [&](const std::vector<FrequencyTick>& ticks) {
    for (std::size_t i = 1; i < ticks.size(); ++i) {
      const double apart =
          (scale.Fraction(ticks[i].hz) - scale.Fraction(ticks[i - 1].hz)) * widthPx;
      // Labels are centred on their ticks, so half of each lies between them: widths of 30 and 40
      // with a gap of 8 need 43 pixels.
      if (apart < (textWidth(ticks[i - 1].label) + textWidth(ticks[i].label)) / 2 + gap) {
        return false;
      }
    }
    return true;
  };
  for (const auto& within : {std::initializer_list<double>{1, 2, 5}, {1}}) {
    std::vector<FrequencyTick> ticks = make(within);
    if (fits(ticks)) return ticks;
  }
  // The decades are the sparsest set there is, so they are returned even when they do not fit.
  return make({1});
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
    // Ticks are whole multiples of the step, not a running sum, so no error builds up. From -24000
    // to 24000 with step 5000, k runs from -4 to 4.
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
    // The widest pair decides for all. Over 48 kHz on 600 pixels, a need of 60 pixels rejects 2000
    // Hz (25 pixels) and accepts 5000 Hz (62.5).
    if (ticks.size() < 2 || step * pxPerHz >= tightest + gap) return ticks;
  }
  // Nothing round fits: 0 Hz alone, with its unit.
  return {{0.0, QStringLiteral("0 Hz")}};
}
