// The spectrum as drawn: a view that has drawn other spectra before shows the one it holds
// exactly as a fresh view given only that one does (nothing of an older trace is left where it
// is redrawn in place), and a tone's column reaches the tone's level.
#include "panel/spectrumview.h"

#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <vector>

namespace {

constexpr std::size_t kBins = 8192;
constexpr std::int32_t kRate = 48000;

// The power per bin of a floor with a gentle ripple (levels in dBFS) and tones at the given
// bins and levels.
std::vector<double> Spectrum(double floor, std::vector<std::pair<std::size_t, double>> tones) {
  std::vector<double> dbfs(kBins);
  for (std::size_t i = 0; i < kBins; ++i)
    dbfs[i] = floor + 8 * std::sin(static_cast<double>(i) * 0.37);
  for (const auto& [bin, level] : tones) dbfs[bin] = level;
  std::vector<double> power;
  for (double d : dbfs) power.push_back(std::pow(10.0, d / 10));
  return power;
}

QImage Drawn(TSpectrumView& view) { return view.grab().toImage(); }

TEST(SpectrumView, ARedrawnTraceLeavesNothingOfTheOnesBefore) {
  const std::vector<double> last = Spectrum(-170, {{5000, -6}});
  TSpectrumView fresh;
  fresh.resize(700, 300);
  fresh.SetSpectrum(last, kRate);
  const QImage want = Drawn(fresh);

  TSpectrumView view;
  view.resize(700, 300);
  for (const std::vector<double>& before :
       {Spectrum(-120, {{1000, 0}, {7000, -3}}), Spectrum(-190, {}), Spectrum(-60, {{4096, -1}})}) {
    view.SetSpectrum(before, kRate);
    const QImage shown = Drawn(view);
    ASSERT_FALSE(shown.isNull());
    EXPECT_NE(shown, want);  // another trace really was drawn
  }
  view.SetSpectrum(last, kRate);
  EXPECT_EQ(Drawn(view), want);
}

// Where a tone's stroke tops out: the highest pixel, and its column, that differ from the floor
// drawn alone.
QPoint ToneTop(std::size_t bin, double dbfs) {
  TSpectrumView view, floorOnly;
  view.resize(700, 300);
  floorOnly.resize(700, 300);
  view.SetSpectrum(Spectrum(-180, {{bin, dbfs}}), kRate);
  floorOnly.SetSpectrum(Spectrum(-180, {}), kRate);
  const QImage a = Drawn(view);
  const QImage b = Drawn(floorOnly);
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      if (a.pixel(x, y) != b.pixel(x, y)) return {x, y};
    }
  }
  return {-1, -1};
}

TEST(SpectrumView, ATonesStrokeStandsInProportionToItsLevelAndFrequency) {
  // Levels on a linear dB scale and bins on a linear frequency scale: the rows between the
  // tops of three tones, and the columns between them, keep the ratios of their levels and bins.
  const QPoint a = ToneTop(1000, -10);
  const QPoint b = ToneTop(3000, -50);
  const QPoint c = ToneTop(7000, -130);
  for (const QPoint& p : {a, b, c}) ASSERT_GE(p.x(), 0) << "a tone changed nothing drawn";
  EXPECT_LT(a.y(), b.y());
  EXPECT_LT(b.y(), c.y());
  EXPECT_NEAR(static_cast<double>(c.y() - b.y()) / (b.y() - a.y()), 80.0 / 40.0, 0.1);
  EXPECT_NEAR(static_cast<double>(c.x() - b.x()) / (b.x() - a.x()), 4000.0 / 2000.0, 0.02);
}

}  // namespace
