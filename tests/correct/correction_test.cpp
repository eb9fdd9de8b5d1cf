// The correction filter for signals that are not tones, on loops built in the tests from filter
// formulas (tests/measure/loop_model.h): each loop is calibrated as iqtone-calibrate does it, the
// filter designed from the profile, and a signal that fills one side of 0 Hz is sent through
// corrector and loop (transmit) or loop and corrector (receive). What leaks into the empty side
// is read band by band against what stands at the mirror frequency.
//
// The signals repeat with the period of the transform that reads them (they are made in the
// frequency domain), and the period read is one the loop and the filter have settled into: every
// bin of it is exact, with no window to spread a strong bin over a weak one.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "loop_model.h"
#include "measure/correctiondesign.h"
#include "measure/loopprofile.h"
#include "measure/loopresponse.h"
#include "measure/loopstimulus.h"
#include "measure/widelylinear.h"

namespace {

using iqtone::measure::CalibrationProfile;
using iqtone::measure::CorrectionDirection;
using iqtone::measure::CorrectionFilter;
using iqtone::measure::DesignCorrection;
using iqtone::measure::WidelyLinearFilter;
using looptest::LoopModel;
using cd = std::complex<double>;
constexpr double kPi = std::numbers::pi;

// A plain DFT of n points through FFTW (sign -1 forward, +1 inverse, unnormalised).
std::vector<cd> Dft(const std::vector<cd>& x, int sign) {
  std::vector<cd> out(x.size());
  std::vector<cd> in = x;
  fftw_plan plan =
      fftw_plan_dft_1d(static_cast<int>(x.size()), reinterpret_cast<fftw_complex*>(in.data()),
                       reinterpret_cast<fftw_complex*>(out.data()), sign, FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  return out;
}

double BinHz(std::size_t m, std::size_t n, double rate) {
  return (m < n / 2 ? static_cast<double>(m) : static_cast<double>(m) - n) * rate / n;
}

// One period (n frames) of a complex signal from its spectrum: bins within lo..hi Hz on the
// given side (sign), with the magnitudes given by shape(f) and random phases; rms 0.1 (-20 dB
// against a full-scale tone).
std::vector<cd> PeriodFrom(std::size_t n, double rate, double lo, double hi, double sign,
                           double (*shape)(double), std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> phase(0, 2 * kPi);
  std::vector<cd> spectrum(n);
  for (std::size_t m = 0; m < n; ++m) {
    const double f = sign * BinHz(m, n, rate);
    if (f >= lo && f <= hi) spectrum[m] = std::polar(shape(f), phase(gen));
  }
  std::vector<cd> z = Dft(spectrum, +1);
  double power = 0;
  for (const cd& v : z) power += std::norm(v);
  const double scale = 0.1 / std::sqrt(power / n);
  for (cd& v : z) v *= scale;
  return z;
}

double Flat(double) { return 1.0; }

// Speech as an SSB transmitter sends it: voiced harmonics of a 140 Hz voice under three formants
// (700, 1200, 2500 Hz), falling 12 dB per octave above the first, in 300..2700 Hz.
double Speech(double f) {
  const double harmonic = std::fmod(f, 140.0);
  const double voiced = std::exp(-0.5 * std::pow(std::min(harmonic, 140.0 - harmonic) / 12.0, 2));
  auto formant = [f](double centre, double width) {
    return 1.0 / (1.0 + std::pow((f - centre) / width, 2));
  };
  const double envelope = formant(700, 150) + 0.5 * formant(1200, 200) + 0.2 * formant(2500, 300);
  return (0.03 + voiced) * envelope;
}

// Interleaved left/right from complex samples (right + i left), periods times over.
std::vector<double> Stereo(const std::vector<cd>& z, int periods) {
  std::vector<double> x;
  x.reserve(2 * z.size() * periods);
  for (int p = 0; p < periods; ++p) {
    for (const cd& v : z) {
      x.push_back(v.imag());
      x.push_back(v.real());
    }
  }
  return x;
}

// The complex samples of the last n frames.
std::vector<cd> LastPeriod(const std::vector<double>& x, std::size_t n) {
  const std::size_t frames = x.size() / 2;
  std::vector<cd> z(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = frames - n + i;
    z[i] = {x[2 * j + 1], x[2 * j]};
  }
  return z;
}

// The loop a card makes, and with leftFromRightDeg its left channel takes some of the right as
// well (a quadrature error split between the channels), which the transmit and the receive
// corrections must undo differently.
struct Loop {
  LoopModel model;
  double leftFromRightDeg = 0;
  std::size_t rightLateFrames = 0;  // whole frames of skew after the model's
  std::vector<double> Run(std::vector<double> x) const {
    const double t = leftFromRightDeg * kPi / 180.0;
    if (t != 0) {
      for (std::size_t i = 0; i < x.size(); i += 2)
        x[i] = std::cos(t) * x[i] + std::sin(t) * x[i + 1];
    }
    std::vector<double> y = looptest::RunLoop(model, x);
    const std::size_t late = 2 * rightLateFrames;
    for (std::size_t i = y.size(); i > late; i -= 2) y[i - 1] = y[i - 1 - late];
    for (std::size_t i = 1; i < late && i < y.size(); i += 2) y[i] = 0;
    return y;
  }
};

CalibrationProfile Calibrate(const Loop& loop) {
  const auto rate = static_cast<std::int32_t>(loop.model.rate);
  const iqtone::measure::LoopStimulus s = iqtone::measure::PlanLoopStimulus(rate);
  const std::vector<double> rec = loop.Run(iqtone::measure::RenderLoopStimulus(s));
  const iqtone::measure::LoopMeasurement m =
      iqtone::measure::MeasureLoop(s, rec.data(), rec.size() / 2);
  EXPECT_TRUE(m.ok) << m.error;
  return iqtone::measure::ProfileFrom(m, rate, "out", "in", "now");
}

// The stream through the filter as iqtone-correct runs it, in single precision, the filter's
// delay and its blocks' taken out by reading that much further (the signal repeats).
std::vector<double> Correct(const CorrectionFilter& f, const std::vector<double>& x) {
  WidelyLinearFilter run(f.h1, f.h2);
  const std::size_t lag = f.delayFrames + run.BlockLatency();
  std::vector<float> in(x.begin(), x.end()), out(in.size());
  // Uneven blocks, as a live caller hands them over.
  std::size_t at = 0;
  for (std::size_t step = 1; at < in.size() / 2; step = step * 7 % 5003 + 1) {
    const std::size_t m = std::min(step, in.size() / 2 - at);
    run.Process(in.data() + 2 * at, out.data() + 2 * at, m);
    at += m;
  }
  std::vector<double> y(out.begin() + 2 * static_cast<long>(lag), out.end());
  return y;
}

struct Leak {
  double worstDbc = -1e9;
  double worstHz = 0;
  double bestDbc = 1e9;
};

// Power at -f against power at +f (sign: the side that is filled), in bands of about bandHz
// across lo..hi.
Leak LeakOf(const std::vector<cd>& period, double rate, double lo, double hi, double sign,
            double bandHz) {
  const std::size_t n = period.size();
  const std::vector<cd> spectrum = Dft(period, -1);
  Leak leak;
  const double bin = rate / n;
  const auto kBand = static_cast<std::size_t>(std::ceil(bandHz / bin));
  for (auto m0 = static_cast<std::size_t>(std::ceil(lo / bin)); (m0 + kBand) * bin <= hi;
       m0 += kBand) {
    double wanted = 0, image = 0;
    for (std::size_t m = m0; m < m0 + kBand; ++m) {
      const std::size_t plus = sign > 0 ? m : n - m, minus = sign > 0 ? n - m : m;
      wanted += std::norm(spectrum[plus]);
      image += std::norm(spectrum[minus]);
    }
    const double dbc = 10 * std::log10(image / wanted);
    if (dbc > leak.worstDbc) {
      leak.worstDbc = dbc;
      leak.worstHz = sign * (m0 + kBand / 2) * bin;
    }
    leak.bestDbc = std::min(leak.bestDbc, dbc);
  }
  return leak;
}

struct Signal {
  const char* name;
  double lo, hi;  // Hz; hi < 1: a fraction of the rate
  double (*shape)(double);
  // The bands the leak is read in: for speech one voice harmonic wide, since between the
  // harmonics the loop's own noise (-130 dBFS) stands 20 dB closer to the signal than it does
  // for noise, and is no leak.
  double bandHz;
};

constexpr Signal kNoise{"noise", 200.0, 0.45, Flat, 47.0};
constexpr Signal kSpeech{"speech", 300.0, 2700.0, Speech, 140.0};

struct Figures {
  Leak before, after;
};

Figures Through(const Loop& loop, const CorrectionFilter& f, const Signal& sig, double sign,
                std::size_t n) {
  const double rate = loop.model.rate;
  const double hi = sig.hi < 1 ? sig.hi * rate : sig.hi;
  const std::vector<cd> period = PeriodFrom(n, rate, sig.lo, hi, sign, sig.shape, 7);
  // Three periods: the loop's and the filter's settling, then the one read (with the filter's
  // lag, which Correct drops, inside the third).
  const std::vector<double> x = Stereo(period, 3);
  Figures fig;
  fig.before = LeakOf(LastPeriod(loop.Run(x), n), rate, sig.lo, hi, sign, sig.bandHz);
  const std::vector<double> y = f.direction == CorrectionDirection::kTransmit
                                    ? loop.Run(Correct(f, x))
                                    : Correct(f, loop.Run(x));
  fig.after = LeakOf(LastPeriod(y, n), rate, sig.lo, hi, sign, sig.bandHz);
  return fig;
}

struct Case {
  const char* loop;
  Loop model;
  bool fromFormula = false;
  bool directionsDiffer = false;  // the left channel takes some of the right
};

// The largest difference between the two directions' factors across the band.
double DirectionsApart(const CorrectionFilter& tx, const CorrectionFilter& rx) {
  double worst = 0;
  for (double f = tx.bandLowHz; f <= tx.bandHighHz; f *= 1.1) {
    for (double sign : {1.0, -1.0}) {
      worst = std::max(worst, std::abs(iqtone::measure::RightFactorOf(tx, sign * f) -
                                       iqtone::measure::RightFactorOf(rx, sign * f)));
    }
  }
  return worst;
}

// The card of the calibration's figures, its stream starting at once (what comes before it is
// the calibration's business, not the corrector's).
Loop CardLike(double rate) {
  Loop l{looptest::CardLike(rate), 0.0};
  l.model.leadSeconds = 0;
  return l;
}

Loop SplitQuadrature(double rate) {
  Loop l = CardLike(rate);
  l.model.quadratureDeg = 1.5;
  l.leftFromRightDeg = 1.5;
  return l;
}

// A skew of many frames (as a radio's two paths of different lengths give it) beside gain and
// quadrature errors: 23 whole frames after the model's 0.37. The calibration refuses a skew that
// turns most of its tones by more than a quarter period (it takes them for swapped channels), so
// this profile is worked out from the loop's formula on the stimulus's grid instead:
// right' = g D (cos(phi) right - sin(phi) left), D the skew, answers a clean tone at f with
// g D(f) e^(i phi) and is corrected by k(f) = (1 / (g D(f)) - i sin(phi)) / cos(phi), on either
// side.
Loop LongSkew(double rate) {
  Loop l;
  l.model.rate = rate;
  l.model.gainDb = 0.5;
  l.model.quadratureDeg = 3.0;
  l.model.skewFrames = 0.37;
  l.model.noiseDbfs = -130;
  l.rightLateFrames = 23;
  return l;
}

CalibrationProfile FormulaProfile(const Loop& l) {
  const LoopModel& m = l.model;
  CalibrationProfile p;
  p.rate = static_cast<std::int32_t>(m.rate);
  p.gainDb = m.gainDb;
  p.phaseDeg = m.quadratureDeg;
  const double skew = m.skewFrames + static_cast<double>(l.rightLateFrames);
  p.skewUs = -skew / m.rate * 1e6;
  const double g = std::pow(10.0, m.gainDb / 20.0), phi = m.quadratureDeg * kPi / 180.0;
  const std::vector<double> grid = iqtone::measure::PlanLoopStimulus(p.rate).toneHz;
  for (double sign : {-1.0, 1.0}) {
    for (std::size_t i = 0; i < grid.size(); ++i) {
      const double f = sign * grid[sign > 0 ? i : grid.size() - 1 - i];
      const cd d = looptest::SkewResponse(m, f) *
                   std::polar(1.0, -2 * kPi * f * static_cast<double>(l.rightLateFrames) / m.rate);
      const cd response = g * d * std::polar(1.0, phi);
      iqtone::measure::LoopPoint q;
      q.freqHz = f;
      q.gainDb = 20 * std::log10(std::abs(response));
      q.phaseDeg = std::arg(response) * 180.0 / kPi;
      q.correction = (1.0 / (g * d) - cd(0, std::sin(phi))) / std::cos(phi);
      p.points.push_back(q);
    }
  }
  return p;
}

// The figure: at or below -90 dBc leaking into the empty side at every frequency from
// 200 Hz to 0.45 of the rate (before: -5 to -35 dBc), both directions, both sides, noise and
// speech.
TEST(CorrectionFilter, EmptiesTheOtherSideForAnySignal) {
  const std::vector<Case> cases = {{"card-like 48000", CardLike(48000)},
                                   {"split quadrature 48000", SplitQuadrature(48000), false, true},
                                   {"long skew 48000", LongSkew(48000), true},
                                   {"card-like 192000", CardLike(192000)}};
  for (const Case& c : cases) {
    const CalibrationProfile profile = c.fromFormula ? FormulaProfile(c.model) : Calibrate(c.model);
    const std::size_t n = c.model.model.rate > 100000 ? 1 << 17 : 1 << 15;
    const CorrectionFilter filters[2] = {DesignCorrection(profile, CorrectionDirection::kTransmit),
                                         DesignCorrection(profile, CorrectionDirection::kReceive)};
    // Corrected alike, or not, as the structure of the loop says (a factor off by 1e-3 leaves
    // an image near -66 dBc).
    if (c.directionsDiffer) {
      EXPECT_GT(DirectionsApart(filters[0], filters[1]), 0.01) << c.loop;
    } else {
      EXPECT_LT(DirectionsApart(filters[0], filters[1]), 1e-4) << c.loop;
    }
    for (const CorrectionFilter& f : filters) {
      const CorrectionDirection d = f.direction;
      for (const Signal& sig : {kNoise, kSpeech}) {
        for (double sign : {1.0, -1.0}) {
          SCOPED_TRACE(std::string(c.loop) + " " + iqtone::measure::CorrectionDirectionName(d) +
                       " " + sig.name + (sign > 0 ? " +f" : " -f"));
          const Figures fig = Through(c.model, f, sig, sign, n);
          std::printf(
              "%-23s %s %-6s %s: leak before %6.1f..%6.1f dBc, after <= %6.1f dBc (at %7.0f Hz); "
              "%zu taps, delay %zu frames, fit %.1f dBc\n",
              c.loop, iqtone::measure::CorrectionDirectionName(d), sig.name, sign > 0 ? "+f" : "-f",
              fig.before.bestDbc, fig.before.worstDbc, fig.after.worstDbc, fig.after.worstHz,
              f.h1.size(), f.delayFrames, f.fitImageDbc);
          EXPECT_GE(fig.before.worstDbc, -35.0);
          EXPECT_LE(fig.after.worstDbc, -90.0);
        }
      }
    }
  }
}

// Taps for a live corrector or another program sit as early as the target allows: less delay
// than centred at the same length, the same figure.
TEST(CorrectionFilter, ShortestDelayKeepsTheFigure) {
  const Loop loop = CardLike(48000);
  const CalibrationProfile profile = Calibrate(loop);
  iqtone::measure::CorrectionDesignLimits early;
  early.shortestDelay = true;
  for (const CorrectionDirection d :
       {CorrectionDirection::kTransmit, CorrectionDirection::kReceive}) {
    const CorrectionFilter centred = DesignCorrection(profile, d);
    const CorrectionFilter f = DesignCorrection(profile, d, early);
    const Figures fig = Through(loop, f, kNoise, 1.0, 1 << 15);
    std::printf(
        "card-like 48000 %s, least delay: %zu taps, delay %zu frames (centred %zu), leak "
        "after <= %.1f dBc\n",
        iqtone::measure::CorrectionDirectionName(d), f.h1.size(), f.delayFrames,
        centred.delayFrames, fig.after.worstDbc);
    EXPECT_EQ(f.h1.size(), centred.h1.size());
    EXPECT_LT(f.delayFrames, centred.delayFrames);
    EXPECT_LE(f.fitImageDbc, -100.0);
    EXPECT_LE(fig.after.worstDbc, -90.0);
  }
}

}  // namespace
