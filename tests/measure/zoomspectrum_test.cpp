// The zoom on signals made here from the formulas, against a plain DFT computed here over the
// same stretch of stream with the window written out from its published terms: the lines of a
// span at their level and frequency, two lines 1 Hz apart resolved, nothing from beyond the span
// folded into it, and the whole band read as the full spectrum reads it.
#include "measure/zoomspectrum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "measure/livespectrum.h"
#include "measure/window.h"
#include "signal_generator.h"

namespace {

using iqtone::measure::DesignZoom;
using iqtone::measure::IqBlock;
using iqtone::measure::LiveSpectrum;
using iqtone::measure::SampleFormat;
using iqtone::measure::ZoomDesign;
using iqtone::measure::ZoomSpectrum;

IqBlock Stream(std::int32_t rate, std::int64_t frames, std::vector<measuretest::GenTone> tones) {
  measuretest::GenSignal s;
  s.rate = rate;
  s.format = SampleFormat::kF32;
  s.frames = frames;
  s.tones = std::move(tones);
  const std::vector<std::uint8_t> bytes = measuretest::Generate(s);
  IqBlock block;
  iqtone::measure::AppendFrames(bytes.data(), static_cast<std::size_t>(frames), s.format, false,
                                block);
  return block;
}

// The window over n samples, from its published terms.
std::vector<long double> Window(std::size_t n) {
  std::vector<long double> w(n);
  const long double centre = (static_cast<long double>(n) - 1) / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const long double u = static_cast<long double>(i) - centre;
    for (std::size_t k = 0; k < iqtone::measure::kWindowTerms.size(); ++k) {
      w[i] += iqtone::measure::kWindowTerms[k] *
              std::cos(2 * std::numbers::pi_v<long double> * k * u / static_cast<long double>(n));
    }
  }
  return w;
}

// The power at hz of w.size() samples from z through the window w, scaled so that a tone of
// amplitude c on hz reads |c|^2: a sum over every sample, in long double.
double PlainDft(const std::complex<float>* z, const std::vector<long double>& w, double rate,
                double hz) {
  std::complex<long double> acc = 0;
  long double sum = 0;
  const long double a = -2 * std::numbers::pi_v<long double> * hz / rate;
  const std::complex<long double> step(std::cos(a), std::sin(a));
  std::complex<long double> ph = 1;
  for (std::size_t i = 0; i < w.size(); ++i) {
    // Made afresh now and then: the recurrence alone drifts over millions of samples.
    if (i % 4096 == 0) ph = std::polar(1.0L, a * static_cast<long double>(i));
    acc += w[i] * std::complex<long double>(z[i].real(), z[i].imag()) * ph;
    sum += w[i];
    ph *= step;
  }
  return static_cast<double>(std::norm(acc) / (sum * sum));
}

double Db(double power) { return 10 * std::log10(std::max(power, 1e-300)); }

// The index of the bin nearest hz in a spectrum whose first bin is at firstHz.
std::size_t BinOf(double hz, double firstHz, double binHz) {
  return static_cast<std::size_t>(std::lround((hz - firstHz) / binHz));
}

// A peak's frequency from a parabola through it and its neighbours in dB.
double PeakHz(const std::vector<double>& p, std::size_t k, double firstHz, double binHz) {
  const double a = Db(p[k - 1]), b = Db(p[k]), c = Db(p[k + 1]);
  return firstHz + (static_cast<double>(k) + 0.5 * (a - c) / (a - 2 * b + c)) * binHz;
}

// The zoom of design fed the whole of block in pieces of odd sizes, as a display's ticks hand
// them over, and its newest spectrum.
void FeedAll(ZoomSpectrum& zoom, const IqBlock& block) {
  for (std::size_t at = 0; at < block.iq.size();) {
    const std::size_t n = std::min<std::size_t>(block.iq.size() - at, 4801 + at % 999);
    zoom.Feed(block.iq.data() + at, n);
    at += n;
  }
  ASSERT_TRUE(zoom.Update());
  ASSERT_EQ(zoom.Points(), zoom.Design().points);
  const ZoomDesign& d = zoom.Design();
  ASSERT_LE(zoom.FirstHz(), d.centreHz - d.spanHz / 2 + zoom.BinHz());
  ASSERT_GE(zoom.FirstHz() + (zoom.Power().size() - 1) * zoom.BinHz(),
            d.centreHz + d.spanHz / 2 - zoom.BinHz());
}

std::size_t StretchFrames(const ZoomDesign& d) {
  return d.points * static_cast<std::size_t>(d.decimation);
}

std::int64_t FramesFor(const ZoomDesign& d) {
  return static_cast<std::int64_t>(StretchFrames(d) + d.taps.size() + 8192);
}

// Away from the lines' main lobes nothing: what lies beyond the span left nothing in it.
void NothingBesideTheLines(const ZoomSpectrum& zoom, const std::vector<double>& lines,
                           double belowDbfs) {
  const std::vector<double>& p = zoom.Power();
  const double lobeHz = (iqtone::measure::kMainLobeBins + 1) * zoom.BinHz();
  double worst = -400;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double hz = zoom.FirstHz() + i * zoom.BinHz();
    bool nearLine = false;
    for (const double l : lines) nearLine = nearLine || std::fabs(hz - l) < lobeHz;
    if (!nearLine) worst = std::max(worst, Db(p[i]));
  }
  EXPECT_LT(worst, belowDbfs);
}

TEST(MeasureZoomSpectrum, LinesInTheSpanReadAsTheFullSpectrumAndAPlainDftReadThem) {
  for (const std::int32_t rate : {48000, 192000}) {
    SCOPED_TRACE(::testing::Message() << rate << " Hz");
    const double fullBin = rate / 8192.0;
    // Centre and lines on the full spectrum's bins, which are also the zoom's, and far enough
    // apart for the full spectrum's window to tell them apart.
    const double centre = 43 * fullBin;
    const ZoomDesign design = DesignZoom(rate, centre, 40 * fullBin);
    ASSERT_EQ(design.centreHz, centre);
    ASSERT_GT(design.decimation, 1);
    const std::vector<double> lines = {centre - 12 * fullBin, centre, centre + 15 * fullBin};
    const IqBlock block = Stream(rate, FramesFor(design),
                                 {{lines[0], -20, 0.1L},
                                  {lines[1], -70, 1.1L},
                                  {lines[2], -3, 2.0L},
                                  // Beyond the span: where the decimation folds onto the
                                  // centre, and far out.
                                  {centre + design.DecimatedRate(), -6, 0.7L},
                                  {-rate / 4.0, -6, 0.2L}});
    ZoomSpectrum zoom(design);
    FeedAll(zoom, block);
    const std::vector<double>& p = zoom.Power();
    LiveSpectrum full(8192);
    full.Add(block.iq.data() + block.iq.size() - 8192);
    // The stretch the zoom's newest transform covers, within the filter's delay: for steady
    // lines the level does not depend on where it starts.
    const std::size_t n = StretchFrames(design);
    const std::vector<long double> w = Window(n);
    const std::complex<float>* tail = block.iq.data() + block.iq.size() - n;
    for (const double hz : lines) {
      SCOPED_TRACE(::testing::Message() << hz << " Hz");
      const std::size_t k = BinOf(hz, zoom.FirstHz(), zoom.BinHz());
      const double fullDb =
          Db(full.Power()[static_cast<std::size_t>(std::lround(hz / fullBin) + 4096)]);
      EXPECT_NEAR(Db(p[k]), fullDb, 0.05);
      EXPECT_NEAR(Db(p[k]), Db(PlainDft(tail, w, rate, hz)), 0.05);
      EXPECT_NEAR(PeakHz(p, k, zoom.FirstHz(), zoom.BinHz()), hz, 0.01);
    }
    NothingBesideTheLines(zoom, lines, -6 - 130);
    EXPECT_LT(Db(PlainDft(tail, w, rate, centre + 5 * fullBin)), -6 - 130);
  }
}

TEST(MeasureZoomSpectrum, TwoLinesOneHertzApartAreResolvedAtTheHighestRate) {
  constexpr std::int32_t kRate = 192000;
  const double centre = 7000;
  const ZoomDesign design = DesignZoom(kRate, centre, 200);
  // Off the bins, as lines come: each between two of the zoom's bins.
  const double f1 = centre + 20.3, f2 = f1 + 1;
  const IqBlock block = Stream(kRate, FramesFor(design),
                               {{f1, -10, 0.3L}, {f2, -16, 1.7L}, {centre + 2000, -6, 0.5L}});
  ZoomSpectrum zoom(design);
  FeedAll(zoom, block);
  const std::vector<double>& p = zoom.Power();
  const std::size_t n = StretchFrames(design);
  const std::vector<long double> w = Window(n);
  const std::complex<float>* tail = block.iq.data() + block.iq.size() - n;
  const auto peakNear = [&](double hz) {
    std::size_t k = BinOf(hz, zoom.FirstHz(), zoom.BinHz());
    while (p[k + 1] > p[k]) ++k;
    while (p[k - 1] > p[k]) --k;
    return k;
  };
  const std::size_t k1 = peakNear(f1), k2 = peakNear(f2);
  ASSERT_LT(k1, k2);
  for (const auto& [k, hz] : {std::pair{k1, f1}, std::pair{k2, f2}}) {
    SCOPED_TRACE(::testing::Message() << hz << " Hz");
    EXPECT_NEAR(PeakHz(p, k, zoom.FirstHz(), zoom.BinHz()), hz, 0.01);
    const double binHz = zoom.FirstHz() + k * zoom.BinHz();
    EXPECT_NEAR(Db(p[k]), Db(PlainDft(tail, w, kRate, binHz)), 0.05);
  }
  // A dip between the two, deep below the weaker.
  const double dip = Db(*std::min_element(p.begin() + k1, p.begin() + k2));
  EXPECT_LT(dip, Db(p[k2]) - 20);
  EXPECT_NEAR(Db(p[(k1 + k2) / 2]),
              Db(PlainDft(tail, w, kRate, zoom.FirstHz() + (k1 + k2) / 2 * zoom.BinHz())), 1.0);
  NothingBesideTheLines(zoom, {f1, f2}, -6 - 130);
}

TEST(MeasureZoomSpectrum, TheWholeBandReadsAsTheFullSpectrum) {
  constexpr std::int32_t kRate = 96000;
  const ZoomDesign design = DesignZoom(kRate, 0, kRate);
  ASSERT_EQ(design.points, 8192u);
  const IqBlock block = Stream(kRate, 8192, {{1234.5, -12, 0.3L}, {-30000, -50, 0.9L}});
  ZoomSpectrum zoom(design);
  zoom.Feed(block.iq.data(), block.iq.size());
  ASSERT_TRUE(zoom.Update());
  LiveSpectrum full(8192);
  full.Add(block.iq.data());
  ASSERT_EQ(zoom.FirstHz(), -kRate / 2.0);
  ASSERT_GE(zoom.Power().size(), 8192u);
  for (std::size_t i = 0; i < 8192; ++i) {
    ASSERT_NEAR(zoom.Power()[i], full.Power()[i], 1e-9 * full.Power()[i] + 1e-30) << i;
  }
}

TEST(MeasureZoomSpectrum, ASpectrumIsReadyBeforeTheWholeStretchHasComeAndSharpensAsItFills) {
  constexpr std::int32_t kRate = 48000;
  const ZoomDesign design = DesignZoom(kRate, 1000, 100);
  const std::size_t frames = design.points * static_cast<std::size_t>(design.decimation);
  const IqBlock block =
      Stream(kRate, static_cast<std::int64_t>(frames + design.taps.size()), {{1010, -6, 0.0L}});
  ZoomSpectrum zoom(design);
  std::size_t last = 0;
  for (std::size_t at = 0; at < block.iq.size(); at += 4800) {
    zoom.Feed(block.iq.data() + at, std::min<std::size_t>(4800, block.iq.size() - at));
    if (!zoom.Update()) continue;
    EXPECT_GE(zoom.Points(), last);
    last = zoom.Points();
    const std::vector<double>& p = zoom.Power();
    const std::size_t top =
        static_cast<std::size_t>(std::max_element(p.begin(), p.end()) - p.begin());
    EXPECT_NEAR(zoom.FirstHz() + top * zoom.BinHz(), 1010, zoom.BinHz());
  }
  EXPECT_EQ(last, design.points);
}

}  // namespace
