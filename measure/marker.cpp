#include "measure/marker.h"

#include <algorithm>
#include <cmath>

#include "measure/livespectrum.h"

namespace iqtone::measure {

namespace {

// Two readings this close in frequency are of one line.
constexpr double kSameLineHz = 0.5;

std::optional<double> StrongestTone(const Report& r) {
  if (r.tones.empty()) return std::nullopt;
  return r.tones.front().levelDbfs;
}

MarkerReading Line(const Report& r, double freqHz, double levelDbfs, std::string what) {
  MarkerReading m{freqHz, levelDbfs, std::nullopt, std::move(what)};
  if (const auto top = StrongestTone(r)) m.dbc = levelDbfs - *top;
  return m;
}

// A bin's frequency, from the centred spectrum's first bin at -rate/2.
double BinHz(std::size_t i, std::size_t n, std::int32_t rate) {
  return (static_cast<double>(i) - static_cast<double>(n) / 2) * rate / static_cast<double>(n);
}

}  // namespace

std::vector<MarkerReading> ReportLines(const Report& r) {
  std::vector<MarkerReading> lines;
  for (std::size_t i = 0; i < r.tones.size(); ++i) {
    const ToneReading& t = r.tones[i];
    const std::string n = std::to_string(i + 1);
    lines.push_back(Line(r, t.freqHz, t.levelDbfs, "tone " + n));
    if (t.imageDbc && !t.imageBelowFloor) {
      lines.push_back(Line(r, -t.freqHz, t.levelDbfs + *t.imageDbc, "image of tone " + n));
    }
  }
  for (const ImdReading& q : r.imd) {
    if (!q.dbc || q.belowFloor || !r.pepDbfs) continue;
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
  std::optional<MarkerReading> best;
  for (const MarkerReading& m : ReportLines(r)) {
    const double d = std::fabs(m.freqHz - clickHz);
    if (d <= snapHz && (!best || d < std::fabs(best->freqHz - clickHz))) best = m;
  }
  if (best || centred.size() < 3 || rate <= 0) return best;
  const std::size_t n = centred.size();
  const double binHz = static_cast<double>(rate) / static_cast<double>(n);
  const auto at = [&](double hz) {
    return static_cast<long>(std::lround(hz / binHz + static_cast<double>(n) / 2));
  };
  const long from = std::max(1L, at(clickHz - snapHz));
  const long to = std::min(static_cast<long>(n) - 2, at(clickHz + snapHz));
  if (from > to) return std::nullopt;
  long k = from;
  for (long i = from; i <= to; ++i) {
    if (centred[static_cast<std::size_t>(i)] > centred[static_cast<std::size_t>(k)]) k = i;
  }
  const auto db = [&](long i) {
    return static_cast<double>(BinDbfs(centred[static_cast<std::size_t>(i)]));
  };
  const double a = db(k - 1), b = db(k), c = db(k + 1);
  const double den = a - 2 * b + c;
  const double x = den < 0 ? std::clamp(0.5 * (a - c) / den, -0.5, 0.5) : 0.0;
  return Line(r, BinHz(static_cast<std::size_t>(k), n, rate) + x * binHz, b - 0.25 * (a - c) * x,
              "peak");
}

std::optional<MarkerReading> PeakLine(const Report& r) {
  const std::vector<MarkerReading> lines = ReportLines(r);
  if (lines.empty()) return std::nullopt;
  return lines.front();
}

std::optional<MarkerReading> NextPeakLine(const Report& r, const MarkerReading& from) {
  const std::vector<MarkerReading> lines = ReportLines(r);
  for (std::size_t i = 0; i < lines.size(); ++i) {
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
