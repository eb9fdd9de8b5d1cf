// THD, THD+N, SINAD and SNR of a tone with harmonics and noise added from their formulas, and the
// multitone power ratio of a multitone through a soft limiter, against what the test computes
// itself.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "measure/analyzer.h"
#include "rapp_model.h"

namespace {

using iqtone::measure::Analyzer;
using iqtone::measure::IqBlock;
using Complex = std::complex<double>;

double Db(double power) { return 10.0 * std::log10(power); }

IqBlock BlockOf(const std::vector<Complex>& z) {
  IqBlock b;
  for (const Complex& s : z) {
    b.iq.emplace_back(static_cast<float>(s.real()), static_cast<float>(s.imag()));
    b.peak = std::max({b.peak, std::fabs(s.real()), std::fabs(s.imag())});
  }
  return b;
}

struct Harmonic {
  int order;  // negative: at -k f
  double dbc;
};

// A tone with harmonics and white noise: the figures from the parts' own powers.
TEST(Distortion, ThdNoiseAndSinadOfOneTone) {
  struct Case {
    const char* name;
    int rate;
    double freqHz;
    double levelDbfs;
    std::vector<Harmonic> harmonics;
    double noiseDbc;  // of the whole band
  };
  const std::vector<Case> cases = {
      {"harmonics and noise", 48000, 1000, -6, {{2, -60}, {-3, -50}}, -62},
      {"noise only", 48000, 997.3, -1, {}, -75},
      {"harmonics only, aliased", 96000, 11000, -10, {{5, -70}, {-5, -66}, {3, -72}}, -130},
      {"192 kHz", 192000, 20000, -3, {{-2, -55}}, -58},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = static_cast<std::size_t>(c.rate) / 2;
    const double a = std::pow(10.0, c.levelDbfs / 20.0);
    const double sigma = a * std::pow(10.0, c.noiseDbc / 20.0);
    std::normal_distribution<double> gauss(0.0, sigma / std::sqrt(2.0));
    std::vector<Complex> z(n);
    double noise = 0;
    double harmonics = 0;
    for (const Harmonic& h : c.harmonics) harmonics += std::pow(10.0, h.dbc / 10.0) * a * a;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / c.rate;
      Complex s = std::polar(a, 2 * M_PI * c.freqHz * t + 0.3);
      for (const Harmonic& h : c.harmonics) {
        s += std::polar(a * std::pow(10.0, h.dbc / 20.0),
                        2 * M_PI * h.order * c.freqHz * t + h.order);
      }
      const Complex w(gauss(rng), gauss(rng));
      noise += std::norm(w);
      z[i] = s + w;
    }
    noise /= static_cast<double>(n);
    Analyzer analyzer({.rate = c.rate});
    const auto r = analyzer.Analyze(BlockOf(z));
    ASSERT_EQ(r.tones.size(), 1u) << "a harmonic taken for a tone";
    const double tone = a * a;
    ASSERT_TRUE(r.distortion.thdnDb && r.sinadDb && r.snrDb);
    EXPECT_NEAR(*r.distortion.thdnDb, Db((harmonics + noise) / tone), 0.2);
    EXPECT_NEAR(*r.sinadDb, Db((tone + harmonics + noise) / (harmonics + noise)), 0.2);
    EXPECT_NEAR(*r.snrDb, Db(tone / noise), 0.2);
    EXPECT_NEAR(*r.distortion.thdPercent, 100 * std::sqrt(std::max(harmonics, 0.0) / tone),
                c.harmonics.empty() ? 0.01 : 0.02 * 100 * std::sqrt(harmonics / tone));
    if (!c.harmonics.empty()) {
      EXPECT_NEAR(*r.distortion.thdDb, Db(harmonics / tone), 0.2);
    }
    EXPECT_TRUE(r.imd.empty());
  }
}

// Tones of one level at 1000 + 500 k Hz, phases after Newman for a low crest factor, some slots
// left empty.
std::vector<Complex> Multitone(std::size_t n, int rate, const std::vector<double>& freqs,
                               double peak) {
  std::vector<Complex> z(n);
  const double count = static_cast<double>(freqs.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < freqs.size(); ++k) {
      const double phase = M_PI * static_cast<double>(k * k) / count;
      z[i] += std::polar(1.0, 2 * M_PI * freqs[k] * static_cast<double>(i) / rate + phase);
    }
  }
  double top = 0;
  for (const Complex& s : z) top = std::max(top, std::abs(s));
  for (Complex& s : z) s *= peak / top;
  return z;
}

// Through a soft limiter the multitone's products fill its empty slots; the test reads tones and
// slots with its own transform over whole cycles.
TEST(Distortion, MultitonePowerRatioThroughASoftLimiter) {
  const int rate = 48000;
  const std::size_t n = 48000;  // one second: every tone and slot on a bin of 1 Hz
  std::vector<double> freqs;
  std::vector<double> holes;
  for (int k = 0; k < 24; ++k) {
    const double f = 1000.0 + 500.0 * k;
    (k == 4 || k == 9 || k == 15 || k == 20 ? holes : freqs).push_back(f);
  }
  struct Case {
    const char* name;
    rapptest::RappModel model;
    double peak;
  };
  const std::vector<Case> cases = {
      {"mild", {1.0, 0.9, 1.0, 0.05, 1.0}, 0.4},
      {"hard", {1.0, 0.5, 2.0, 0.3, 0.6}, 0.7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Complex> z = Multitone(n, rate, freqs, c.peak);
    for (Complex& s : z) s = c.model(s);
    double tones = 0;
    for (double f : freqs) tones += std::norm(rapptest::Bin(z.data(), n, f, rate));
    tones /= static_cast<double>(freqs.size());
    double slots = 0;
    for (double f : holes) slots += std::norm(rapptest::Bin(z.data(), n, f, rate));
    slots /= static_cast<double>(holes.size());
    Analyzer analyzer({.rate = rate});
    const auto r = analyzer.Analyze(BlockOf(z));
    ASSERT_EQ(r.tones.size(), freqs.size());
    EXPECT_TRUE(r.imd.empty()) << "a multitone's tones read as a two-tone's products";
    EXPECT_FALSE(r.pepDbfs);
    ASSERT_TRUE(r.multitone);
    EXPECT_TRUE(r.multitone->inBand);
    EXPECT_EQ(r.multitone->slotCount, static_cast<int>(holes.size()));
    EXPECT_NEAR(r.multitone->gridHz, 500.0, 0.01);
    EXPECT_NEAR(r.multitone->mtprDb, Db(tones / slots), 1.0);
    EXPECT_FALSE(r.distortion.thdDb);
  }
}

// The bench's multitone has no holes: its products beyond its edges are read, and none of its
// tones is named a product.
TEST(Distortion, MultitoneWithoutHolesIsReadAtItsEdges) {
  const int rate = 48000;
  const std::size_t n = 16384;
  std::vector<double> freqs;
  for (int k = 0; k < 31; ++k) freqs.push_back(300.0 + 700.0 * k);
  std::vector<Complex> z = Multitone(n, rate, freqs, std::pow(10.0, -3.0 / 20.0));
  const double crest = [&] {
    double peak = 0, sum = 0;
    for (const Complex& s : z) {
      peak = std::max(peak, std::norm(s));
      sum += std::norm(s);
    }
    return Db(peak / (sum / static_cast<double>(n)));
  }();
  const rapptest::RappModel model{1.0, 0.8, 1.0, 0.0, 1.0};
  for (Complex& s : z) s = model(s);
  Analyzer analyzer({.rate = rate});
  const auto r = analyzer.Analyze(BlockOf(z));
  EXPECT_EQ(r.tones.size(), freqs.size());
  EXPECT_TRUE(r.imd.empty());
  ASSERT_TRUE(r.multitone);
  EXPECT_FALSE(r.multitone->inBand);
  EXPECT_GT(r.multitone->slotCount, 0);
  EXPECT_GT(r.multitone->mtprDb, 10.0);
  // The limiter lowers the crest factor a little; the reading is the stream's.
  EXPECT_LT(r.crestFactorDb, crest);
  EXPECT_GT(r.crestFactorDb, crest - 2.0);
}

}  // namespace
