// The bench zoomed in on two tones 1 Hz apart, against the frames the scripted card took,
// transformed here on their own (a plain DFT in long double over the stretch the zoom covers,
// the window summed from its terms): the drawn bins agree within 0.05 dB, each tone's peak lies
// within 0.01 Hz of where it was set, a dip parts the two, and the axis is labelled within the
// span. Back at the whole band the bench draws its 8192-point spectrum again.
#include <gtest/gtest.h>

#include <QComboBox>
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "bench_fixture.h"
#include "dsp/precise.h"
#include "measure/window.h"
#include "measure/zoomspectrum.h"
#include "panel/benchmonitor.h"
#include "panel/benchwindow.h"
#include "panel/spectrumview.h"
#include "panel/waterfallview.h"

namespace {

using iqtone::dsp::PreciseSettings;
using iqtone::dsp::SampleFormat;
using Complex = std::complex<long double>;

// Right + j left of packed s24 frames, full scale 1.
std::vector<Complex> S24Samples(const QByteArray& bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.constData());
  const auto s24 = [](const std::uint8_t* b) {
    const std::int32_t v = b[0] | (b[1] << 8) | (b[2] << 16);
    return static_cast<long double>(v >= 0x800000 ? v - 0x1000000 : v) / 8388608.0L;
  };
  std::vector<Complex> z;
  for (std::size_t i = 0; 6 * i + 5 < static_cast<std::size_t>(bytes.size()); ++i) {
    z.emplace_back(s24(p + 6 * i + 3), s24(p + 6 * i));
  }
  return z;
}

// The power at hz of the last w.size() samples of z through the window w; a tone of amplitude 1
// on hz reads 1.
double PlainDft(const std::vector<Complex>& z, const std::vector<long double>& w, double rate,
                double hz) {
  const std::size_t first = z.size() - w.size();
  const long double a = -2 * std::numbers::pi_v<long double> * hz / rate;
  const Complex step = std::polar(1.0L, a);
  Complex acc = 0, ph = 1;
  long double sum = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (i % 4096 == 0) ph = std::polar(1.0L, a * static_cast<long double>(first + i));
    acc += w[i] * z[first + i] * ph;
    sum += w[i];
    ph *= step;
  }
  return static_cast<double>(10 * std::log10(std::max(std::norm(acc) / (sum * sum), 1e-40L)));
}

std::vector<long double> Window(std::size_t n) {
  std::vector<long double> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    const long double u = static_cast<long double>(i) - (static_cast<long double>(n) - 1) / 2;
    for (std::size_t k = 0; k < iqtone::measure::kWindowTerms.size(); ++k) {
      w[i] += iqtone::measure::kWindowTerms[k] *
              std::cos(2 * std::numbers::pi_v<long double> * static_cast<long double>(k) * u /
                       static_cast<long double>(n));
    }
  }
  return w;
}

TEST_F(BenchWithWindowTest, ZoomedSpectrumSeparatesTonesOneHertzApartAsTheStreamHasThem) {
  constexpr std::int32_t kRate = 48000;
  constexpr double kF1 = 1000.0, kF2 = 1001.0;
  TForm1& f = *form_;
  Play(4);
  OpenBench();
  f.Bench->averaging->setCurrentIndex(f.Bench->averaging->findData(1));
  PreciseSettings s = f.Bench->Settings();
  s.rate = kRate;
  s.format = SampleFormat::kS24;
  s.tone1 = {true, kF1, -10};
  s.tone2 = {true, kF2, -16};
  f.Bench->SetSettings(s);
  TSpectrumView* view = f.Bench->Spectrum();
  Play(2);
  ASSERT_TRUE(f.BenchMonitor->UpdateSpectrum());
  QCoreApplication::sendPostedEvents();
  ASSERT_EQ(view->Bins().size(), TBenchMonitor::kSpectrumPoints);
  ASSERT_EQ(view->Rate(), kRate);

  view->SetSpan(1000, 200);
  ASSERT_TRUE(f.BenchMonitor->Zoomed());
  const iqtone::measure::ZoomDesign design = iqtone::measure::DesignZoom(kRate, 1000, 200);
  const std::size_t stretch = design.points * static_cast<std::size_t>(design.decimation);
  // The whole stretch after the change of settings, the filter's length and some more.
  const std::size_t from = Played();
  const std::size_t frames = stretch + design.taps.size() + kRate / 2;
  while (static_cast<std::size_t>(PlayedFrom(from).size()) / 6 < frames) {
    Play(7);
    ASSERT_TRUE(f.BenchMonitor->UpdateSpectrum());
  }
  QCoreApplication::sendPostedEvents();
  const std::vector<float>& drawn = view->Bins();
  ASSERT_GT(drawn.size(), 200 / view->BinHz());
  EXPECT_LE(view->FirstHz(), 900 + view->BinHz());
  EXPECT_GE(view->FirstHz() + (drawn.size() - 1) * view->BinHz(), 1100 - view->BinHz());
  ASSERT_LT(view->BinHz(), 0.2);

  const std::vector<Complex> z = S24Samples(PlayedFrom(from));
  const std::vector<long double> w = Window(stretch);
  const auto hzOf = [&](std::size_t i) { return view->FirstHz() + i * view->BinHz(); };
  const auto peakNear = [&](double hz) {
    auto k = static_cast<std::size_t>(std::lround((hz - view->FirstHz()) / view->BinHz()));
    while (drawn[k + 1] > drawn[k]) ++k;
    while (drawn[k - 1] > drawn[k]) --k;
    return k;
  };
  const std::size_t k1 = peakNear(kF1), k2 = peakNear(kF2);
  ASSERT_LT(k1, k2);
  for (const auto& [k, hz] : {std::pair{k1, kF1}, std::pair{k2, kF2}}) {
    SCOPED_TRACE(::testing::Message() << hz << " Hz");
    const double a = drawn[k - 1], b = drawn[k], c = drawn[k + 1];
    EXPECT_NEAR(hzOf(k) + 0.5 * (a - c) / (a - 2 * b + c) * view->BinHz(), hz, 0.01);
    EXPECT_NEAR(drawn[k], PlainDft(z, w, kRate, hzOf(k)), 0.05);
  }
  EXPECT_LT(*std::min_element(drawn.begin() + k1, drawn.begin() + k2), drawn[k2] - 20);
  // Across the span, bins spread over it, wherever either is above -150 dBFS.
  int compared = 0;
  for (std::size_t i = 1; i < drawn.size(); i += drawn.size() / 37) {
    const double want = PlainDft(z, w, kRate, hzOf(i));
    if (drawn[i] < -150 && want < -150) continue;
    ++compared;
    EXPECT_NEAR(drawn[i], want, 0.05) << "at " << hzOf(i) << " Hz";
  }
  for (std::size_t i = k1 - 4; i <= k2 + 4; ++i) {
    ++compared;
    EXPECT_NEAR(drawn[i], PlainDft(z, w, kRate, hzOf(i)), i == k1 || i == k2 ? 0.05 : 0.5)
        << "at " << hzOf(i) << " Hz";
  }
  EXPECT_GE(compared, 15);
  // A marker on each: the readouts' block cannot part them, the marker reads the zoom's peak.
  ASSERT_TRUE(f.BenchMonitor->UpdateReadouts());
  QCoreApplication::sendPostedEvents();
  for (const auto& [hz, dbfs] : {std::pair{kF1, -10.0}, std::pair{kF2, -16.0}}) {
    SCOPED_TRACE(::testing::Message() << "marker at " << hz << " Hz");
    ASSERT_TRUE(view->PlaceMarker(hz + 0.2));
    EXPECT_NEAR(view->Marker()->freqHz, hz, 0.01);
    EXPECT_NEAR(view->Marker()->levelDbfs, dbfs, 0.1);
  }
  // The axis within the span, labelled more than twice.
  const QStringList labels = view->FrequencyLabels();
  EXPECT_GE(labels.size(), 3);
  EXPECT_TRUE(labels.back().endsWith(QStringLiteral(" Hz"))) << labels.back().toStdString();
  // The waterfall follows: a row of the span.
  EXPECT_GT(f.Bench->Waterfall()->RowsHeld(), 0);

  view->FullSpan();
  EXPECT_FALSE(f.BenchMonitor->Zoomed());
  Play(1);
  ASSERT_TRUE(f.BenchMonitor->UpdateSpectrum());
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(view->Bins().size(), TBenchMonitor::kSpectrumPoints);
  EXPECT_EQ(view->FirstHz(), -kRate / 2.0);
}

}  // namespace
