#include "measure/correctiondesign.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "measure/fftplan.h"

namespace iqtone::measure {

namespace {

using cd = std::complex<double>;
constexpr double kPi = std::numbers::pi;
// Where the profile says nothing the fit follows the bridge this much less closely: enough to
// keep the taps tame, little enough to leave the band all the freedom.
constexpr double kGapWeight = 1e-6;

cd Response(const LoopPoint& q) {
  return std::polar(std::pow(10.0, q.gainDb / 20.0), q.phaseDeg * kPi / 180.0);
}

// The receive factor from the loop's answers to clean tones, interpolated as the transmit
// factor is: through a profile whose corrections are the answers' inverses (which the fitted
// gain, phase and skew describe as well as they describe the corrections).
class ReceiveFactor : public dsp::RightChannelCorrection {
 public:
  explicit ReceiveFactor(const CalibrationProfile& p) {
    CalibrationProfile inverse = p;
    for (LoopPoint& q : inverse.points) q.correction = 1.0 / Response(q);
    inverse_ = CorrectionFrom(inverse);
  }

  cd At(double f) const override {
    const double a = std::max(std::fabs(f), 1e-3);
    const cd i(0, 1);
    const cd rhoPlus = i / inverse_->At(a);
    const cd rhoMinus = -i * std::conj(1.0 / inverse_->At(-a));
    const cd p22 = 2.0 * i / (rhoPlus - rhoMinus);
    const cd p21 = i - p22 * rhoPlus;
    return f >= 0 ? p22 - i * p21 : std::conj(p22 + i * p21);
  }

 private:
  std::shared_ptr<const dsp::RightChannelCorrection> inverse_;
};

struct Band {
  double lo = 0, hi = 0;  // |f| covered on both sides
};

Band BandOf(const CalibrationProfile& p) {
  double negLo = 1e300, negHi = 0, posLo = 1e300, posHi = 0;
  for (const LoopPoint& q : p.points) {
    const double a = std::fabs(q.freqHz);
    if (q.freqHz < 0) {
      negLo = std::min(negLo, a);
      negHi = std::max(negHi, a);
    } else {
      posLo = std::min(posLo, a);
      posHi = std::max(posHi, a);
    }
  }
  return {std::max(negLo, posLo), std::min(negHi, posHi)};
}

// A smooth way from a (at the start) to b (at the end) in magnitude and phase, t in 0..1; the
// phase goes on at slope (radians per unit of t) as in the band, plus the shortest turn that
// lands on b.
cd Bridge(cd a, cd b, double t, double slope) {
  const double s = 0.5 - 0.5 * std::cos(kPi * t);
  const double mag = std::exp((1 - s) * std::log(std::abs(a)) + s * std::log(std::abs(b)));
  const double turn = std::remainder(std::arg(b) - (std::arg(a) + slope), 2 * kPi);
  return std::polar(mag, std::arg(a) + slope * t + s * turn);
}

// The factor wanted at each bin of an n-point grid (bin m at m rate / n, the upper half
// negative), with each bin's weight.
struct Target {
  std::vector<cd> k;
  std::vector<double> weight;
  std::vector<bool> inBand;
};

Target TargetOn(const dsp::RightChannelCorrection& factor, const CalibrationProfile& p, Band band,
                std::size_t n) {
  Target t;
  t.k.resize(n);
  t.weight.resize(n);
  t.inBand.resize(n);
  const double rate = p.rate;
  // The correction's own delay, from the fitted skew: the bridges keep its slope.
  const double radPerHz = -2 * kPi * p.skewUs * 1e-6;
  const cd atLo = factor.At(band.lo), atMinusLo = factor.At(-band.lo);
  const cd atHi = factor.At(band.hi), atMinusHi = factor.At(-band.hi);
  for (std::size_t m = 0; m < n; ++m) {
    const double f = (m < n / 2 ? static_cast<double>(m) : static_cast<double>(m) - n) * rate / n;
    const double a = std::fabs(f);
    if (a >= band.lo && a <= band.hi) {
      t.k[m] = factor.At(f);
      const double mag = std::abs(t.k[m]);
      t.weight[m] = 1.0 / (mag * mag);  // the image follows the factor's relative error
      t.inBand[m] = true;
      continue;
    }
    if (a < band.lo) {
      t.k[m] = Bridge(atMinusLo, atLo, (f + band.lo) / (2 * band.lo), radPerHz * 2 * band.lo);
    } else {
      const double up = f > 0 ? f : f + rate;  // from band.hi on through half the rate
      const double width = rate - 2 * band.hi;
      t.k[m] = Bridge(atHi, atMinusHi, (up - band.hi) / width, radPerHz * width);
    }
    t.weight[m] = kGapWeight;
    t.inBand[m] = false;
  }
  return t;
}

// x with T x = b, T the Hermitian Toeplitz matrix T[i][j] = r[i - j] (r[-k] = conj(r[k])), by
// Levinson's recursion.
std::vector<cd> SolveToeplitz(const std::vector<cd>& r, const std::vector<cd>& b) {
  const std::size_t n = b.size();
  std::vector<cd> f{1.0}, x{b[0] / r[0]}, fNew, back;
  double e = r[0].real();
  f.reserve(n);
  x.reserve(n);
  for (std::size_t k = 1; k < n; ++k) {
    cd eps = 0, eta = 0;
    for (std::size_t j = 0; j < k; ++j) {
      eps += r[k - j] * f[j];
      eta += r[k - j] * x[j];
    }
    const cd kappa = -eps / e;
    fNew.assign(k + 1, 0.0);
    for (std::size_t j = 0; j < k; ++j) fNew[j] = f[j];
    for (std::size_t j = 0; j < k; ++j) fNew[j + 1] += kappa * std::conj(f[k - 1 - j]);
    e *= 1.0 - std::norm(kappa);
    f.swap(fNew);
    const cd mu = (b[k] - eta) / e;
    x.push_back(0.0);
    for (std::size_t j = 0; j <= k; ++j) x[j] += mu * std::conj(f[k - j]);
  }
  return x;
}

// The unnormalised inverse DFT of v (sum_m v[m] e^(+i 2 pi m j / n)), through the forward plan.
std::vector<cd> InverseDft(FftPlan& plan, const std::vector<cd>& v) {
  const std::size_t n = plan.Size();
  for (std::size_t m = 0; m < n; ++m) plan.In()[m] = std::conj(v[m]);
  plan.Execute();
  std::vector<cd> out(n);
  for (std::size_t j = 0; j < n; ++j) out[j] = std::conj(plan.Out()[j]);
  return out;
}

struct Fit {
  std::vector<cd> k;  // the right channel's taps
  std::size_t delay = 0;
  double imageDbc = 0;
};

// The least-squares taps of length taps (odd) for the target, centred on the correction's own
// delay, and the worst image they leave in the band.
Fit FitTaps(FftPlan& plan, const Target& t, std::size_t taps, long centre) {
  const std::size_t n = plan.Size();
  Fit fit;
  const long half = static_cast<long>(taps / 2);
  fit.delay = static_cast<std::size_t>(half - centre);
  std::vector<cd> wd(n);
  std::vector<double> w(t.weight);
  for (std::size_t m = 0; m < n; ++m) {
    const double phase = -2 * kPi * static_cast<double>(m) * static_cast<double>(fit.delay) / n;
    wd[m] = t.weight[m] * t.k[m] * std::polar(1.0, phase);
  }
  std::vector<cd> wAsComplex(w.begin(), w.end());
  const std::vector<cd> r = InverseDft(plan, wAsComplex);
  const std::vector<cd> p = InverseDft(plan, wd);
  fit.k = SolveToeplitz(std::vector<cd>(r.begin(), r.begin() + static_cast<long>(taps)),
                        std::vector<cd>(p.begin(), p.begin() + static_cast<long>(taps)));
  // The response on the grid: the forward DFT of the taps, the delay taken out.
  for (std::size_t j = 0; j < n; ++j) plan.In()[j] = j < taps ? fit.k[j] : 0.0;
  plan.Execute();
  double worst = 0;
  for (std::size_t m = 0; m < n; ++m) {
    if (!t.inBand[m]) continue;
    const double phase = 2 * kPi * static_cast<double>(m) * static_cast<double>(fit.delay) / n;
    const cd got = plan.Out()[m] * std::polar(1.0, phase);
    worst = std::max(worst, std::abs(got - t.k[m]) / (2 * std::abs(t.k[m])));
  }
  fit.imageDbc = 20 * std::log10(std::max(worst, 1e-300));
  return fit;
}

std::size_t Odd(double v) {
  auto n = static_cast<std::size_t>(std::ceil(v));
  return n % 2 == 0 ? n + 1 : n;
}

std::size_t PowerOfTwoAtLeast(std::size_t v) {
  std::size_t n = 1;
  while (n < v) n *= 2;
  return n;
}

}  // namespace

const char* CorrectionDirectionName(CorrectionDirection d) {
  return d == CorrectionDirection::kTransmit ? "tx" : "rx";
}

std::shared_ptr<const dsp::RightChannelCorrection> RightFactorFor(const CalibrationProfile& p,
                                                                  CorrectionDirection d) {
  if (d == CorrectionDirection::kTransmit) return CorrectionFrom(p);
  return std::make_shared<ReceiveFactor>(p);
}

CorrectionFilter DesignCorrection(const CalibrationProfile& p, CorrectionDirection d,
                                  const CorrectionDesignLimits& limits) {
  CorrectionFilter out;
  out.rate = p.rate;
  out.direction = d;
  const Band band = BandOf(p);
  out.bandLowHz = band.lo;
  out.bandHighHz = band.hi;
  const auto factor = RightFactorFor(p, d);
  const long centre = std::lround(p.skewUs * 1e-6 * p.rate);
  // Shorter than a period of the band's lowest frequency cannot resolve it; the taps must also
  // reach the correction's own delay.
  std::size_t taps = Odd(std::max(33.0, 2.0 * std::labs(centre) + p.rate / (2 * band.lo)));
  const std::size_t maxTaps = std::max(limits.maxTaps | 1, Odd(2.0 * std::labs(centre) + 33));
  taps = std::min(taps, maxTaps);
  Fit best;
  for (;;) {
    const std::size_t n = PowerOfTwoAtLeast(std::max<std::size_t>(8 * taps, 32768));
    FftPlan plan(n);
    const Target target = TargetOn(*factor, p, band, n);
    Fit fit = FitTaps(plan, target, taps, centre);
    if (best.k.empty() || fit.imageDbc < best.imageDbc) best = std::move(fit);
    if (best.imageDbc <= limits.targetDbc || taps >= maxTaps) break;
    taps = std::min(maxTaps, Odd(1.25 * static_cast<double>(taps)));
  }
  out.delayFrames = best.delay;
  out.fitImageDbc = best.imageDbc;
  out.h1.resize(best.k.size());
  out.h2.resize(best.k.size());
  for (std::size_t j = 0; j < best.k.size(); ++j) {
    const double delta = j == best.delay ? 1.0 : 0.0;
    out.h1[j] = 0.5 * (best.k[j] + delta);
    out.h2[j] = 0.5 * (std::conj(best.k[j]) - delta);
  }
  return out;
}

std::complex<double> RightFactorOf(const CorrectionFilter& f, double freqHz) {
  const double w = 2 * kPi * freqHz / f.rate;
  cd sum = 0;
  for (std::size_t j = 0; j < f.h1.size(); ++j) {
    const double lag = static_cast<double>(j) - static_cast<double>(f.delayFrames);
    sum += (f.h1[j] + std::conj(f.h2[j])) * std::polar(1.0, -w * lag);
  }
  return sum;
}

}  // namespace iqtone::measure
