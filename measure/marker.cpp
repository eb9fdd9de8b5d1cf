/*
 * Turns a measurement report into a list of spectral lines sorted strongest first and answers
 * marker questions from it. The list is rebuilt on each call and no state is kept. A marker lookup
 * tries the report's lines first and searches the spectrum's bins only when none lies within the
 * snap distance. The peak searches use the list alone, though the next-peak search also accepts a
 * reading that came from the bins.
 */
#include "measure/marker.h"

#include <algorithm>
#include <cmath>

#include "measure/livespectrum.h"

namespace iqtone::measure {

namespace {

// Two readings this close in frequency are of one line.
constexpr double kSameLineHz = 0.5;

// Takes the first tone, so the report must hold its tones strongest first.
std::optional<double> StrongestTone(const Report& r) {
  if (r.tones.empty()) return std::nullopt;
  return r.tones.front().levelDbfs;
}

MarkerReading Line(const Report& r, double freqHz, double levelDbfs, std::string what) {
  MarkerReading m{freqHz, levelDbfs, std::nullopt, std::move(what)};
  if (const auto top = StrongestTone(r)) m.dbc = levelDbfs - *top;
  return m;
}

}  // namespace

std::vector<MarkerReading> ReportLines(const Report& r) {
  std::vector<MarkerReading> lines;
  for (std::size_t i = 0; i < r.tones.size(); ++i) {
    const ToneReading& t = r.tones[i];
    const std::string n = std::to_string(i + 1);
    lines.push_back(Line(r, t.freqHz, t.levelDbfs, "tone " + n));
    // An image that is shared or below its floor has no level to show and is left out. A tone at
    // -6 dBFS with an image of -40 dBc gives a line at -46 dBFS.
    if (t.imageDbc && !t.imageBelowFloor) {
      lines.push_back(Line(r, -t.freqHz, t.levelDbfs + *t.imageDbc, "image of tone " + n));
    }
  }
  for (const ImdReading& q : r.imd) {
    if (!q.dbc || q.belowFloor || !r.pepDbfs) continue;
    // dbPep is relative to the PEP, so adding the PEP gives dBFS. It is read unchecked and must be
    // set whenever dbc is.
    lines.push_back(Line(r, q.freqHz, *q.dbPep + *r.pepDbfs,
                         "IMD" + std::to_string(q.order) + (q.upper ? " upper" : " lower")));
  }
  if (r.spur) {
    if (const auto top = StrongestTone(r)) {
      lines.push_back(Line(r, r.spur->freqHz, *top + r.spur->dbc, "spur"));
    }
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.levelDbfs > b.levelDbfs; });
  return lines;
}

std::optional<MarkerReading> MarkerAt(const Report& r, const std::vector<double>& centred,
                                      std::int32_t rate, double clickHz, double snapHz) {
  // With no bins passed on, only the report's lines can answer.
  if (rate <= 0 || centred.empty()) return MarkerAt(r, {}, 0, 1, clickHz, snapHz);
  const double binHz = static_cast<double>(rate) / static_cast<double>(centred.size());
  return MarkerAt(r, centred, -rate / 2.0, binHz, clickHz, snapHz);
}

std::optional<MarkerReading> MarkerAt(const Report& r, const std::vector<double>& bins,
                                      double firstHz, double binHz, double clickHz, double snapHz) {
  std::optional<MarkerReading> best;
  for (const MarkerReading& m : ReportLines(r)) {
    const double d = std::fabs(m.freqHz - clickHz);
    // At equal distance the strict comparison keeps the earlier line, which is the stronger or an
    // equal one.
    if (d <= snapHz && (!best || d < std::fabs(best->freqHz - clickHz))) best = m;
  }
  if (best || bins.size() < 3 || !(binHz > 0)) return best;
  const std::size_t n = bins.size();
  const auto at = [&](double hz) { return static_cast<long>(std::lround((hz - firstHz) / binHz)); };
  // The search stays off the first and last bin because the fit reads k - 1 and k + 1.
  const long from = std::max(1L, at(clickHz - snapHz));
  const long to = std::min(static_cast<long>(n) - 2, at(clickHz + snapHz));
  if (from > to) return std::nullopt;
  long k = from;
  for (long i = from; i <= to; ++i) {
    if (bins[static_cast<std::size_t>(i)] > bins[static_cast<std::size_t>(k)]) k = i;
  }
  const auto db = [&](long i) {
    return static_cast<double>(BinDbfs(bins[static_cast<std::size_t>(i)]));
  };
  const double a = db(k - 1), b = db(k), c = db(k + 1);
  const double den = a - 2 * b + c;
  // x is the vertex offset in bins: -12, -10, -11 dB give den = -3, x = 0.17 and a level of -9.96
  // dB. When the three points do not curve downwards, as can happen at the edge of the search
  // range, the bin's own centre and level are used.
  const double x = den < 0 ? std::clamp(0.5 * (a - c) / den, -0.5, 0.5) : 0.0;
  return Line(r, firstHz + (static_cast<double>(k) + x) * binHz, b - 0.25 * (a - c) * x, "peak");
}

std::optional<MarkerReading> PeakLine(const Report& r) {
  const std::vector<MarkerReading> lines = ReportLines(r);
  if (lines.empty()) return std::nullopt;
  return lines.front();
}

std::optional<MarkerReading> NextPeakLine(const Report& r, const MarkerReading& from) {
  const std::vector<MarkerReading> lines = ReportLines(r);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Stepping by position rather than by level means that a following line of equal level is not
    // skipped.
    if (std::fabs(lines[i].freqHz - from.freqHz) < kSameLineHz) {
      if (i + 1 < lines.size()) return lines[i + 1];
      return std::nullopt;
    }
  }
  for (const MarkerReading& m : lines) {
    if (m.levelDbfs < from.levelDbfs) return m;
  }
  return std::nullopt;
}

}  // namespace iqtone::measure
