// The bench's spectrum against the stream it is drawn from: the frames the scripted card took
// are transformed here on their own (long double, a plain radix-2 FFT, the window summed
// from its terms) and averaged as the display says it averages, and the values the view paints
// must agree within 1 dB wherever either is above -180 dBFS; right after the bench takes the
// generator, with the GUI thread late (many buffers between two updates), and after a change of
// rate and format.
#include <gtest/gtest.h>

#include <QComboBox>
#include <cmath>
#include <complex>
#include <numbers>
#include <ostream>
#include <vector>

#include "bench_fixture.h"
#include "continuity.h"
#include "dsp/precise.h"
#include "measure/window.h"
#include "panel/benchmonitor.h"
#include "panel/benchwindow.h"
#include "panel/spectrumview.h"

namespace {

using iqtone::dsp::PreciseSettings;
using iqtone::dsp::SampleFormat;
using Complex = std::complex<long double>;

constexpr std::size_t kPoints = TBenchMonitor::kSpectrumPoints;

void Fft(std::vector<Complex>& x) {
  const std::size_t n = x.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const long double turn = -2 * std::numbers::pi_v<long double> / static_cast<long double>(len);
    for (std::size_t k = 0; k < len / 2; ++k) {
      const Complex w = std::polar(1.0L, turn * static_cast<long double>(k));
      for (std::size_t i = k; i < n; i += len) {
        const Complex t = w * x[i + len / 2];
        x[i + len / 2] = x[i] - t;
        x[i] += t;
      }
    }
  }
}

// The complex samples (right + j left, full scale 1) of interleaved frames of a format.
std::vector<Complex> Samples(const QByteArray& bytes, SampleFormat format) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.constData());
  std::vector<Complex> z;
  if (format == SampleFormat::kS16) {
    const continuity::Stereo16 s = continuity::Decode(bytes);
    for (std::size_t i = 0; i < s.size(); ++i) z.emplace_back(s.right[i], s.left[i]);
    for (Complex& c : z) c /= 32768.0L;
    return z;
  }
  auto s24 = [](const std::uint8_t* b) {
    std::int32_t v = b[0] | (b[1] << 8) | (b[2] << 16);
    return static_cast<long double>(v >= 0x800000 ? v - 0x1000000 : v) / 8388608.0L;
  };
  for (std::size_t i = 0; 6 * i + 5 < static_cast<std::size_t>(bytes.size()); ++i) {
    z.emplace_back(s24(p + 6 * i + 3), s24(p + 6 * i));
  }
  return z;
}

// Power per bin, FFT order, of the kPoints samples ending at end; a tone of amplitude 1 on a bin
// reads 1.
std::vector<long double> PowerEndingAt(const std::vector<Complex>& z, std::size_t end) {
  std::vector<Complex> x(z.begin() + static_cast<std::ptrdiff_t>(end - kPoints),
                         z.begin() + static_cast<std::ptrdiff_t>(end));
  long double sum = 0;
  for (std::size_t i = 0; i < kPoints; ++i) {
    const long double u = static_cast<long double>(i) - (kPoints - 1) / 2.0L;
    long double w = 0;
    for (std::size_t k = 0; k < iqtone::measure::kWindowTerms.size(); ++k) {
      w += iqtone::measure::kWindowTerms[k] *
           std::cos(2 * std::numbers::pi_v<long double> * static_cast<long double>(k) * u /
                    static_cast<long double>(kPoints));
    }
    x[i] *= w;
    sum += w;
  }
  Fft(x);
  std::vector<long double> power(kPoints);
  for (std::size_t k = 0; k < kPoints; ++k) power[k] = std::norm(x[k]) / (sum * sum);
  return power;
}

struct Case {
  const char* name;
  int averaging;
  // The rate and format played, and tone 2 (tone 1 stays the start-up 1 kHz at -6 dBFS).
  std::int32_t rate;
  SampleFormat format;
  iqtone::dsp::PreciseTone tone2;
  // Buffers played before each update of the display (the first spectrum is drawn once a whole
  // transform of the bench's stream has played).
  std::vector<int> buffers;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BenchSpectrumTest : public BenchWithWindowTest, public testing::WithParamInterface<Case> {};

// Plays the case, updating the display after each group of buffers, and compares every drawn
// spectrum with the mean of the last ones transformed here.
TEST_P(BenchSpectrumTest, DrawnSpectrumIsTheStreamsOwn) {
  const Case& c = GetParam();
  TForm1& f = *form_;
  Play(4);  // the classic tone plays: the bench takes over from it with a crossfade
  OpenBench();
  f.Bench->averaging->setCurrentIndex(f.Bench->averaging->findData(c.averaging));
  ASSERT_EQ(f.Bench->Averaging(), c.averaging);
  PreciseSettings s = f.Bench->Settings();
  // The first buffer of the layout playing: a new one opens the device anew.
  const std::size_t from = s.rate == c.rate && s.format == c.format ? 0 : Played();
  s.rate = c.rate;
  s.format = c.format;
  s.tone2 = c.tone2;
  f.Bench->SetSettings(s);
  // Where the card began to take the bench's own stream (an open at a new layout plays nothing
  // until the first pull).
  const std::size_t benchFrom = Played();
  const std::size_t bpf = static_cast<std::size_t>(f.AudioOut1->Format().nBlockAlign);
  std::vector<std::vector<long double>> spectra;
  for (std::size_t u = 0; u < c.buffers.size(); ++u) {
    SCOPED_TRACE(::testing::Message() << "update " << u);
    Play(c.buffers[u]);
    // The bench's frames as the card takes them: a transform waits for a whole one of them.
    if ((Played() - benchFrom) / bpf < kPoints) {
      EXPECT_FALSE(f.BenchMonitor->UpdateSpectrum()) << "a spectrum of too few frames";
      continue;
    }
    ASSERT_TRUE(f.BenchMonitor->UpdateSpectrum());
    QCoreApplication::sendPostedEvents();
    const std::vector<Complex> z = Samples(PlayedFrom(from), c.format);
    spectra.push_back(PowerEndingAt(z, z.size()));
    const std::size_t held = std::min<std::size_t>(spectra.size(), c.averaging);
    const std::vector<float>& drawn = f.Bench->Spectrum()->Bins();
    ASSERT_EQ(drawn.size(), kPoints);
    int compared = 0;
    int wrong = 0;
    for (std::size_t i = 0; i < kPoints; ++i) {
      const std::size_t k = (i + kPoints / 2) % kPoints;
      long double mean = 0;
      for (std::size_t j = spectra.size() - held; j < spectra.size(); ++j) mean += spectra[j][k];
      const double want = static_cast<double>(10 * std::log10(std::max(mean / held, 1e-40L)));
      if (drawn[i] <= -180 && want <= -180) continue;
      ++compared;
      if (std::fabs(drawn[i] - want) > 1.0 && wrong++ < 5) {
        ADD_FAILURE() << "at " << (static_cast<double>(i) / kPoints - 0.5) * c.rate << " Hz: drawn "
                      << drawn[i] << " dBFS, in the stream " << want << " dBFS";
      }
    }
    EXPECT_EQ(wrong, 0) << "bins off by more than 1 dB, of " << compared;
    EXPECT_GE(compared, 15);  // the tone's main lobe at least
  }
}

constexpr iqtone::dsp::PreciseTone kOff{false, 0, -150};

INSTANTIATE_TEST_SUITE_P(
    Updates, BenchSpectrumTest,
    testing::Values(Case{"StartUpToneAnUpdatePerBuffer",
                         4,
                         48000,
                         SampleFormat::kS16,
                         kOff,
                         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
                    Case{"GuiThreadLateManyBuffersBetweenUpdates",
                         8,
                         48000,
                         SampleFormat::kS16,
                         kOff,
                         {6, 9, 3, 12, 5, 7, 10, 4, 8, 11}},
                    Case{"NoAveraging", 1, 48000, SampleFormat::kS16, kOff, {1, 2, 1, 1}},
                    Case{"TwoToneAt192000S24",
                         2,
                         192000,
                         SampleFormat::kS24,
                         {true, -45000.5, -20},
                         {1, 3, 1, 2}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
