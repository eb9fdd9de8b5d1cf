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

// A natural cubic spline through (x, y), x rising.
class Spline {
 public:
  Spline() = default;
  Spline(std::vector<double> x, std::vector<double> y) : x_(std::move(x)), y_(std::move(y)) {
    const std::size_t n = x_.size();
    m_.assign(n, 0.0);
    if (n < 3) return;
    std::vector<double> c(n, 0.0), d(n, 0.0);
    for (std::size_t i = 1; i + 1 < n; ++i) {
      const double h0 = x_[i] - x_[i - 1], h1 = x_[i + 1] - x_[i];
      const double r = (y_[i + 1] - y_[i]) / h1 - (y_[i] - y_[i - 1]) / h0;
      const double den = (h0 + h1) / 3 - h0 / 6 * c[i - 1];
      c[i] = h1 / 6 / den;
      d[i] = (r - h0 / 6 * d[i - 1]) / den;
    }
    for (std::size_t i = n - 2; i >= 1; --i) m_[i] = d[i] - c[i] * m_[i + 1];
  }

  double At(double x) const {
    if (x_.size() == 1) return y_[0];
    x = std::clamp(x, x_.front(), x_.back());
    const std::size_t i = std::min<std::size_t>(
        x_.size() - 2,
        static_cast<std::size_t>(std::upper_bound(x_.begin(), x_.end(), x) - x_.begin()) - 1);
    const double h = x_[i + 1] - x_[i];
    const double a = (x_[i + 1] - x) / h, b = (x - x_[i]) / h;
    return a * y_[i] + b * y_[i + 1] +
           ((a * a * a - a) * m_[i] + (b * b * b - b) * m_[i + 1]) * h * h / 6;
  }

 private:
  std::vector<double> x_, y_, m_;
};

// The loop's whole two-channel response at each frequency of the profile, interpolated between
// them, for a profile whose points come in pairs at +f and -f (as the calibration makes them).
//
// At |f| the loop maps the ratio q = right / left of a tone's phasors sent to the ratio that
// arrives by rho(q) = (a + b q) / (1 + d q): b the right channel from the right, a from the
// left, d the left from the right. A pair of points gives rho(i), rho(-i) (how a clean tone at
// +-f arrives) and the q that rho takes to i (the correction at +f), which fix a, b and d.
// Taken against the fitted gain, phase and skew, a and b are smooth in frequency whatever the
// skew, where the rest of the right channel's factor turns with the skew once a quadrature error
// stands beside it; so these are interpolated, and each direction's factor worked out from them.
class LoopMap : public dsp::RightChannelCorrection {
 public:
  // Null when the points do not pair up, or when the map strays from the interpolation of the
  // factors themselves (the profile's reader vouches for that one; between two close points of a
  // broken profile a spline of the map could swing far).
  static std::shared_ptr<const LoopMap> From(const CalibrationProfile& p, CorrectionDirection d,
                                             const dsp::RightChannelCorrection& plain) {
    auto map = std::shared_ptr<LoopMap>(new LoopMap(p, d));
    if (!map->ok_) return nullptr;
    constexpr int kSteps = 8;
    for (std::size_t i = 0; i + 1 < p.points.size(); ++i) {
      const double f0 = p.points[i].freqHz, f1 = p.points[i + 1].freqHz;
      if (f0 < 0 && f1 > 0) continue;
      for (int k = 0; k <= kSteps; ++k) {
        const double f = f0 + (f1 - f0) * k / kSteps;
        const cd want = plain.At(f);
        if (!(std::abs(map->At(f) - want) <= 0.05 * std::abs(want))) return nullptr;
      }
    }
    return map;
  }

  cd At(double f) const override {
    const double a = std::max(std::fabs(f), 1e-3);
    const double u = std::log(a);
    const cd model = ModelAt(a);
    const cd ma = cd(part_[0].At(u), part_[1].At(u)) / model;
    const cd mb = std::polar(std::exp(part_[2].At(u)), part_[3].At(u)) / model;
    const cd md = cd(part_[4].At(u), part_[5].At(u));
    const cd i(0, 1);
    auto rho = [&](cd q) { return (ma + mb * q) / (1.0 + md * q); };
    auto inverse = [&](cd w) { return (ma - w) / (w * md - mb); };
    if (direction_ == CorrectionDirection::kTransmit)
      return f >= 0 ? -i * inverse(i) : -i * std::conj(inverse(-i));
    const cd rhoPlus = rho(i), rhoMinus = rho(-i);
    const cd p22 = 2.0 * i / (rhoPlus - rhoMinus);
    const cd p21 = i - p22 * rhoPlus;
    return f >= 0 ? p22 - i * p21 : std::conj(p22 + i * p21);
  }

 private:
  LoopMap(const CalibrationProfile& p, CorrectionDirection d)
      : direction_(d),
        gain_(std::pow(10.0, -p.gainDb / 20.0)),
        phase_(p.phaseDeg * kPi / 180.0),
        skew_(p.skewUs * 1e-6) {
    const cd i(0, 1);
    std::vector<double> u, parts[6];
    std::vector<const LoopPoint*> negative;
    for (const LoopPoint& q : p.points)
      if (q.freqHz < 0) negative.push_back(&q);
    for (const LoopPoint& plus : p.points) {
      if (plus.freqHz < 0) continue;
      const auto match = std::find_if(negative.begin(), negative.end(), [&](const LoopPoint* q) {
        return std::fabs(-q->freqHz - plus.freqHz) <= 1e-9 * plus.freqHz;
      });
      if (match == negative.end()) return;
      const LoopPoint& minus = **match;
      const cd rhoPlus = i * Response(plus), rhoMinus = -i * std::conj(Response(minus));
      const cd qPlus = i * plus.correction;
      // a + i b - i rho+ d = rho+,  a - i b + i rho- d = rho-,  a + q+ b - i q+ d = i.
      const cd m[3][3] = {
          {1.0, i, -i * rhoPlus}, {1.0, -i, i * rhoMinus}, {1.0, qPlus, -i * qPlus}};
      const cd rhs[3] = {rhoPlus, rhoMinus, i};
      cd x[3];
      if (!Solve3(m, rhs, x)) return;
      const cd model = ModelAt(plus.freqHz);
      const cd ma = x[0] * model, mb = x[1] * model;
      // b (near 1 once the model is out) in magnitude and phase, as the corrections are
      // interpolated; a and d, which may be 0, as they are.
      double phase = std::arg(mb);
      if (!parts[3].empty())
        phase = parts[3].back() + std::remainder(phase - parts[3].back(), 2 * kPi);
      u.push_back(std::log(plus.freqHz));
      parts[0].push_back(ma.real());
      parts[1].push_back(ma.imag());
      parts[2].push_back(std::log(std::abs(mb)));
      parts[3].push_back(phase);
      parts[4].push_back(x[2].real());
      parts[5].push_back(x[2].imag());
    }
    if (u.size() < 2) return;
    for (int k = 0; k < 6; ++k) part_[k] = Spline(u, parts[k]);
    ok_ = true;
  }

  // The fitted gain, phase and skew as a factor on the right channel (see loopprofile.h).
  cd ModelAt(double f) const { return std::polar(gain_, -(phase_ + 2 * kPi * f * skew_)); }

  // Cramer's rule; false when the system is singular.
  static bool Solve3(const cd (&m)[3][3], const cd (&rhs)[3], cd (&x)[3]) {
    auto det = [](const cd(&a)[3][3]) {
      return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
             a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
             a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const cd whole = det(m);
    if (!(std::abs(whole) > 1e-12)) return false;
    for (int c = 0; c < 3; ++c) {
      cd t[3][3];
      for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) t[r][k] = k == c ? rhs[r] : m[r][k];
      x[c] = det(t) / whole;
    }
    return std::isfinite(x[0].real()) && std::isfinite(x[1].real()) && std::isfinite(x[2].real());
  }

  CorrectionDirection direction_;
  double gain_, phase_, skew_;
  Spline part_[6];
  bool ok_ = false;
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
  // The forward vector f and the backward one g = reversed conj(f) are both kept, so that every
  // sum and update runs forward through memory; g sits at the end of its array, where growing by
  // one at the front costs nothing. Real and imaginary parts apart, for the vector units.
  const std::size_t n = b.size();
  std::vector<double> rr(n), ri(n), fr(n + 1), fi(n + 1), gr(n + 1), gi(n + 1), xr(n), xi(n);
  for (std::size_t m = 0; m < n; ++m) {
    rr[m] = r[n - 1 - m].real();  // reversed: r[k - j] = rev[n - 1 - k + j]
    ri[m] = r[n - 1 - m].imag();
  }
  fr[0] = 1;
  gr[n] = 1;
  double e = r[0].real();
  xr[0] = b[0].real() / e;
  xi[0] = b[0].imag() / e;
  for (std::size_t k = 1; k < n; ++k) {
    const double* ar = rr.data() + (n - 1 - k);
    const double* ai = ri.data() + (n - 1 - k);
    double epsR = 0, epsI = 0, etaR = 0, etaI = 0;
#pragma omp simd reduction(+ : epsR, epsI, etaR, etaI)
    for (std::size_t j = 0; j < k; ++j) {
      epsR += ar[j] * fr[j] - ai[j] * fi[j];
      epsI += ar[j] * fi[j] + ai[j] * fr[j];
      etaR += ar[j] * xr[j] - ai[j] * xi[j];
      etaI += ar[j] * xi[j] + ai[j] * xr[j];
    }
    const double kr = -epsR / e, ki = -epsI / e;
    // f' = [f, 0], g' = [0, g]: f = f' + kappa g', g = g' + conj(kappa) f'.
    fr[k] = fi[k] = 0;
    double* hr = gr.data() + (n - k);
    double* hi = gi.data() + (n - k);
    hr[0] = hi[0] = 0;
#pragma omp simd
    for (std::size_t j = 0; j <= k; ++j) {
      const double a = fr[j], c = fi[j], g = hr[j], h = hi[j];
      fr[j] = a + kr * g - ki * h;
      fi[j] = c + kr * h + ki * g;
      hr[j] = g + kr * a + ki * c;
      hi[j] = h + kr * c - ki * a;
    }
    e *= 1.0 - (kr * kr + ki * ki);
    const cd mu = (b[k] - cd(etaR, etaI)) / e;
    const double mr = mu.real(), mi = mu.imag();
    xr[k] = xi[k] = 0;
#pragma omp simd
    for (std::size_t j = 0; j <= k; ++j) {
      xr[j] += mr * hr[j] - mi * hi[j];
      xi[j] += mr * hi[j] + mi * hr[j];
    }
  }
  std::vector<cd> x(n);
  for (std::size_t m = 0; m < n; ++m) x[m] = {xr[m], xi[m]};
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

// The least-squares taps of length taps (odd) for the target, delayed by taps / 2 - centre
// frames (centre: where the correction's own response has its middle, or later for taps that sit
// earlier), and the worst image they leave in the band.
Fit FitTaps(FftPlan& plan, const Target& t, std::size_t taps, long centre) {
  const std::size_t n = plan.Size();
  Fit fit;
  const long half = static_cast<long>(taps / 2);
  fit.delay = static_cast<std::size_t>(half - centre);
  std::vector<cd> wd(n);
  for (std::size_t m = 0; m < n; ++m) {
    const double phase = -2 * kPi * static_cast<double>(m) * static_cast<double>(fit.delay) / n;
    wd[m] = t.weight[m] * t.k[m] * std::polar(1.0, phase);
  }
  const std::vector<cd> r = InverseDft(plan, std::vector<cd>(t.weight.begin(), t.weight.end()));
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

// The same length fitted with less delay: a loop's difference between its channels is mostly
// causal (AC coupling, anti-alias filters), so the taps can sit earlier than centred. The image
// against the delay is not monotonic, so every sixteenth of the length is tried, the least
// delay first; the first that still meets the target wins.
Fit Earlier(FftPlan& plan, const Target& target, const Fit& centred, long centre,
            const CorrectionDesignLimits& limits) {
  const std::size_t taps = centred.k.size();
  for (int q = 7; q >= 1; --q) {
    const long shift = static_cast<long>(taps) * q / 16;
    if (static_cast<long>(centred.delay) - shift < 0) continue;
    Fit fit = FitTaps(plan, target, taps, centre + shift);
    if (fit.imageDbc <= limits.targetDbc) return fit;
  }
  return centred;
}

}  // namespace

const char* CorrectionDirectionName(CorrectionDirection d) {
  return d == CorrectionDirection::kTransmit ? "tx" : "rx";
}

std::shared_ptr<const dsp::RightChannelCorrection> RightFactorFor(const CalibrationProfile& p,
                                                                  CorrectionDirection d) {
  std::shared_ptr<const dsp::RightChannelCorrection> plain;
  if (d == CorrectionDirection::kTransmit) {
    plain = CorrectionFrom(p);
  } else {
    plain = std::make_shared<ReceiveFactor>(p);
  }
  if (auto map = LoopMap::From(p, d, *plain)) return map;
  return plain;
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
  // The grid grows with the taps in steps of two: each size is planned and filled once.
  std::unique_ptr<FftPlan> plan;
  Target target;
  for (;;) {
    const std::size_t n = PowerOfTwoAtLeast(std::max<std::size_t>(8 * taps, 32768));
    if (!plan || plan->Size() != n) {
      plan = std::make_unique<FftPlan>(n);
      target = TargetOn(*factor, p, band, n);
    }
    Fit fit = FitTaps(*plan, target, taps, centre);
    if (best.k.empty() || fit.imageDbc < best.imageDbc) best = std::move(fit);
    if (best.imageDbc <= limits.targetDbc || taps >= maxTaps) break;
    taps = std::min(maxTaps, Odd(1.25 * static_cast<double>(taps)));
  }
  if (limits.shortestDelay && best.imageDbc <= limits.targetDbc)
    best = Earlier(*plan, target, best, centre, limits);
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
