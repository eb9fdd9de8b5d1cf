#include "loop_model.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <utility>

namespace looptest {

namespace {

constexpr double kPi = std::numbers::pi;

struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  double Step(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// First-order high-pass s / (s + wc) through the bilinear transform, prewarped at the corner.
Biquad HighPass1(double fc, double rate) {
  // Prewarping puts the corner exactly at fc, which must stay below rate / 2, where the tangent
  // runs off to infinity. For 5 Hz at 48000, k is about 0.000327 and a1 about -0.99935. As b1 is
  // -b0, the gain at 0 Hz is exactly zero.
  const double k = std::tan(kPi * fc / rate);
  Biquad q;
  q.b0 = 1.0 / (1.0 + k);
  q.b1 = -q.b0;
  q.a1 = (k - 1.0) / (k + 1.0);
  return q;
}

// Second-order low-pass section of quality q (the audio cookbook's form).
Biquad LowPass2(double fc, double rate, double quality) {
  const double w = 2 * kPi * fc / rate;
  const double alpha = std::sin(w) / (2 * quality);
  // Everything is divided by a0 because Biquad assumes a leading 1. The gain at 0 Hz comes out as
  // 1, and at fc it equals the quality.
  const double a0 = 1 + alpha;
  Biquad q;
  q.b0 = (1 - std::cos(w)) / 2 / a0;
  q.b1 = (1 - std::cos(w)) / a0;
  q.b2 = q.b0;
  q.a1 = -2 * std::cos(w) / a0;
  q.a2 = (1 - alpha) / a0;
  return q;
}

// A windowed-sinc FIR delaying by `delay` frames (Blackman window over 2 half + 1 taps).
std::vector<double> DelayFir(double delay, int half) {
  std::vector<double> h(2 * half + 1);
  // The extra half frames keep the filter causal, so the true delay is half + delay. With delay 0
  // only the middle tap is left, at 1, and the filter is a plain delay of half frames.
  const double centre = half + delay;
  for (int n = 0; n <= 2 * half; ++n) {
    const double t = n - centre;
    const double sinc = std::fabs(t) < 1e-12 ? 1.0 : std::sin(kPi * t) / (kPi * t);
    const double u = (n + 0.5) / (2 * half + 1);
    const double w = 0.42 - 0.5 * std::cos(2 * kPi * u) + 0.08 * std::cos(4 * kPi * u);
    h[n] = sinc * w;
  }
  return h;
}

// A causal FIR over a history of its own length, the newest sample first in the sum. The
// history is kept twice over, so that the last n inputs always lie in a row.
struct Fir {
  std::vector<double> h;
  std::vector<double> past;  // 2 n: the ring, and a copy of it right after
  std::size_t at = 0;
  // past is sized from h, since taps has been moved from by then. This relies on h being declared
  // before past.
  explicit Fir(std::vector<double> taps) : h(std::move(taps)), past(2 * h.size(), 0.0) {}
  double Step(double x) {
    const std::size_t n = h.size();
    // The index walks backwards, so row[0] is the newest input and row[k] the one k frames older.
    at = at == 0 ? n - 1 : at - 1;
    past[at] = x;
    past[at + n] = x;
    const double* row = past.data() + at;
    double acc = 0;
    for (std::size_t k = 0; k < n; ++k) acc += h[k] * row[k];
    return acc;
  }
};

// Both channels get this delay, so it adds no skew between them. SkewResponse takes the same
// number back out, so the two must share it.
constexpr int kFirHalf = 40;

// The elliptic (Cauer) low-pass from its textbook construction by Landen transformations of the
// Jacobi elliptic functions (as in Orfanidis's notes on elliptic filter design): the analog
// prototype of order 7 with its passband edge at 1 and stopband edge at 1 / k, then the bilinear
// transform prewarped at the passband edge, as second-order sections and one first-order one.
using cx = std::complex<double>;
constexpr int kEllipticOrder = 7;
constexpr double kEllipticSelectivity = 0.9;  // passband edge over stopband edge
constexpr int kLanden = 8;

std::vector<double> LandenModuli(double k) {
  std::vector<double> v;
  for (int n = 0; n < kLanden; ++n) {
    k = std::pow(k / (1 + std::sqrt(1 - k * k)), 2);
    v.push_back(k);
  }
  return v;
}

// cd(u K, k) and sn(u K, k), u complex.
cx Cde(cx u, double k) {
  const std::vector<double> v = LandenModuli(k);
  cx w = std::cos(u * kPi / 2.0);
  for (int n = kLanden - 1; n >= 0; --n) w = (1.0 + v[n]) * w / (1.0 + v[n] * w * w);
  return w;
}
cx Sne(cx u, double k) {
  const std::vector<double> v = LandenModuli(k);
  cx w = std::sin(u * kPi / 2.0);
  for (int n = kLanden - 1; n >= 0; --n) w = (1.0 + v[n]) * w / (1.0 + v[n] * w * w);
  return w;
}
// The u with sn(u K, k) = w.
cx Asne(cx w, double k) {
  const std::vector<double> v = LandenModuli(k);
  double prev = k;
  for (int n = 0; n < kLanden; ++n) {
    w = w / (1.0 + std::sqrt(1.0 - w * w * prev * prev)) * 2.0 / (1 + v[n]);
    prev = v[n];
  }
  return 2.0 / kPi * std::asin(w);
}

double EllipticK(double k) {  // the complete integral, by the arithmetic-geometric mean
  double a = 1, b = std::sqrt(1 - k * k);
  for (int i = 0; i < 30; ++i) {
    const double m = 0.5 * (a + b);
    b = std::sqrt(a * b);
    a = m;
  }
  return kPi / (2 * a);
}

// The degree equation: the modulus k1 that order N and selectivity k reach (from the nome).
double DegreeModulus(int order, double k) {
  const double kp = std::sqrt(1 - k * k);
  const double q = std::exp(-kPi * EllipticK(kp) / EllipticK(k));
  const double q1 = std::pow(q, order);
  double num = 0, den = 0;
  for (int m = 0; m < 10; ++m) num += std::pow(q1, m * (m + 1));
  for (int m = 1; m < 10; ++m) den += std::pow(q1, m * m);
  return 4 * std::sqrt(q1) * std::pow(num / (1 + 2 * den), 2);
}

struct AnalogPrototype {
  std::vector<cx> zeros, poles;  // the upper half's, one of each conjugate pair
  double realPole = 0;
};

AnalogPrototype EllipticPrototype(double rippleDb) {
  const double k = kEllipticSelectivity;
  const double ep = std::sqrt(std::pow(10.0, rippleDb / 10) - 1);
  const double k1 = DegreeModulus(kEllipticOrder, k);  // the degree equation
  const cx v0 = cx(0, -1) * Asne(cx(0, 1) / ep, k1) / static_cast<double>(kEllipticOrder);
  AnalogPrototype a;
  for (int i = 1; i <= kEllipticOrder / 2; ++i) {
    const double u = (2.0 * i - 1) / kEllipticOrder;
    a.zeros.push_back(cx(0, 1) / (k * Cde(u, k)));
    a.poles.push_back(cx(0, 1) * Cde(cx(u, 0) - cx(0, 1) * v0, k));
  }
  a.realPole = (cx(0, 1) * Sne(cx(0, 1) * v0, k)).real();
  return a;
}

std::vector<Biquad> EllipticSections(double passHz, double rippleDb, double rate) {
  const AnalogPrototype a = EllipticPrototype(rippleDb);
  const double c = 1.0 / std::tan(kPi * passHz / rate);  // s = c (1 - 1/z) / (1 + 1/z)
  std::vector<Biquad> out;
  for (std::size_t i = 0; i < a.poles.size(); ++i) {
    // (s^2 + |z|^2) / (s^2 - 2 Re(p) s + |p|^2), unity at DC before the ripple is set.
    const double z2 = std::norm(a.zeros[i]), pr = a.poles[i].real(), p2 = std::norm(a.poles[i]);
    const double g = p2 / z2;
    const double b0 = g * (c * c + z2), b1 = g * 2 * (z2 - c * c);
    const double a0 = c * c - 2 * pr * c + p2, a1 = 2 * (p2 - c * c), a2 = c * c + 2 * pr * c + p2;
    Biquad q;
    q.b0 = b0 / a0;
    q.b1 = b1 / a0;
    q.b2 = b0 / a0;
    q.a1 = a1 / a0;
    q.a2 = a2 / a0;
    out.push_back(q);
  }
  // p0 / (s - p0), p0 < 0.
  const double p0 = a.realPole;
  Biquad q;
  q.b0 = -p0 / (c - p0);
  q.b1 = q.b0;
  q.a1 = (-c - p0) / (c - p0);
  out.push_back(q);
  return out;
}

}  // namespace

std::complex<double> EllipticResponse(double passHz, double rippleDb, double rate, double f) {
  const cx z1 = std::polar(1.0, -2 * kPi * std::fabs(f) / rate), z2 = z1 * z1;
  cx h = 1.0;
  for (const Biquad& q : EllipticSections(passHz, rippleDb, rate))
    h *= (q.b0 + q.b1 * z1 + q.b2 * z2) / (1.0 + q.a1 * z1 + q.a2 * z2);
  return f < 0 ? std::conj(h) : h;
}

ClockDrift::ClockDrift(double ppm)
    : ratio_(1.0 + ppm * 1e-6),
      past_{std::vector<double>(4 * kHalf, 0.0), std::vector<double>(4 * kHalf, 0.0)},
      weight_(2 * kHalf) {}

// Output m stands for input time m / ratio_: at +100 ppm, output 10001 falls on input 10000. One
// call may append no frame, one or two, interleaved left then right.
void ClockDrift::Push(double left, double right, std::vector<double>& out) {
  constexpr std::size_t n = 2 * kHalf;
  at_ = at_ == 0 ? n - 1 : at_ - 1;
  for (int c = 0; c < 2; ++c) {
    const double v = c == 0 ? left : right;
    past_[c][at_] = v;
    past_[c][at_ + n] = v;
  }
  const std::uint64_t newest = in_++;
  for (;;) {
    const double t = static_cast<double>(out_) / ratio_;
    const auto i0 = static_cast<std::uint64_t>(std::floor(t));
    // The taps reach kHalf inputs past i0, so output waits until those have come. The check also
    // keeps the unsigned row offset below from wrapping.
    if (i0 + kHalf > newest) return;
    // Taps k = 0..n-1 read input i0 + kHalf - k (newest first, as past_ holds them), at
    // d = t - i = f - kHalf + k: sin(pi d) alternates in sign, the window's cosine turns by a
    // fixed step.
    const double f = t - static_cast<double>(i0);
    const double sinF = std::sin(kPi * f);
    const std::complex<double> step = std::polar(1.0, kPi / kHalf);
    // The angle is pi at d = 0, where the window peaks at 0.42 + 0.5 + 0.08 = 1.
    std::complex<double> turn = std::polar(1.0, 2 * kPi * (0.5 + (f - kHalf) / (2.0 * kHalf)));
    for (std::size_t k = 0; k < n; ++k, turn *= step) {
      const double d = f - kHalf + static_cast<double>(k);
      const double sinPiD = (k % 2 == kHalf % 2 ? 1.0 : -1.0) * sinF;
      const double sinc = std::fabs(d) < 1e-12 ? 1.0 : sinPiD / (kPi * d);
      const double c1 = turn.real();
      // 2 c1^2 - 1 is the cosine of twice the angle, which saves turning a second phasor.
      weight_[k] = sinc * (0.42 - 0.5 * c1 + 0.08 * (2 * c1 * c1 - 1));
    }
    for (int c = 0; c < 2; ++c) {
      const double* row = past_[c].data() + at_ + (newest - i0 - kHalf);
      double acc = 0;
      for (std::size_t k = 0; k < n; ++k) acc += weight_[k] * row[k];
      out.push_back(acc);
    }
    ++out_;
  }
}

struct LoopChannels::State {
  double g, phi;
  Fir fir[2];
  Biquad highPass[2];
  bool hasHighPass[2];
  Biquad lowPassA[2], lowPassB[2];
  bool hasLowPass[2];
  std::vector<Biquad> elliptic[2];
  explicit State(const LoopModel& m)
      : g(std::pow(10.0, m.gainDb / 20.0)),
        phi(m.quadratureDeg * kPi / 180.0),
        fir{Fir(DelayFir(0.0, kFirHalf)), Fir(DelayFir(m.skewFrames, kFirHalf))} {
    for (int c = 0; c < 2; ++c) {
      hasHighPass[c] = m.highPassHz[c] > 0;
      if (hasHighPass[c]) highPass[c] = HighPass1(m.highPassHz[c], m.rate);
      hasLowPass[c] = m.lowPassHz[c] > 0;
      if (hasLowPass[c]) {
        lowPassA[c] = LowPass2(m.lowPassHz[c], m.rate, 0.54119610);
        lowPassB[c] = LowPass2(m.lowPassHz[c], m.rate, 1.30656296);
      }
      if (m.ellipticHz[c] > 0)
        elliptic[c] = EllipticSections(m.ellipticHz[c], m.ellipticRippleDb[c], m.rate);
    }
  }
  double Channel(int c, double v) {
    v = fir[c].Step(v);
    if (hasHighPass[c]) v = highPass[c].Step(v);
    if (hasLowPass[c]) v = lowPassB[c].Step(lowPassA[c].Step(v));
    for (Biquad& q : elliptic[c]) v = q.Step(v);
    return v;
  }
};

LoopChannels::LoopChannels(const LoopModel& m) : state_(std::make_unique<State>(m)) {}
// Defined here, where State is complete, because the unique_ptr must be able to delete it.
LoopChannels::~LoopChannels() = default;

void LoopChannels::Step(double left, double right, double& outLeft, double& outRight) {
  State& s = *state_;
  outLeft = s.Channel(0, left);
  // For left sin a and right cos a this gives g cos(a + phi): the whole gain and phase error sits
  // on the right channel. It mixes in the unfiltered left input, not outLeft.
  outRight = s.Channel(1, s.g * (std::cos(s.phi) * right - std::sin(s.phi) * left));
}

std::vector<double> RunLoop(const LoopModel& m, const std::vector<double>& x) {
  const std::size_t frames = x.size() / 2;
  std::vector<double> ch[2] = {std::vector<double>(frames), std::vector<double>(frames)};
  LoopChannels channels(m);
  for (std::size_t i = 0; i < frames; ++i)
    channels.Step(x[2 * i], x[2 * i + 1], ch[0][i], ch[1][i]);
  if (m.clockPpm != 0) {
    ClockDrift drift(m.clockPpm);
    std::vector<double> y;
    y.reserve(2 * static_cast<std::size_t>(frames * (1.0 + m.clockPpm * 1e-6)) + 4);
    for (std::size_t i = 0; i < frames; ++i) drift.Push(ch[0][i], ch[1][i], y);
    for (int c = 0; c < 2; ++c) {
      ch[c].resize(y.size() / 2);
      for (std::size_t i = 0; i < ch[c].size(); ++i) ch[c][i] = y[2 * i + c];
    }
  }
  if (m.rightLateFrames > 0)
    ch[1].insert(ch[1].begin(), static_cast<std::size_t>(m.rightLateFrames), 0.0);
  ch[1].resize(ch[0].size());
  if (m.channelSwap) std::swap(ch[0], ch[1]);
  const std::size_t lead = static_cast<std::size_t>(m.leadSeconds * m.rate);
  const std::size_t n = ch[0].size();
  std::vector<double> y(2 * (lead + n), 0.0);
  std::mt19937 gen(m.seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  const double sigma = std::sqrt(0.5) * std::pow(10.0, m.noiseDbfs / 20.0);
  for (std::size_t i = 0; i < lead; ++i) {
    // Something else was playing: a tone and louder noise.
    const double other = 0.1 * std::sin(2 * kPi * 997.0 * i / m.rate);
    y[2 * i] = other + 1e-3 * normal(gen);
    y[2 * i + 1] = 0.5 * other + 1e-3 * normal(gen);
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 2; ++c) y[2 * (lead + i) + c] = ch[c][i] + sigma * normal(gen);
  }
  if (m.bits > 0) {
    const double top = std::ldexp(1.0, m.bits - 1) - 1;
    for (double& v : y) v = std::clamp(std::nearbyint(v * top), -top, top) / top;
  }
  return y;
}

std::complex<double> SkewResponse(const LoopModel& m, double freqHz) {
  constexpr int kHalf = kFirHalf;
  const std::vector<double> h = DelayFir(m.skewFrames, kHalf);
  const double w = 2 * kPi * std::fabs(freqHz) / m.rate;
  std::complex<double> sum = 0;
  // Phase is counted from the middle tap, which removes the common delay and leaves the skew
  // alone. Real taps make the response at a negative frequency the conjugate of that at the
  // positive one.
  for (std::size_t n = 0; n < h.size(); ++n)
    sum += h[n] * std::polar(1.0, -w * (static_cast<double>(n) - kHalf));
  return freqHz < 0 ? std::conj(sum) : sum;
}

std::complex<double> ChannelResponse(const LoopModel& m, int channel, double freqHz) {
  const cx z1 = std::polar(1.0, -2 * kPi * std::fabs(freqHz) / m.rate), z2 = z1 * z1;
  const auto at = [&](const Biquad& q) {
    return (q.b0 + q.b1 * z1 + q.b2 * z2) / (1.0 + q.a1 * z1 + q.a2 * z2);
  };
  LoopModel plain = m;
  plain.skewFrames = channel == 1 ? m.skewFrames : 0.0;
  cx h = SkewResponse(plain, std::fabs(freqHz));
  if (m.highPassHz[channel] > 0) h *= at(HighPass1(m.highPassHz[channel], m.rate));
  if (m.lowPassHz[channel] > 0) {
    h *= at(LowPass2(m.lowPassHz[channel], m.rate, 0.54119610));
    h *= at(LowPass2(m.lowPassHz[channel], m.rate, 1.30656296));
  }
  if (m.ellipticHz[channel] > 0)
    h *= EllipticResponse(m.ellipticHz[channel], m.ellipticRippleDb[channel], m.rate,
                          std::fabs(freqHz));
  // The whole frames come on at the recording's clock.
  if (channel == 1 && m.rightLateFrames != 0)
    h *= std::polar(1.0, -2 * kPi * std::fabs(freqHz) * m.rightLateFrames /
                             (m.rate * (1.0 + m.clockPpm * 1e-6)));
  return freqHz < 0 ? std::conj(h) : h;
}

std::complex<double> TrueCorrection(const LoopModel& m, double freqHz) {
  const double g = std::pow(10.0, m.gainDb / 20.0), phi = m.quadratureDeg * kPi / 180.0;
  const cx r = g * ChannelResponse(m, 1, freqHz) / ChannelResponse(m, 0, freqHz);
  return (1.0 / r - cx(0, std::sin(phi))) / std::cos(phi);
}

LoopModel CheapCard(double rate) {
  LoopModel m;
  m.rate = rate;
  m.gainDb = 2.5;
  m.quadratureDeg = 3.0;
  m.skewFrames = 0.3;
  m.rightLateFrames = 2;
  m.highPassHz[0] = 3.0;
  m.highPassHz[1] = 30.0;
  m.ellipticHz[0] = 0.450 * rate;
  m.ellipticHz[1] = 0.455 * rate;
  m.ellipticRippleDb[0] = 0.1;
  m.ellipticRippleDb[1] = 0.25;
  m.noiseDbfs = -100.0;
  m.bits = 16;
  m.clockPpm = 200.0;
  m.leadSeconds = 0.8;
  return m;
}

LoopModel CardLike(double rate) {
  LoopModel m;
  m.rate = rate;
  m.gainDb = 0.7;
  m.quadratureDeg = 2.0;
  m.skewFrames = 0.5;
  m.highPassHz[0] = 5.0;
  m.highPassHz[1] = 9.0;
  // These corners follow the rate, at 22080 and 22560 Hz for 48000, while the high-pass corners
  // stay fixed in Hz. Unequal corners make the imbalance vary with frequency.
  m.lowPassHz[0] = 0.46 * rate;
  m.lowPassHz[1] = 0.47 * rate;
  m.noiseDbfs = -130.0;
  m.leadSeconds = 1.3;
  return m;
}

}  // namespace looptest
