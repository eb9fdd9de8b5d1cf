#include "measure/loopresponse.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>

#include "measure/numbertext.h"
#include "measure/fftplan.h"
#include "measure/window.h"

namespace iqtone::measure {

namespace {

using cld = std::complex<long double>;
constexpr double kPi = std::numbers::pi;

std::string Line(const char* format, double a = 0, double b = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a, b);
  return measure::withoutNegativeZeros(buf);
}

// Real sequences through the one complex plan: two at once as the real and imaginary parts.
class RealFft {
 public:
  explicit RealFft(std::size_t n) : plan_(n) {}

  // The spectra of a and b (zero-padded to the size), bins 0 .. n/2.
  void Forward(const std::vector<double>& a, const std::vector<double>& b,
               std::vector<std::complex<double>>& A, std::vector<std::complex<double>>& B) {
    const std::size_t n = plan_.Size();
    std::complex<double>* in = plan_.In();
    for (std::size_t i = 0; i < n; ++i)
      in[i] = {i < a.size() ? a[i] : 0.0, i < b.size() ? b[i] : 0.0};
    plan_.Execute();
    const std::complex<double>* z = plan_.Out();
    A.resize(n / 2 + 1);
    B.resize(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
      const std::complex<double> zk = z[k], zn = std::conj(z[(n - k) % n]);
      A[k] = 0.5 * (zk + zn);
      B[k] = std::complex<double>(0, -0.5) * (zk - zn);
    }
  }

  // The two real sequences whose spectra are P and Q (bins 0 .. n/2), unscaled (n times the
  // true inverse): the real and imaginary parts of one inverse transform of P + i Q, taken as
  // the conjugate of the forward transform of its conjugate.
  void Inverse(const std::vector<std::complex<double>>& P,
               const std::vector<std::complex<double>>& Q, std::vector<double>& p,
               std::vector<double>& q) {
    const std::size_t n = plan_.Size();
    std::complex<double>* in = plan_.In();
    const std::complex<double> i(0, 1);
    for (std::size_t k = 0; k <= n / 2; ++k) in[k] = std::conj(P[k] + i * Q[k]);
    for (std::size_t k = n / 2 + 1; k < n; ++k)
      in[k] = std::conj(std::conj(P[n - k]) + i * std::conj(Q[n - k]));
    plan_.Execute();
    const std::complex<double>* z = plan_.Out();
    p.resize(n);
    q.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      p[k] = z[k].real();
      q[k] = -z[k].imag();
    }
  }

 private:
  FftPlan plan_;
};

std::vector<double> Channel(const double* x, std::size_t frames, int ch) {
  std::vector<double> out(frames);
  for (std::size_t i = 0; i < frames; ++i) out[i] = x[2 * i + ch];
  return out;
}

struct Bursts {
  bool found = false;
  bool swapped = false;        // found only with the left channel's burst on the right and back
  std::array<double, 4> at{};  // fractional frames in the recording
};

// The peak of energy near i, to a fraction of a frame.
double PeakAt(const std::vector<double>& energy, std::size_t i) {
  if (i == 0 || i + 1 >= energy.size()) return static_cast<double>(i);
  const double l = energy[i - 1], m = energy[i], r = energy[i + 1];
  const double den = l - 2 * m + r;
  return static_cast<double>(i) + (den < 0 ? std::clamp(0.5 * (l - r) / den, -0.5, 0.5) : 0.0);
}

// Where each burst lies in the recording, found by cross-correlation of both channels with it
// (and, failing that, with the two channels exchanged); not found when a burst does not stand
// clearly out of what the recording holds.
Bursts FindBursts(const LoopStimulus& s, const double* x, std::size_t frames) {
  std::size_t n = 1;
  while (n < frames + s.burstFrames) n *= 2;
  RealFft fft(n);
  std::vector<std::complex<double>> rec[2];
  fft.Forward(Channel(x, frames, 0), Channel(x, frames, 1), rec[0], rec[1]);
  std::vector<std::complex<double>> burst[2], prod[2];
  std::vector<double> corr[2];
  Bursts found;
  for (bool swapped : {false, true}) {
    found.swapped = swapped;
    found.found = true;
    for (int b = 0; b < 4 && found.found; ++b) {
      fft.Forward(LoopBurst(s, b, swapped ? 1 : 0), LoopBurst(s, b, swapped ? 0 : 1), burst[0],
                  burst[1]);
      for (int ch = 0; ch < 2; ++ch) {
        prod[ch].resize(burst[ch].size());
        for (std::size_t k = 0; k < burst[ch].size(); ++k)
          prod[ch][k] = rec[ch][k] * std::conj(burst[ch][k]);
      }
      fft.Inverse(prod[0], prod[1], corr[0], corr[1]);
      std::vector<double> energy(frames);
      for (std::size_t i = 0; i < frames; ++i)
        energy[i] = corr[0][i] * corr[0][i] + corr[1][i] * corr[1][i];
      const auto top = std::max_element(energy.begin(), energy.end());
      std::vector<double> sorted = energy;
      std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
      // The correlation's peak must stand 26 dB (in amplitude) above its typical level: noise
      // alone reaches about 13 dB over a few seconds.
      found.found = *top > 0.0 && *top >= 400.0 * sorted[sorted.size() / 2];
      found.at[b] = PeakAt(energy, static_cast<std::size_t>(top - energy.begin()));
    }
    if (found.found) return found;
  }
  return found;
}

// The burst as a recording whose clock runs `clock` times the stimulus's holds it (windowed-sinc
// interpolation): correlated with that, a burst's peak is as sharp as with no clock offset.
std::vector<double> StretchedBurst(const LoopStimulus& s, int b, int ch, double clock) {
  const std::vector<double> burst = LoopBurst(s, b, ch);
  constexpr int kHalf = 16;
  std::vector<double> out(static_cast<std::size_t>(burst.size() * clock));
  for (std::size_t j = 0; j < out.size(); ++j) {
    const double t = j / clock;
    const long i0 = static_cast<long>(std::floor(t));
    double acc = 0;
    for (long i = i0 - kHalf + 1; i <= i0 + kHalf; ++i) {
      if (i < 0 || i >= static_cast<long>(burst.size())) continue;
      const double d = t - static_cast<double>(i);
      const double sinc = std::fabs(d) < 1e-12 ? 1.0 : std::sin(kPi * d) / (kPi * d);
      const double u = 0.5 + d / (2.0 * kHalf);
      const double w = 0.42 - 0.5 * std::cos(2 * kPi * u) + 0.08 * std::cos(4 * kPi * u);
      acc += burst[static_cast<std::size_t>(i)] * sinc * w;
    }
    out[j] = acc;
  }
  return out;
}

// The bursts' places again, correlated directly near where they were found with the bursts
// stretched by the clock found from them: a stretched burst's correlation has a flat top that
// puts its peak anywhere across it.
void RefineBursts(const LoopStimulus& s, const double* x, std::size_t frames, Bursts& found) {
  const double clock =
      (found.at[3] - found.at[0]) / static_cast<double>(s.burstStart[3] - s.burstStart[0]);
  constexpr long kReach = 24;
  constexpr int kHalf = 16;
  for (int b = 0; b < 4; ++b) {
    const std::vector<double> burst[2] = {StretchedBurst(s, b, 0, clock),
                                          StretchedBurst(s, b, 1, clock)};
    const long centre =
        std::lround(found.at[b] - 0.5 * static_cast<double>(s.burstFrames) * (clock - 1.0));
    // Each channel's correlation at whole lags around the peak; between them it is band-limited,
    // so windowed-sinc interpolation reads it at any fraction (a parabola through three points
    // would be pulled towards the nearest whole lag).
    std::vector<double> corr[2];
    for (int ch = 0; ch < 2; ++ch) {
      const std::vector<double>& ref = burst[found.swapped ? 1 - ch : ch];
      for (long lag = -kReach; lag <= kReach; ++lag) {
        double c = 0;
        for (std::size_t m = 0; m < ref.size(); ++m) {
          const long i = centre + lag + static_cast<long>(m);
          if (i >= 0 && i < static_cast<long>(frames)) c += x[2 * i + ch] * ref[m];
        }
        corr[ch].push_back(c);
      }
    }
    auto energyAt = [&](double t) {  // t: lag from centre - kReach, in frames
      double e = 0;
      for (int ch = 0; ch < 2; ++ch) {
        double acc = 0;
        const long i0 = static_cast<long>(std::floor(t));
        for (long i = i0 - kHalf + 1; i <= i0 + kHalf; ++i) {
          if (i < 0 || i >= static_cast<long>(corr[ch].size())) continue;
          const double d = t - static_cast<double>(i);
          const double sinc = std::fabs(d) < 1e-12 ? 1.0 : std::sin(kPi * d) / (kPi * d);
          const double u = 0.5 + d / (2.0 * kHalf);
          acc += corr[ch][static_cast<std::size_t>(i)] * sinc *
                 (0.42 - 0.5 * std::cos(2 * kPi * u) + 0.08 * std::cos(4 * kPi * u));
        }
        e += acc * acc;
      }
      return e;
    };
    double best = kReach, bestEnergy = -1;
    for (double t = kReach - 4.0; t <= kReach + 4.0; t += 0.125) {
      if (const double e = energyAt(t); e > bestEnergy) {
        bestEnergy = e;
        best = t;
      }
    }
    // Golden-section search on the bracket around the best step.
    double lo = best - 0.125, hi = best + 0.125;
    constexpr double kGolden = 0.6180339887498949;
    for (int it = 0; it < 30; ++it) {
      const double a = hi - kGolden * (hi - lo), c = lo + kGolden * (hi - lo);
      (energyAt(a) > energyAt(c) ? hi : lo) = (energyAt(a) > energyAt(c) ? c : a);
    }
    found.at[b] = static_cast<double>(centre - kReach) + 0.5 * (lo + hi);
  }
}

// The tone's phasor on one channel: the windowed sum of x e^(-i 2 pi f n), f in cycles per frame.
std::complex<double> Demodulate(const double* x, const std::vector<double>& w, double f) {
  constexpr std::size_t kAnchor = 256;
  std::array<std::complex<double>, kAnchor> rot;
  for (std::size_t j = 0; j < kAnchor; ++j)
    rot[j] = std::polar(1.0, -2 * kPi * std::remainder(f * static_cast<double>(j), 1.0));
  std::complex<double> acc = 0.0;
  for (std::size_t n0 = 0; n0 < w.size(); n0 += kAnchor) {
    const long double turns = std::fmod(static_cast<long double>(f) * n0, 1.0L);
    const std::complex<double> a = std::polar(1.0, -2 * kPi * static_cast<double>(turns));
    std::complex<double> part = 0.0;
    const std::size_t end = std::min(w.size(), n0 + kAnchor);
    for (std::size_t n = n0; n < end; ++n) part += w[n] * x[2 * n] * rot[n - n0];
    acc += a * part;
  }
  return acc;
}

// The null vector of the 3 x 4 system rho_j (c + d q_j) = a + b q_j: the Moebius map through the
// three (q, rho) pairs, as (a, b, c, d).
std::array<cld, 4> MoebiusThrough(const std::array<cld, 3>& q, const std::array<cld, 3>& rho) {
  cld m[3][4];
  for (int j = 0; j < 3; ++j) {
    m[j][0] = -1.0L;
    m[j][1] = -q[j];
    m[j][2] = rho[j];
    m[j][3] = rho[j] * q[j];
  }
  auto det3 = [&](int skip) {
    int c[3], k = 0;
    for (int i = 0; i < 4; ++i)
      if (i != skip) c[k++] = i;
    return m[0][c[0]] * (m[1][c[1]] * m[2][c[2]] - m[1][c[2]] * m[2][c[1]]) -
           m[0][c[1]] * (m[1][c[0]] * m[2][c[2]] - m[1][c[2]] * m[2][c[0]]) +
           m[0][c[2]] * (m[1][c[0]] * m[2][c[1]] - m[1][c[1]] * m[2][c[0]]);
  };
  return {det3(0), -det3(1), det3(2), -det3(3)};
}

// The q that the map takes to w.
cld Inverse(const std::array<cld, 4>& m, cld w) { return (m[0] - m[2] * w) / (m[3] * w - m[1]); }
cld Apply(const std::array<cld, 4>& m, cld q) { return (m[0] + m[1] * q) / (m[2] + m[3] * q); }

double Db(double power) { return 10.0 * std::log10(std::max(power, 1e-300)); }

struct SegmentReading {
  std::vector<std::complex<double>> left, right;  // per tone
  double noise[2] = {};                           // E|X|^2 of noise alone, per channel
};

// The noise that a demodulated tone carries, from the segment's spectrum away from the tones
// (the median of the free bins, which products and harmonics do not move).
double NoisePower(const double* x, const std::vector<double>& w,
                  const std::vector<double>& tonesBins) {
  const std::size_t n = w.size();
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = w[i] * x[2 * i];
  RealFft fft(n);
  std::vector<std::complex<double>> X, unused;
  fft.Forward(y, {}, X, unused);
  std::vector<double> free;
  for (std::size_t k = 8; k + 8 < X.size(); ++k) {
    const double kk = static_cast<double>(k);
    if (std::none_of(tonesBins.begin(), tonesBins.end(),
                     [kk](double t) { return std::fabs(t - kk) < 10.0; }))
      free.push_back(std::norm(X[k]));
  }
  if (free.empty()) return 0.0;
  std::nth_element(free.begin(), free.begin() + free.size() / 2, free.end());
  return free[free.size() / 2] / std::numbers::ln2;
}

SegmentReading ReadSegment(const LoopStimulus& s, const double* x, double clock) {
  std::vector<double> w(s.analysisFrames);
  FillWindow(w.data(), nullptr, w.size());
  SegmentReading r;
  std::vector<double> bins;
  for (double f : s.toneHz) {
    const double fr = f / (s.rate * clock);
    bins.push_back(fr * static_cast<double>(w.size()));
    r.left.push_back(Demodulate(x, w, fr));
    r.right.push_back(Demodulate(x + 1, w, fr));
  }
  r.noise[0] = NoisePower(x, w, bins);
  r.noise[1] = NoisePower(x + 1, w, bins);
  return r;
}

std::size_t ClippedIn(const double* x, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = 2 * from; i < 2 * to; ++i) n += std::fabs(x[i]) >= 0.9999;
  return n;
}

// Gain in dB, phase and skew of r(f) = g e^(i (phi + 2 pi f tau)) across the middle of the band.
void FitConstantPart(LoopMeasurement& m, std::int32_t rate) {
  std::vector<double> f, ph;
  double gainSum = 0;
  double prev = 0;
  for (const LoopPoint& p : m.points) {
    if (std::fabs(p.freqHz) < 300.0 || std::fabs(p.freqHz) > 0.35 * rate) continue;
    double a = p.phaseDeg * kPi / 180.0;
    if (!ph.empty()) a = prev + std::remainder(a - prev, 2 * kPi);
    prev = a;
    f.push_back(p.freqHz);
    ph.push_back(a);
    gainSum += p.gainDb;
  }
  if (f.size() < 2) return;
  const double n = static_cast<double>(f.size());
  double mf = 0, mp = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    mf += f[i] / n;
    mp += ph[i] / n;
  }
  double sff = 0, sfp = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    sff += (f[i] - mf) * (f[i] - mf);
    sfp += (f[i] - mf) * (ph[i] - mp);
  }
  const double slope = sfp / sff;  // radians per Hz: 2 pi tau
  m.gainDb = gainSum / n;
  m.skewUs = slope / (2 * kPi) * 1e6;
  m.phaseDeg = std::remainder(mp - slope * mf, 2 * kPi) * 180.0 / kPi;
}

// Where the stimulus lies in the recording: its bursts found and checked against each other.
// Empty, or the line that says why the recording cannot be used.
std::string PlaceStimulus(const LoopStimulus& s, const double* x, std::size_t frames,
                          const LoopLimits& limits, Bursts& bursts) {
  bursts = FindBursts(s, x, frames);
  if (!bursts.found) {
    double power = 0;
    for (std::size_t i = 0; i < 2 * frames; ++i) power += x[i] * x[i];
    return power / (2.0 * frames) < 1e-12
               ? "No stimulus found in the recording: it is silent"
               : Line("No stimulus found in the recording (is it the stimulus, at %.0f Hz?)",
                      s.rate);
  }
  if (bursts.swapped) return "The channels are swapped: tones sent at +f arrive at -f";
  // Each burst to the next spans one segment: one span out of step with the others holds a gap
  // or a repeat; all of them alike, a clock.
  std::array<double, 3> ratio{};
  for (int b = 0; b < 3; ++b) {
    ratio[b] = (bursts.at[b + 1] - bursts.at[b]) /
               static_cast<double>(s.burstStart[b + 1] - s.burstStart[b]);
  }
  std::array<double, 3> sorted = ratio;
  std::sort(sorted.begin(), sorted.end());
  for (int b = 0; b < 3; ++b) {
    const double off =
        (ratio[b] - sorted[1]) * static_cast<double>(s.burstStart[b + 1] - s.burstStart[b]);
    if (std::fabs(off) > 0.5) {
      return Line("The recording has a gap or a repeat (about %.0f frames) in the stimulus",
                  std::fabs(off));
    }
  }
  const double span = static_cast<double>(s.burstStart[3] - s.burstStart[0]);
  const double clock = (bursts.at[3] - bursts.at[0]) / span;
  if (!(std::fabs(clock - 1.0) <= limits.maxClockPpm * 1e-6)) {
    return Line(
        "The recording does not run at the stimulus's rate of %.0f Hz (its clock is "
        "%.0f ppm off)",
        s.rate, (clock - 1.0) * 1e6);
  }
  RefineBursts(s, x, frames, bursts);
  return {};
}

// The three segments read, each at its place as the recording's clock puts it.
std::string ReadSegments(const LoopStimulus& s, const double* x, std::size_t frames,
                         const std::array<double, 4>& p, double clock,
                         std::array<SegmentReading, 3>& seg) {
  for (int k = 0; k < 3; ++k) {
    const double at =
        p[0] + static_cast<double>(s.segmentStart[k] + s.analysisOffset - s.burstStart[0]) * clock;
    const std::size_t first = static_cast<std::size_t>(std::llround(at));
    if (first + s.analysisFrames > frames) return "The recording ends inside the stimulus";
    seg[k] = ReadSegment(s, x + 2 * first, clock);
  }
  // Segment P alone says whether tones sent at +f come back at +f.
  int reversed = 0;
  for (std::size_t t = 0; t < s.toneHz.size(); ++t) {
    const std::complex<double> rho = seg[0].right[t] / seg[0].left[t];
    reversed +=
        std::abs(rho - std::complex<double>(0, 1)) > std::abs(rho + std::complex<double>(0, 1));
  }
  if (2 * reversed > static_cast<int>(s.toneHz.size()))
    return "The channels are swapped: tones sent at +f arrive at -f";
  return {};
}

// The two points (+f and -f) of one tone from its three ratios.
void AddPoints(double toneHz, const std::array<cld, 3>& rho, double snr,
               std::vector<LoopPoint>& neg, std::vector<LoopPoint>& pos) {
  const cld I(0, 1);
  const std::array<cld, 4> map = MoebiusThrough({I, -I, cld(1)}, rho);
  for (int side : {1, -1}) {
    const cld sent = side > 0 ? I : -I;
    const cld arrived = Apply(map, sent);
    const cld q = Inverse(map, sent);
    const cld k = side > 0 ? -I * q : -I * std::conj(q);
    const cld response = side > 0 ? -I * arrived : std::conj(I * arrived);
    LoopPoint pt;
    pt.freqHz = side * toneHz;
    pt.gainDb = 20.0 * std::log10(static_cast<double>(std::abs(response)));
    pt.phaseDeg = static_cast<double>(std::arg(response)) * 180.0 / kPi;
    pt.correction = {static_cast<double>(k.real()), static_cast<double>(k.imag())};
    pt.imageDbc =
        20.0 * std::log10(static_cast<double>(std::abs(arrived - sent) / std::abs(arrived + sent)));
    pt.snrDb = snr;
    (side > 0 ? pos : neg).push_back(pt);
  }
}

// Every point of the grid, the noise and the weakest tone's SNR from the segments' readings.
void MeasurePoints(const LoopStimulus& s, const std::array<SegmentReading, 3>& seg,
                   LoopMeasurement& m) {
  const double noise = std::max({seg[0].noise[0], seg[0].noise[1], seg[1].noise[0], seg[1].noise[1],
                                 seg[2].noise[0], seg[2].noise[1]});
  std::vector<double> w(s.analysisFrames);
  FillWindow(w.data(), nullptr, w.size());
  double w2 = 0;
  for (double v : w) w2 += v * v;
  // E|X|^2 = sigma^2 sum w^2, and a real channel's one-sided density is 2 sigma^2 / rate.
  m.noiseDbfsHz = Db(2.0 * noise / (w2 * s.rate) / 0.5);
  m.minSnrDb = 1e9;
  std::vector<LoopPoint> neg, pos;
  for (std::size_t t = 0; t < s.toneHz.size(); ++t) {
    std::array<cld, 3> rho;
    double weakest = 1e300;
    for (int k = 0; k < 3; ++k) {
      const std::complex<double> l = seg[k].left[t], r = seg[k].right[t];
      rho[k] = cld(r.real(), r.imag()) / cld(l.real(), l.imag());
      weakest = std::min({weakest, std::norm(l), std::norm(r)});
    }
    const double snr = Db(weakest / std::max(noise, 1e-300));
    m.minSnrDb = std::min(m.minSnrDb, snr);
    AddPoints(s.toneHz[t], rho, snr, neg, pos);
  }
  std::reverse(neg.begin(), neg.end());
  m.points = neg;
  m.points.insert(m.points.end(), pos.begin(), pos.end());
  FitConstantPart(m, s.rate);
}

}  // namespace

LoopMeasurement MeasureLoop(const LoopStimulus& s, const double* x, std::size_t frames,
                            const LoopLimits& limits) {
  LoopMeasurement m;
  if (frames < s.totalFrames) {
    m.error =
        Line("The recording is shorter than the stimulus (%.2f s against %.2f s)",
             static_cast<double>(frames) / s.rate, static_cast<double>(s.totalFrames) / s.rate);
    return m;
  }
  Bursts bursts;
  m.error = PlaceStimulus(s, x, frames, limits, bursts);
  if (!m.error.empty()) return m;
  const std::array<double, 4>& p = bursts.at;
  const double clock = (p[3] - p[0]) / static_cast<double>(s.burstStart[3] - s.burstStart[0]);
  const double start = p[0] - static_cast<double>(s.burstStart[0]) * clock;
  m.latencySeconds = start / s.rate;
  m.clockPpm = (clock - 1.0) * 1e6;
  const std::size_t from = static_cast<std::size_t>(std::max(0.0, start));
  const std::size_t to =
      std::min(frames, from + static_cast<std::size_t>(std::ceil(s.totalFrames * clock)));
  if (const std::size_t clipped = ClippedIn(x, from, to); clipped > 0) {
    m.error = Line("The recording clips (%.0f samples at full scale): lower the level", clipped);
    return m;
  }
  std::array<SegmentReading, 3> seg;
  m.error = ReadSegments(s, x, frames, p, clock, seg);
  if (!m.error.empty()) return m;
  MeasurePoints(s, seg, m);
  if (m.minSnrDb < -limits.targetDbc + 6.0) {
    m.error = Line(
        "The level is too low to reach %.0f dBc: the weakest tone is only %.1f dB above "
        "the noise",
        limits.targetDbc, m.minSnrDb);
    return m;
  }
  m.ok = true;
  return m;
}

}  // namespace iqtone::measure
