#include "measure/loopresponse.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>

#include "dsp/precise.h"
#include "measure/fftplan.h"
#include "measure/loopsmooth.h"
#include "measure/numbertext.h"
#include "measure/window.h"

namespace iqtone::measure {

namespace {

using cld = std::complex<long double>;
constexpr double kPi = std::numbers::pi;

template <typename... Args>
std::string Line(const char* format, Args... args) {
  char buf[320];
  std::snprintf(buf, sizeof buf, format, static_cast<double>(args)...);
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
  int rightLag = 0;            // whole frames the right channel arrives after the left
  double score = 0;            // the weakest burst's normalised correlation, 0..1
};

// The peak of energy near i, to a fraction of a frame.
double PeakAt(const std::vector<double>& energy, std::size_t i) {
  if (i == 0 || i + 1 >= energy.size()) return static_cast<double>(i);
  const double l = energy[i - 1], m = energy[i], r = energy[i + 1];
  const double den = l - 2 * m + r;
  return static_cast<double>(i) + (den < 0 ? std::clamp(0.5 * (l - r) / den, -0.5, 0.5) : 0.0);
}

// A burst's correlation against what the recording holds under it, 1 for the burst itself at
// any gain and through any filter that keeps most of its band; noise or other sound stays near
// 0 however loud it is and wherever the burst sits in a recording of any length.
constexpr double kMinBurstScore = 0.1;

// Running sums of each channel's energy, to read any stretch's energy at once.
struct EnergySums {
  std::vector<double> sum[2];
  EnergySums(const double* x, std::size_t frames) {
    for (int ch = 0; ch < 2; ++ch) {
      sum[ch].assign(frames + 1, 0.0);
      for (std::size_t i = 0; i < frames; ++i)
        sum[ch][i + 1] = sum[ch][i] + x[2 * i + ch] * x[2 * i + ch];
    }
  }
  double Over(int ch, std::size_t from, std::size_t length) const {
    const std::size_t n = sum[ch].size() - 1, a = std::min(from, n), b = std::min(from + length, n);
    return sum[ch][b] - sum[ch][a];
  }
};

double Energy(const std::vector<double>& v) {
  double e = 0;
  for (double x : v) e += x * x;
  return e;
}

std::size_t ArgMaxSquare(const std::vector<double>& v, std::size_t frames) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < frames; ++i)
    if (v[i] * v[i] > v[best] * v[best]) best = i;
  return best;
}

// The bursts found with each channel of the recording taken for the stimulus's channel ch or,
// swapped, the other one; a whole-frame lag of the right channel behind the left is found from
// each channel's own peak and taken out before the two are summed.
Bursts TryBursts(const LoopStimulus& s, std::size_t frames, RealFft& fft,
                 const std::vector<std::complex<double>> (&rec)[2], const EnergySums& sums,
                 bool swapped) {
  // Found this far, to say so when it is beyond what is corrected (kMostLagFrames).
  constexpr int kMaxLag = 256;
  Bursts found;
  found.swapped = swapped;
  found.score = 1.0;
  std::vector<std::complex<double>> burst[2], prod[2];
  std::vector<double> corr[2];
  double eb[2] = {};
  const auto correlate = [&](int b) {
    const std::vector<double> ref[2] = {LoopBurst(s, b, swapped ? 1 : 0),
                                        LoopBurst(s, b, swapped ? 0 : 1)};
    eb[0] = Energy(ref[0]);
    eb[1] = Energy(ref[1]);
    fft.Forward(ref[0], ref[1], burst[0], burst[1]);
    for (int ch = 0; ch < 2; ++ch) {
      prod[ch].resize(burst[ch].size());
      for (std::size_t k = 0; k < burst[ch].size(); ++k)
        prod[ch][k] = rec[ch][k] * std::conj(burst[ch][k]);
    }
    fft.Inverse(prod[0], prod[1], corr[0], corr[1]);
    const double scale = static_cast<double>(corr[0].size());  // the unscaled inverse
    for (int ch = 0; ch < 2; ++ch)
      for (double& v : corr[ch]) v /= scale;
  };
  // The lag from the first burst's peak on each channel alone, where both channels hold it.
  correlate(0);
  std::size_t peak[2];
  double own[2];
  for (int ch = 0; ch < 2; ++ch) {
    peak[ch] = ArgMaxSquare(corr[ch], frames);
    const double e = sums.Over(ch, peak[ch], s.burstFrames);
    own[ch] = e > 0 ? corr[ch][peak[ch]] * corr[ch][peak[ch]] / (eb[ch] * e) : 0.0;
  }
  const long lag = static_cast<long>(peak[1]) - static_cast<long>(peak[0]);
  if (own[0] >= kMinBurstScore && own[1] >= kMinBurstScore && std::abs(lag) <= kMaxLag)
    found.rightLag = static_cast<int>(lag);
  std::vector<double> energy(frames);
  for (int b = 0; b < 4; ++b) {
    if (b > 0) correlate(b);
    for (std::size_t i = 0; i < frames; ++i) {
      const long j = static_cast<long>(i) + found.rightLag;
      const double r = j >= 0 && j < static_cast<long>(frames) ? corr[1][j] : 0.0;
      energy[i] = corr[0][i] * corr[0][i] + r * r;
    }
    // energy is never negative: its largest square is its largest value.
    const std::size_t top = ArgMaxSquare(energy, frames);
    const double e =
        eb[0] * sums.Over(0, top, s.burstFrames) +
        eb[1] * sums.Over(1, top + static_cast<std::size_t>(std::max(0, found.rightLag)),
                          s.burstFrames);
    found.score = std::min(found.score, e > 0 ? energy[top] / e : 0.0);
    found.at[b] = PeakAt(energy, top);
  }
  found.found = found.score >= kMinBurstScore;
  return found;
}

// Where each burst lies in the recording, found by cross-correlation of both channels with it,
// with the channels as they are and exchanged; the better wins, the exchange only clearly.
Bursts FindBursts(const LoopStimulus& s, const double* x, std::size_t frames) {
  std::size_t n = 1;
  while (n < frames + s.burstFrames) n *= 2;
  RealFft fft(n);
  std::vector<std::complex<double>> rec[2];
  fft.Forward(Channel(x, frames, 0), Channel(x, frames, 1), rec[0], rec[1]);
  const EnergySums sums(x, frames);
  const Bursts straight = TryBursts(s, frames, fft, rec, sums, false);
  const Bursts swapped = TryBursts(s, frames, fft, rec, sums, true);
  return swapped.found && swapped.score > 1.5 * straight.score ? swapped : straight;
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

constexpr const char* kSwapped =
    "The channels are swapped: tones sent at +f arrive at -f; swap the left and right cables "
    "of the output or of the input";

constexpr const char* kWiredMono =
    "Both inputs carry the same signal: the loop is wired mono; connect the left and right "
    "outputs to the left and right inputs";

// Whether the two channels of the recording carry one signal (scaled or inverted alike): the
// stimulus's sines and cosines are uncorrelated over any stretch of it, so a loop wired mono
// is told apart from one whose stimulus cannot be found at all.
bool OneSignalOnBoth(const double* x, std::size_t frames) {
  double ll = 0, rr = 0, lr = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    ll += x[2 * i] * x[2 * i];
    rr += x[2 * i + 1] * x[2 * i + 1];
    lr += x[2 * i] * x[2 * i + 1];
  }
  constexpr double kSameSignal = 0.95;  // correlation coefficient
  return ll > 0 && rr > 0 && std::fabs(lr) > kSameSignal * std::sqrt(ll * rr);
}

struct SegmentReading {
  std::vector<std::complex<double>> left, right;  // per tone
  // E|X|^2 of noise alone, per channel and tone (from the section the tone was sent in).
  std::vector<double> noise[2];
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

// The tones of one section, read from x (the section's measured stretch) into r.
void ReadSection(const LoopStimulus& s, int section, const double* x, double clock,
                 SegmentReading& r) {
  std::vector<double> w(s.analysisFrames);
  FillWindow(w.data(), nullptr, w.size());
  std::vector<double> bins;
  std::vector<std::size_t> mine;
  for (std::size_t t = 0; t < s.toneHz.size(); ++t) {
    if (s.toneSection[t] != section) continue;
    const double fr = s.toneHz[t] / (s.rate * clock);
    bins.push_back(fr * static_cast<double>(w.size()));
    r.left[t] = Demodulate(x, w, fr);
    r.right[t] = Demodulate(x + 1, w, fr);
    mine.push_back(t);
  }
  const double noise[2] = {NoisePower(x, w, bins), NoisePower(x + 1, w, bins)};
  for (std::size_t t : mine)
    for (int ch = 0; ch < 2; ++ch) r.noise[ch][t] = noise[ch];
}

std::size_t ClippedIn(const double* x, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = 2 * from; i < 2 * to; ++i) n += std::fabs(x[i]) >= 0.9999;
  return n;
}

// How many standard deviations a fitted skew must stand away from the whole frames found.
constexpr double kSkewSignificance = 3.0;

// Gain in dB, phase and skew of r(f) = g e^(i (phi + 2 pi f tau)) across the middle of the band,
// each point weighted by how well it was measured. A whole-frame lag of the right channel is
// taken out of the phases first, so that they unwrap from point to point however large it is.
void FitConstantPart(LoopMeasurement& m, std::int32_t rate, int rightLag) {
  const double known = -2 * kPi * rightLag / rate;  // radians per Hz
  double sw = 0, sf = 0, sp = 0, sg = 0;
  std::vector<double> f, ph, w;
  double prev = 0;
  for (const LoopPoint& p : m.points) {
    if (!p.used || std::fabs(p.freqHz) < 300.0 || std::fabs(p.freqHz) > 0.35 * rate) continue;
    double a = p.phaseDeg * kPi / 180.0 - known * p.freqHz;
    a = ph.empty() ? std::remainder(a, 2 * kPi) : prev + std::remainder(a - prev, 2 * kPi);
    prev = a;
    const double weight = 1.0 / std::max(p.uncertainty * p.uncertainty, 1e-30);
    f.push_back(p.freqHz);
    ph.push_back(a);
    w.push_back(weight);
    sw += weight;
    sf += weight * p.freqHz;
    sp += weight * a;
    sg += weight * p.gainDb;
  }
  if (f.size() < 2) return;
  const double mf = sf / sw, mp = sp / sw;
  double sff = 0, sfp = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    sff += w[i] * (f[i] - mf) * (f[i] - mf);
    sfp += w[i] * (f[i] - mf) * (ph[i] - mp);
  }
  // Radians per Hz: 2 pi tau, the lag left out. A phase point's standard deviation is its
  // relative uncertainty over root 2, so the slope's is root(1 / (2 sff)). A slope the points do
  // not tell from none is their noise: kept, it would turn the correction by an error that grows
  // with frequency (on a perfect loop the image at the top of the band would be made worse).
  double slope = sfp / sff;
  if (slope * slope < kSkewSignificance * kSkewSignificance / (2.0 * sff)) slope = 0.0;
  m.gainDb = sg / sw;
  m.skewUs = (slope + known) / (2 * kPi) * 1e6;
  m.phaseDeg = std::remainder(mp - slope * mf, 2 * kPi) * 180.0 / kPi;
}

// The precise rate other than the stimulus's whose stimulus the recording holds, resampled to
// the stimulus's rate on the way (0: none): that stimulus's first burst, stretched to this rate,
// stands out of the recording on either channel.
std::int32_t ResampledStimulusRate(const LoopStimulus& s, const double* x, std::size_t frames) {
  const EnergySums sums(x, frames);
  for (const std::int32_t rate : dsp::kPreciseRates) {
    if (rate == s.rate) continue;
    const LoopStimulus other = PlanLoopStimulus(rate, s.peakDbfs);
    const double clock = static_cast<double>(s.rate) / rate;
    const std::vector<double> burst[2] = {StretchedBurst(other, 0, 0, clock),
                                          StretchedBurst(other, 0, 1, clock)};
    std::size_t n = 1;
    while (n < frames + burst[0].size()) n *= 2;
    RealFft fft(n);
    std::vector<std::complex<double>> rec[2], ref[2], prod[2];
    std::vector<double> corr[2];
    fft.Forward(Channel(x, frames, 0), Channel(x, frames, 1), rec[0], rec[1]);
    fft.Forward(burst[0], burst[1], ref[0], ref[1]);
    for (int ch = 0; ch < 2; ++ch) {
      prod[ch].resize(rec[ch].size());
      for (std::size_t k = 0; k < rec[ch].size(); ++k)
        prod[ch][k] = rec[ch][k] * std::conj(ref[ch][k]);
    }
    fft.Inverse(prod[0], prod[1], corr[0], corr[1]);
    for (int ch = 0; ch < 2; ++ch) {
      const std::size_t peak = ArgMaxSquare(corr[ch], frames);
      const double c = corr[ch][peak] / static_cast<double>(corr[ch].size());
      const double e = Energy(burst[ch]) * sums.Over(ch, peak, burst[ch].size());
      if (e > 0 && c * c / e >= kMinBurstScore) return rate;
    }
  }
  return 0;
}

constexpr const char* kOlderGrid =
    "The recording holds a stimulus of another grid (written by an older iqtone-calibrate): "
    "write the stimulus again and record it";

// Whether the recording holds the bursts of a stimulus whose grid is not this one's: its tones
// would be read at the wrong frequencies and places.
bool HoldsOlderGrid(const LoopStimulus& s, const double* x, std::size_t frames) {
  LoopStimulus other = s;
  for (std::uint32_t mark = 0; mark < LoopStimulus::kGridMark; ++mark) {
    other.gridMark = mark;
    if (FindBursts(other, x, frames).found) return true;
  }
  return false;
}

// The most a burst may stand out of step with the others before it counts as a gap or a repeat.
constexpr double kMostSlipFrames = 3.0;

// Where the stimulus lies in the recording: its bursts found and checked against each other.
// Empty, or the line that says why the recording cannot be used.
std::string PlaceStimulus(const LoopStimulus& s, const double* x, std::size_t frames,
                          const LoopLimits& limits, Bursts& bursts) {
  if (!bursts.found) {
    double power = 0;
    for (std::size_t i = 0; i < 2 * frames; ++i) power += x[i] * x[i];
    if (power / (2.0 * frames) < 1e-12) return "No stimulus found in the recording: it is silent";
    if (OneSignalOnBoth(x, frames)) return kWiredMono;
    if (HoldsOlderGrid(s, x, frames)) return kOlderGrid;
    if (const std::int32_t other = ResampledStimulusRate(s, x, frames); other != 0) {
      return Line(
          "The recording is at %.0f Hz, the stimulus in it at %.0f Hz (resampled on the way): "
          "record at the stimulus's rate, or make the stimulus at the recording's",
          s.rate, other);
    }
    return Line("No stimulus found in the recording (is it the stimulus, at %.0f Hz?)", s.rate);
  }
  if (bursts.swapped) return kSwapped;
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
    // A sound server that steers its resampler to follow a clock moves the bursts by a frame
    // or so over the stimulus's 1.4 s spans; a slip that small moves both channels alike,
    // which the ratios read do not see. Frames lost or repeated are more.
    if (std::fabs(off) > kMostSlipFrames) {
      return Line("The recording has a gap or a repeat (about %.0f frames) in the stimulus",
                  std::fabs(off));
    }
  }
  const double span = static_cast<double>(s.burstStart[3] - s.burstStart[0]);
  const double clock = (bursts.at[3] - bursts.at[0]) / span;
  if (!(std::fabs(clock - 1.0) <= limits.maxClockPpm * 1e-6)) {
    return Line(
        "The recording runs at about %.0f Hz, not at the stimulus's %.0f Hz (a clock %+.0f ppm "
        "off): record at the rate the stimulus is played at",
        s.rate * clock, s.rate, (clock - 1.0) * 1e6);
  }
  RefineBursts(s, x, frames, bursts);
  return {};
}

// The three segments read, each at its place as the recording's clock puts it.
std::string ReadSegments(const LoopStimulus& s, const double* x, std::size_t frames,
                         const std::array<double, 4>& p, double clock, int rightLag,
                         std::array<SegmentReading, 3>& seg) {
  for (int k = 0; k < 3; ++k) {
    seg[k].left.assign(s.toneHz.size(), 0.0);
    seg[k].right.assign(s.toneHz.size(), 0.0);
    seg[k].noise[0].assign(s.toneHz.size(), 0.0);
    seg[k].noise[1].assign(s.toneHz.size(), 0.0);
    for (int j = 0; j < s.sections; ++j) {
      const std::size_t from = s.segmentStart[k] + static_cast<std::size_t>(j) * s.sectionFrames +
                               s.analysisOffset - s.burstStart[0];
      const double at = p[0] + static_cast<double>(from) * clock;
      const std::size_t first = static_cast<std::size_t>(std::llround(at));
      if (first + s.analysisFrames > frames) return "The recording ends inside the stimulus";
      ReadSection(s, j, x + 2 * first, clock, seg[k]);
    }
  }
  // Segment P says whether tones sent at +f come back at +f, where it tells them from segment N
  // at all: a loop wired mono, or with one input dead, brings both back alike (and is named
  // later, not taken for swapped).
  int reversed = 0, apart = 0;
  const std::complex<double> i(0, 1);
  for (std::size_t t = 0; t < s.toneHz.size(); ++t) {
    const std::complex<double> p = seg[0].right[t] / seg[0].left[t];
    const std::complex<double> n = seg[1].right[t] / seg[1].left[t];
    if (!(std::abs(p - n) > 0.5 * (std::abs(p) + std::abs(n)))) continue;
    ++apart;
    reversed += std::abs(p - i) > std::abs(p + i);
  }
  if (2 * apart > static_cast<int>(s.toneHz.size()) && 2 * reversed > apart) return kSwapped;
  // The right channel was read rightLag frames early (AlignRight): its phasors get them back.
  for (SegmentReading& r : seg) {
    for (std::size_t t = 0; t < s.toneHz.size(); ++t) {
      const double fr = s.toneHz[t] / (s.rate * clock);
      r.right[t] *= std::polar(1.0, -2 * kPi * std::remainder(fr * rightLag, 1.0));
    }
  }
  return {};
}

// What one tone's three ratios say about both sides of 0 Hz: index 0 the +f side, 1 the -f side.
struct ToneSolution {
  // fixed: the part of the correction that does not turn with a skew of the right channel (its
  // leak of the left channel against its own path, which a skew delays alike).
  std::array<cld, 2> correction, fixed, response;
  std::array<double, 2> imageDbc{};
};

ToneSolution Solve(const std::array<cld, 3>& rho) {
  const cld I(0, 1);
  const std::array<cld, 4> map = MoebiusThrough({I, -I, cld(1)}, rho);
  ToneSolution t;
  for (int j = 0; j < 2; ++j) {
    const cld sent = j == 0 ? I : -I;
    const cld arrived = Apply(map, sent);
    const cld q = Inverse(map, sent);
    t.correction[j] = j == 0 ? -I * q : -I * std::conj(q);
    const cld leak = map[0] / map[1];
    t.fixed[j] = j == 0 ? I * leak : I * std::conj(leak);
    t.response[j] = j == 0 ? -I * arrived : std::conj(I * arrived);
    t.imageDbc[j] =
        20.0 * std::log10(static_cast<double>(std::abs(arrived - sent) / std::abs(arrived + sent)));
  }
  return t;
}

// One tone as the three segments read it.
struct ToneReading {
  double hz = 0;
  std::array<cld, 3> rho;          // right / left per segment
  std::array<double, 3> varRho{};  // the variance the noise gives each
  double snrDb = 0;                // the weakest channel and segment against the noise
  double levelDbfs = 0;            // the weakest channel and segment
  double loudestDbfs = 0;          // the loudest
  double rightToLeftDb = 0;        // in segment P
  // How far the ratios of segments P and N differ, 0..1: about 1 on any loop that keeps the two
  // channels apart, 0 when both inputs carry one signal.
  double apart = 0;
};

ToneReading ReadTone(const std::array<SegmentReading, 3>& seg, std::size_t t, double noise,
                     double windowSum, double hz) {
  ToneReading r;
  r.hz = hz;
  double weakest = 1e300, loudest = 0;
  for (int k = 0; k < 3; ++k) {
    const std::complex<double> l = seg[k].left[t], rr = seg[k].right[t];
    loudest = std::max({loudest, std::norm(l), std::norm(rr)});
    r.rho[k] = cld(rr.real(), rr.imag()) / cld(l.real(), l.imag());
    const double rel = seg[k].noise[0][t] / std::max(std::norm(l), 1e-300) +
                       seg[k].noise[1][t] / std::max(std::norm(rr), 1e-300);
    r.varRho[k] = static_cast<double>(std::norm(r.rho[k])) * rel;
    weakest = std::min({weakest, std::norm(l), std::norm(rr)});
  }
  r.snrDb = Db(weakest / std::max(noise, 1e-300));
  // A tone of amplitude a sums to a windowSum / 2 through the window.
  r.levelDbfs = Db(4.0 * weakest / (windowSum * windowSum));
  r.loudestDbfs = Db(4.0 * loudest / (windowSum * windowSum));
  const double l = std::abs(seg[0].left[t]), rr = std::abs(seg[0].right[t]);
  r.rightToLeftDb = 20.0 * std::log10(std::max(rr, 1e-300) / std::max(l, 1e-300));
  const double sum = static_cast<double>(std::abs(r.rho[0]) + std::abs(r.rho[1]));
  r.apart = sum > 0 ? static_cast<double>(std::abs(r.rho[0] - r.rho[1])) / sum : 0.0;
  return r;
}

// The standard deviation of side j's correction against its size, from the ratios' variances:
// the correction is an analytic function of each ratio (or its conjugate), so one step in any
// direction gives the size of its derivative.
struct Spread {
  double whole = 0, fixed = 0, rest = 0;  // standard deviations of k, its fixed part, k - fixed
};

Spread Uncertainty(const ToneReading& r, const ToneSolution& at, int j) {
  Spread var;
  for (int i = 0; i < 3; ++i) {
    std::array<cld, 3> moved = r.rho;
    const long double step = 1e-6L * std::max(std::abs(r.rho[i]), 1e-12L);
    moved[i] += step;
    const ToneSolution p = Solve(moved);
    const cld dk = (p.correction[j] - at.correction[j]) / step;
    const cld df = (p.fixed[j] - at.fixed[j]) / step;
    var.whole += static_cast<double>(std::norm(dk)) * r.varRho[i];
    var.fixed += static_cast<double>(std::norm(df)) * r.varRho[i];
    var.rest += static_cast<double>(std::norm(dk - df)) * r.varRho[i];
  }
  const auto finite = [](double v) { return std::isfinite(v) ? std::sqrt(v) : INFINITY; };
  return {finite(var.whole), finite(var.fixed), finite(var.rest)};
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// A tone this far above the noise is there; this far below, gone.
constexpr double kPresentSnrDb = 60.0;
constexpr double kGoneSnrDb = 30.0;
// Beyond this a point says nothing worth using: its image floor is above -16 dBc.
constexpr double kMaxUncertainty = 0.3;

// The rate a resampler in the loop runs at when it passes lastKept and stops firstGone: the
// highest of the usual rates whose band ends between them (0 when none does).
std::int32_t ResampledRate(double lastKept, double firstGone, std::int32_t rate) {
  constexpr std::int32_t kRates[] = {192000, 176400, 96000, 88200, 48000, 44100,
                                     32000,  24000,  22050, 16000, 11025, 8000};
  for (std::int32_t r : kRates)
    if (r < rate && 0.5 * r >= 0.98 * lastKept && 0.5 * r <= 1.05 * firstGone) return r;
  return 0;
}

// The loop cuts the band when, above some tone, every tone is gone while those below are there.
std::string CutDiagnosis(const LoopStimulus& s, const std::vector<ToneReading>& tones,
                         std::int32_t knownRate) {
  // Gone: lost in the noise, or far below the tones of the band's lower half (a resampler's
  // stop band is deep, not bottomless).
  std::vector<double> level;
  for (const ToneReading& t : tones)
    if (t.hz < 0.25 * s.rate) level.push_back(t.levelDbfs);
  constexpr double kGoneBelowDb = 40.0;
  const double typical = Median(level);
  const auto gone = [&](const ToneReading& t) {
    return t.snrDb < kGoneSnrDb || t.levelDbfs < typical - kGoneBelowDb;
  };
  std::size_t c = tones.size();
  while (c > 0 && gone(tones[c - 1])) --c;
  if (c == tones.size() || c < 4 || tones[c].hz > 0.45 * s.rate) return {};
  std::vector<double> below;
  for (std::size_t t = 0; t < c; ++t) below.push_back(tones[t].snrDb);
  if (Median(below) < kPresentSnrDb) return {};
  const double cut = 0.5 * (tones[c - 1].hz + tones[c].hz);
  if (const std::int32_t r = knownRate > 0 && knownRate < s.rate
                                 ? knownRate
                                 : ResampledRate(tones[c - 1].hz, tones[c].hz, s.rate);
      r != 0) {
    return Line(
        "The loop cuts everything above ~%.0f Hz: the sound server resamples %.0f to %.0f; "
        "calibrate at %.0f Hz or set the server's rate to %.0f Hz",
        0.5 * r, s.rate, r, r, s.rate);
  }
  return Line(
      "The loop cuts everything above ~%.0f Hz while the tones below come back strong: a "
      "filter or a resampler in the loop; calibrate at a rate whose band the loop passes",
      cut);
}

std::string TooLow(const LoopLimits& limits, double minSnrDb, double predictedDbc) {
  return Line(
             "The level is too low to reach %.0f dBc: the weakest tone is only %.1f dB above "
             "the noise",
             limits.targetDbc, minSnrDb) +
         (predictedDbc < 0 ? Line(" (the correction would leave about %.0f dBc)", predictedDbc)
                           : std::string()) +
         "; raise the level or lower the noise";
}

// The line that says why the tones cannot be used, before any correction is worked out from them.
std::string Diagnose(const LoopStimulus& s, const std::vector<ToneReading>& tones,
                     const LoopLimits& limits, double& minSnrDb) {
  std::vector<double> level, balance, apart;
  for (const ToneReading& t : tones) {
    // The band's lower half: a loop that cuts the band keeps it.
    if (t.hz < 0.25 * s.rate) level.push_back(t.loudestDbfs);
    balance.push_back(t.rightToLeftDb);
    if (t.snrDb >= kGoneSnrDb) apart.push_back(t.apart);
  }
  // Below any converter's floor: a recording scaled down, not a loop.
  constexpr double kLowestDbfs = -160.0;
  if (Median(level) < kLowestDbfs) {
    return Line(
        "The stimulus comes back at about %.0f dBFS, far below any sound card's floor: record "
        "the loop at the card's own level",
        Median(level));
  }
  constexpr double kDeadDb = 40.0;
  if (const double b = Median(balance); std::fabs(b) > kDeadDb) {
    return Line(b < 0 ? "The right input carries almost nothing of the stimulus (%.0f dB below the "
                        "left): connect the right output to the right input"
                      : "The left input carries almost nothing of the stimulus (%.0f dB below the "
                        "right): connect the left output to the left input",
                std::fabs(b));
  }
  if (!apart.empty() && Median(apart) < 0.2) {
    return kWiredMono;
  }
  if (const std::string cut = CutDiagnosis(s, tones, limits.resampledAt); !cut.empty()) return cut;
  minSnrDb = 1e9;
  for (const ToneReading& t : tones)
    if (t.hz <= 0.45 * s.rate) minSnrDb = std::min(minSnrDb, t.snrDb);
  // Smoothing gains at most this much on a point's own SNR (wide windows of many points).
  constexpr double kMostSmoothingGainDb = 40.0;
  if (minSnrDb < -limits.targetDbc - kMostSmoothingGainDb) return TooLow(limits, minSnrDb, 0.0);
  return {};
}

// The image the correction is expected to leave across the checked band, at worst.
double PredictedWorstDbc(const LoopStimulus& s, const LoopMeasurement& m) {
  double worst = -400.0;
  for (const LoopPoint& p : m.points) {
    if (std::fabs(p.freqHz) >= 200.0 && std::fabs(p.freqHz) <= 0.45 * s.rate)
      worst = std::max(worst, ImageFloorDbc(p.appliedUncertainty));
  }
  return worst;
}

// A correction larger than this, or smaller than its inverse, asks the right channel for more
// than 12 dB against the left: no card's imbalance, but a tone that one channel's anti-alias
// filter has already stopped and the other's has not (the profile holds no such correction).
constexpr double kMostCorrection = 4.0;

LoopPoint PointOf(const ToneReading& r, const ToneSolution& sol, int j) {
  LoopPoint pt;
  pt.freqHz = (j == 0 ? 1.0 : -1.0) * r.hz;
  pt.gainDb = 20.0 * std::log10(static_cast<double>(std::abs(sol.response[j])));
  pt.phaseDeg = static_cast<double>(std::arg(sol.response[j])) * 180.0 / kPi;
  pt.measuredCorrection = {static_cast<double>(sol.correction[j].real()),
                           static_cast<double>(sol.correction[j].imag())};
  pt.correction = pt.measuredCorrection;
  pt.fixedCorrection = {static_cast<double>(sol.fixed[j].real()),
                        static_cast<double>(sol.fixed[j].imag())};
  pt.imageDbc = sol.imageDbc[j];
  pt.snrDb = r.snrDb;
  const Spread spread = Uncertainty(r, sol, j);
  pt.uncertainty = spread.whole / static_cast<double>(std::abs(sol.correction[j]));
  pt.fixedSpread = spread.fixed;
  pt.restSpread = spread.rest;
  pt.used = r.snrDb >= kGoneSnrDb && pt.uncertainty < kMaxUncertainty && std::isfinite(pt.gainDb) &&
            std::isfinite(pt.phaseDeg) && std::isfinite(std::abs(pt.correction)) &&
            std::isfinite(std::abs(pt.fixedCorrection)) && std::abs(pt.fixedCorrection) < 1.0 &&
            std::isfinite(pt.imageDbc) && std::abs(pt.correction) <= kMostCorrection &&
            std::abs(pt.correction) >= 1.0 / kMostCorrection;
  return pt;
}

// Each side's correction as far as the points support it: what the constant part leaves,
// smoothed point by point (loopsmooth.h); points not used take the model and their neighbours'.
void ApplySupportedCorrection(LoopMeasurement& m) {
  for (int side : {-1, 1}) {
    std::vector<std::size_t> idx;  // outward from 0 Hz, so log |f| rises
    for (std::size_t j = 0; j < m.points.size(); ++j) {
      const std::size_t i = side > 0 ? j : m.points.size() - 1 - j;
      if ((m.points[i].freqHz > 0) == (side > 0)) idx.push_back(i);
    }
    // Both parts of the correction are smooth: the fixed one as it is, the one that turns with
    // the skew once the constant part is taken out of it.
    std::vector<double> x, sigma, fixedSigma;
    std::vector<std::complex<double>> y, fixed;
    for (std::size_t i : idx) {
      LoopPoint& p = m.points[i];
      const std::complex<double> model =
          ConstantPartCorrection(m.gainDb, m.phaseDeg, m.skewUs, p.freqHz);
      x.push_back(std::log(std::fabs(p.freqHz)));
      y.push_back(p.used ? (p.measuredCorrection - p.fixedCorrection) / model : 1.0);
      fixed.push_back(p.used ? p.fixedCorrection : 0.0);
      sigma.push_back(p.used ? p.restSpread / std::abs(model) : INFINITY);
      fixedSigma.push_back(p.used ? p.fixedSpread : INFINITY);
    }
    const std::vector<SmoothPoint> smooth =
        SmoothPoints(x.data(), y.data(), sigma.data(), x.size());
    const std::vector<SmoothPoint> smoothFixed =
        SmoothPoints(x.data(), fixed.data(), fixedSigma.data(), x.size());
    for (std::size_t j = 0; j < idx.size(); ++j) {
      LoopPoint& p = m.points[idx[j]];
      const std::complex<double> model =
          ConstantPartCorrection(m.gainDb, m.phaseDeg, m.skewUs, p.freqHz);
      const std::complex<double> e = smooth.empty() ? 1.0 : smooth[j].value;
      p.fixedCorrection = smoothFixed.empty() ? 0.0 : smoothFixed[j].value;
      p.correction = model * e + p.fixedCorrection;
      const double spread =
          smooth.empty() ? kMaxUncertainty * std::abs(p.correction)
                         : std::hypot(smooth[j].sigma * std::abs(model), smoothFixed[j].sigma);
      p.appliedUncertainty = spread / std::abs(p.correction);
      if (!p.used) {
        // Nothing measured here: the response the correction implies, the image unknown.
        const std::complex<double> r = 1.0 / p.correction;
        p.gainDb = 20.0 * std::log10(std::abs(r));
        p.phaseDeg = std::arg(r) * 180.0 / kPi;
        p.measuredCorrection = p.correction;
        p.imageDbc = std::isfinite(p.imageDbc) ? std::clamp(p.imageDbc, -400.0, 100.0) : 0.0;
        p.uncertainty = std::min(std::isfinite(p.uncertainty) ? p.uncertainty : 1e3, 1e3);
      }
    }
  }
}

// Every point of the grid, the noise and the weakest tone's SNR from the segments' readings;
// empty, or the line that says why the tones cannot be used.
std::string MeasurePoints(const LoopStimulus& s, const std::array<SegmentReading, 3>& seg,
                          int rightLag, const LoopLimits& limits, LoopMeasurement& m) {
  double noise = 0;
  for (const SegmentReading& r : seg)
    for (const std::vector<double>& n : r.noise)
      for (double v : n) noise = std::max(noise, v);
  std::vector<double> w(s.analysisFrames);
  FillWindow(w.data(), nullptr, w.size());
  double w1 = 0, w2 = 0;
  for (double v : w) {
    w1 += v;
    w2 += v * v;
  }
  // E|X|^2 = sigma^2 sum w^2, and a real channel's one-sided density is 2 sigma^2 / rate.
  m.noiseDbfsHz = Db(2.0 * noise / (w2 * s.rate) / 0.5);
  std::vector<ToneReading> tones;
  for (std::size_t t = 0; t < s.toneHz.size(); ++t)
    tones.push_back(ReadTone(seg, t, noise, w1, s.toneHz[t]));
  if (std::string e = Diagnose(s, tones, limits, m.minSnrDb); !e.empty()) return e;
  std::vector<LoopPoint> neg, pos;
  for (const ToneReading& r : tones) {
    const ToneSolution sol = Solve(r.rho);
    pos.push_back(PointOf(r, sol, 0));
    neg.push_back(PointOf(r, sol, 1));
  }
  std::reverse(neg.begin(), neg.end());
  m.points = neg;
  m.points.insert(m.points.end(), pos.begin(), pos.end());
  m.rightLagFrames = rightLag;
  FitConstantPart(m, s.rate, rightLag);
  ApplySupportedCorrection(m);
  if (const double predicted = PredictedWorstDbc(s, m); predicted > limits.targetDbc)
    return TooLow(limits, m.minSnrDb, predicted);
  return {};
}

// The recording with its right channel moved lag frames earlier, the end filled with silence.
std::vector<double> AlignRight(const double* x, std::size_t frames, int lag) {
  std::vector<double> y(x, x + 2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const long j = static_cast<long>(i) + lag;
    y[2 * i + 1] = j >= 0 && j < static_cast<long>(frames) ? x[2 * j + 1] : 0.0;
  }
  return y;
}

}  // namespace

std::complex<double> ConstantPartCorrection(double gainDb, double phaseDeg, double skewUs,
                                            double freqHz) {
  const double psi = phaseDeg * kPi / 180.0 + 2 * kPi * freqHz * skewUs * 1e-6;
  return std::polar(std::pow(10.0, -gainDb / 20.0), -psi);
}

LoopMeasurement MeasureLoop(const LoopStimulus& s, const double* x, std::size_t frames,
                            const LoopLimits& limits) {
  LoopMeasurement m;
  if (frames < s.totalFrames) {
    // An older stimulus may be shorter than this one: its whole recording too.
    if (HoldsOlderGrid(s, x, frames)) {
      m.error = kOlderGrid;
      return m;
    }
    m.error = Line(
        "The recording is shorter than the stimulus (%.2f s against %.2f s): record until the "
        "stimulus has ended",
        static_cast<double>(frames) / s.rate, static_cast<double>(s.totalFrames) / s.rate);
    return m;
  }
  Bursts bursts = FindBursts(s, x, frames);
  // 64 whole frames and the fraction on top.
  constexpr int kMostLagFrames = 65;
  if (bursts.found && std::abs(bursts.rightLag) > kMostLagFrames) {
    m.error = Line(bursts.rightLag > 0
                       ? "The right channel arrives %.0f frames after the left: more than the "
                         "%.0f this calibration takes as skew; record both channels of one stream"
                       : "The left channel arrives %.0f frames after the right: more than the "
                         "%.0f this calibration takes as skew; record both channels of one stream",
                   std::abs(bursts.rightLag), kMostLagFrames);
    return m;
  }
  std::vector<double> aligned;
  if (bursts.found && bursts.rightLag != 0) {
    aligned = AlignRight(x, frames, bursts.rightLag);
    x = aligned.data();
  }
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
  m.error = ReadSegments(s, x, frames, p, clock, bursts.rightLag, seg);
  if (!m.error.empty()) return m;
  m.error = MeasurePoints(s, seg, bursts.rightLag, limits, m);
  m.ok = m.error.empty();
  return m;
}

}  // namespace iqtone::measure
