#include "measure/looplatency.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "measure/fftplan.h"

namespace iqtone::measure {

namespace {

// A lag is taken for a match from this normalized correlation up; peaks within kWithin of the
// best are the same match a period apart.
constexpr double kMinScore = 0.5;
constexpr double kWithin = 0.02;
// At a mark the right candidate must match the stretch across it better than the next best by
// this much (far more than noise moves a score of thousands of frames).
constexpr double kMarkMinLead = 1e-5;
// More candidates than this (a stream with no envelope to time) are not tried at a mark.
constexpr std::size_t kMaxMarkCandidates = 2048;
// The stretch scored across a mark: short, so the change weighs in it and scoring a thousand
// candidates stays quick.
constexpr std::size_t kMarkWindow = 2048;

std::size_t FftSizeFor(std::size_t n) {
  std::size_t size = 1024;
  while (size < n) size *= 2;
  return size;
}

// The candidate the recording's stretch at the mark matches best, if it stands out: each is
// scored on the stretch where it says the mark arrives, where only the right one finds the
// change in the same place in both streams. mNewest: the recorded frame the peaks' lags were
// found at; the recording's clock moves the lag between there and the mark.
std::optional<LagPeak> AtMark(const LatencyInput& in, const std::vector<LagPeak>& peaks,
                              std::int64_t toArrayLag, std::size_t w, std::int64_t mNewest) {
  if (!in.mark || peaks.size() < 2 || peaks.size() > kMaxMarkCandidates) return std::nullopt;
  const auto ww = static_cast<std::int64_t>(w);
  // The stretch centred where candidate p has the mark arrive, as an index into r, and the lag
  // there as an index step into g.
  const auto from = [&](const LagPeak& p) {
    return static_cast<std::int64_t>(*in.mark) - p.lag - static_cast<std::int64_t>(in.rFirst) -
           ww / 2;
  };
  const auto lagThere = [&](const LagPeak& p) {
    const double frames =
        static_cast<double>(mNewest - from(p) - ww / 2 - static_cast<std::int64_t>(in.rFirst));
    return p.lag + toArrayLag + std::llround(in.recordingClockPpm * 1e-6 * frames);
  };
  // Every candidate's stretch must lie wholly in what was recorded and generated, or none is
  // tried: the right one might be among those left out.
  for (const LagPeak& p : peaks) {
    const std::int64_t r0 = from(p);
    const std::int64_t g0 = r0 + lagThere(p);
    if (r0 < 0 || r0 + ww > static_cast<std::int64_t>(in.nr) || g0 < 0 ||
        g0 + ww > static_cast<std::int64_t>(in.ng))
      return std::nullopt;
  }
  std::vector<LagPeak> across;
  for (const LagPeak& p : peaks) {
    across.push_back({p.lag, LagScore(in.g, in.ng, in.r, in.nr, lagThere(p),
                                      static_cast<std::size_t>(from(p)), w)});
  }
  std::sort(across.begin(), across.end(),
            [](const LagPeak& a, const LagPeak& b) { return a.score > b.score; });
  if (across[0].score - across[1].score < kMarkMinLead) return std::nullopt;
  for (const LagPeak& p : peaks)
    if (p.lag == across[0].lag) return p;
  return std::nullopt;
}

// The candidate within a quarter of the candidates' spacing of the prior's lag.
std::optional<LagPeak> NearPrior(const std::vector<LagPeak>& peaks, double priorLag) {
  std::vector<std::int64_t> lags;
  for (const LagPeak& p : peaks) lags.push_back(p.lag);
  std::sort(lags.begin(), lags.end());
  std::int64_t spacing = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 1; i < lags.size(); ++i) spacing = std::min(spacing, lags[i] - lags[i - 1]);
  const LagPeak* best = nullptr;
  for (const LagPeak& p : peaks) {
    if (best == nullptr || std::abs(static_cast<double>(p.lag) - priorLag) <
                               std::abs(static_cast<double>(best->lag) - priorLag))
      best = &p;
  }
  if (std::abs(static_cast<double>(best->lag) - priorLag) >= static_cast<double>(spacing) / 4)
    return std::nullopt;
  return *best;
}

}  // namespace

std::optional<double> FrameZeroSeconds(const std::vector<dsp::FrameStamp>& stamps, double rate) {
  if (stamps.empty()) return std::nullopt;
  std::vector<double> zero;
  zero.reserve(stamps.size());
  for (const dsp::FrameStamp& s : stamps)
    zero.push_back(static_cast<double>(s.ns) * 1e-9 -
                   static_cast<double>(s.first + s.frames) / rate);
  std::nth_element(zero.begin(), zero.begin() + static_cast<std::ptrdiff_t>(zero.size() / 2),
                   zero.end());
  return zero[zero.size() / 2];
}

std::vector<double> NormalizedCorrelation(const std::complex<float>* g, std::size_t ng,
                                          const std::complex<float>* r, std::size_t nr,
                                          std::unique_ptr<FftPlan>& plan) {
  if (nr == 0 || ng < nr) return {};
  // Circular correlation over at least ng points wraps nothing into lags 0..ng - nr.
  const std::size_t n = FftSizeFor(ng);
  if (!plan || plan->Size() != n) plan = std::make_unique<FftPlan>(n, 2);
  std::fill(plan->In(0), plan->In(0) + n, std::complex<double>());
  std::fill(plan->In(1), plan->In(1) + n, std::complex<double>());
  std::copy(g, g + ng, plan->In(0));
  std::copy(r, r + nr, plan->In(1));
  plan->Execute(0);
  plan->Execute(1);
  // sum_i g[i + k] conj(r[i]) is the inverse transform of G conj(R); the inverse is made with
  // the forward plan on the conjugate, and only its magnitude is used.
  for (std::size_t i = 0; i < n; ++i)
    plan->In(0)[i] = std::conj(plan->Out(0)[i] * std::conj(plan->Out(1)[i]));
  plan->Execute(0);
  double er = 0;
  for (std::size_t i = 0; i < nr; ++i) er += std::norm(std::complex<double>(r[i]));
  std::vector<double> prefix(ng + 1, 0.0);
  for (std::size_t i = 0; i < ng; ++i)
    prefix[i + 1] = prefix[i] + std::norm(std::complex<double>(g[i]));
  std::vector<double> c(ng - nr + 1);
  for (std::size_t k = 0; k < c.size(); ++k) {
    const double eg = prefix[k + nr] - prefix[k];
    const double den = std::sqrt(er * eg);
    c[k] = den > 0 ? std::abs(plan->Out(0)[k]) / static_cast<double>(n) / den : 0.0;
  }
  return c;
}

std::vector<LagPeak> CorrelationPeaks(const std::vector<double>& c, double minScore,
                                      double within) {
  std::vector<LagPeak> peaks;
  const double best = c.empty() ? 0.0 : *std::max_element(c.begin(), c.end());
  for (std::size_t k = 0; k < c.size(); ++k) {
    const bool left = k == 0 || c[k] >= c[k - 1];
    const bool right = k + 1 == c.size() || c[k] > c[k + 1];
    if (left && right && c[k] >= minScore && c[k] >= best - within)
      peaks.push_back({static_cast<std::int64_t>(k), c[k]});
  }
  std::sort(peaks.begin(), peaks.end(),
            [](const LagPeak& a, const LagPeak& b) { return a.score > b.score; });
  return peaks;
}

double LagScore(const std::complex<float>* g, std::size_t ng, const std::complex<float>* r,
                std::size_t nr, std::int64_t lag, std::size_t from, std::size_t n) {
  const std::int64_t gFrom = static_cast<std::int64_t>(from) + lag;
  if (from + n > nr || gFrom < 0 || static_cast<std::size_t>(gFrom) + n > ng) return 0;
  std::complex<double> sum;
  double er = 0;
  double eg = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::complex<double> gi = g[static_cast<std::size_t>(gFrom) + i];
    const std::complex<double> ri = r[from + i];
    sum += ri * std::conj(gi);
    er += std::norm(ri);
    eg += std::norm(gi);
  }
  return er > 0 && eg > 0 ? std::abs(sum) / std::sqrt(er * eg) : 0.0;
}

LatencyReading MeasureLoopLatency(const LatencyInput& in, std::unique_ptr<FftPlan>& plan) {
  LatencyReading out;
  const std::size_t w = std::min(in.window, in.nr);
  if (w < 256) return out;
  // Recorded frame m carries generated frame m + K, which is a loop of latency D - K / rate.
  const double d = in.rZeroSeconds - in.gZeroSeconds;
  const auto m0 = static_cast<std::int64_t>(in.rFirst + (in.nr - w));
  const auto kMin = static_cast<std::int64_t>(std::floor((d - in.maxSeconds) * in.rate));
  const auto kMax = static_cast<std::int64_t>(std::ceil(d * in.rate));
  const std::int64_t toArrayLag =
      static_cast<std::int64_t>(in.rFirst) - static_cast<std::int64_t>(in.gFirst);
  const std::int64_t lo =
      std::max<std::int64_t>(m0 + kMin - static_cast<std::int64_t>(in.gFirst), 0);
  const std::int64_t hi = std::min<std::int64_t>(
      m0 + kMax - static_cast<std::int64_t>(in.gFirst) + static_cast<std::int64_t>(w),
      static_cast<std::int64_t>(in.ng));
  if (hi - lo < static_cast<std::int64_t>(w)) return out;
  const std::vector<double> c = NormalizedCorrelation(in.g + lo, static_cast<std::size_t>(hi - lo),
                                                      in.r + (in.nr - w), w, plan);
  std::vector<LagPeak> peaks = CorrelationPeaks(c, kMinScore, kWithin);
  // As lags K of whole streams.
  for (LagPeak& p : peaks) p.lag += lo + static_cast<std::int64_t>(in.gFirst) - m0;
  std::optional<LagPeak> chosen;
  if (peaks.size() == 1) {
    chosen = peaks[0];
    out.by = LatencyReading::By::kOnePeak;
  } else if (peaks.size() > 1) {
    if ((chosen = AtMark(in, peaks, toArrayLag, std::min(w, kMarkWindow),
                         m0 + static_cast<std::int64_t>(w / 2)))) {
      out.by = LatencyReading::By::kMark;
    } else if (in.priorLag && (chosen = NearPrior(peaks, static_cast<double>(*in.priorLag)))) {
      out.by = LatencyReading::By::kPrior;
    }
  }
  out.candidates = peaks.size();
  if (!chosen) {
    out.by = LatencyReading::By::kNone;
    return out;
  }
  out.seconds = d - static_cast<double>(chosen->lag) / in.rate;
  out.lag = chosen->lag;
  out.score = chosen->score;
  return out;
}

}  // namespace iqtone::measure
