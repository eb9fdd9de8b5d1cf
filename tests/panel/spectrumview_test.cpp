// The spectrum as drawn: a view that has drawn other spectra before shows the one it holds
// exactly as a fresh view given only that one does (nothing of an older trace is left where it
// is redrawn in place), and a tone's column reaches the tone's level.
#include "panel/spectrumview.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QWheelEvent>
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

// The column of a tone's top in a view as it stands.
int ToneColumn(TSpectrumView& view, std::size_t bin) {
  TSpectrumView floorOnly;
  floorOnly.resize(view.size());
  floorOnly.SetSpan(view.CentreHz(), view.SpanHz());
  view.SetSpectrum(Spectrum(-180, {{bin, -6}}), kRate);
  floorOnly.SetSpectrum(Spectrum(-180, {}), kRate);
  const QImage a = Drawn(view);
  const QImage b = Drawn(floorOnly);
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      if (a.pixel(x, y) != b.pixel(x, y)) return x;
    }
  }
  return -1;
}

void Wheel(TSpectrumView& view, int x, int notches) {
  const QPointF at(x, view.height() / 2.0);
  QWheelEvent e(at, view.mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&view, &e);
}

TEST(SpectrumView, TheWheelZoomsAroundThePointerAndHomeGoesBackToTheWholeBand) {
  TSpectrumView view;
  view.resize(700, 300);
  QSignalSpy spans(&view, &TSpectrumView::spanChanged);
  constexpr std::size_t kToneBin = 5000;  // +5297 Hz
  const int x = ToneColumn(view, kToneBin);
  ASSERT_GE(x, 0);
  Wheel(view, x, 3);
  ASSERT_TRUE(view.Zoomed());
  EXPECT_DOUBLE_EQ(view.SpanHz(), kRate / 8.0);
  ASSERT_EQ(spans.size(), 1);
  EXPECT_DOUBLE_EQ(spans.last().at(1).toDouble(), kRate / 8.0);
  EXPECT_DOUBLE_EQ(spans.last().at(0).toDouble(), view.CentreHz());
  // The line under the pointer stays under it; one a little off it moves away eight times as far.
  EXPECT_NEAR(ToneColumn(view, kToneBin), x, 1);
  const int off = ToneColumn(view, kToneBin + 40);
  TSpectrumView whole;
  whole.resize(700, 300);
  const int wholeOff = ToneColumn(whole, kToneBin + 40);
  EXPECT_NEAR(off - x, 8.0 * (wholeOff - x), 8.0);
  // The axis labels lie within the span.
  const double from = view.CentreHz() - view.SpanHz() / 2, to = view.CentreHz() + view.SpanHz() / 2;
  const QStringList labels = view.FrequencyLabels();
  EXPECT_GE(labels.size(), 3);
  for (QString l : labels) {
    l.replace(QChar(0x2212), QLatin1Char('-'));
    const bool kilo = labels.back().endsWith(QStringLiteral("kHz"));
    const double hz = l.split(QLatin1Char(' ')).first().toDouble() * (kilo ? 1000 : 1);
    EXPECT_GE(hz, from - 1e-6) << l.toStdString();
    EXPECT_LE(hz, to + 1e-6) << l.toStdString();
  }
  // Never past the band's edge, nor narrower than the narrowest span.
  Wheel(view, x, -60);
  EXPECT_FALSE(view.Zoomed());
  Wheel(view, view.width() - 20, 40);
  EXPECT_GE(view.SpanHz(), 10.0);
  EXPECT_LE(view.CentreHz() + view.SpanHz() / 2, kRate / 2.0);
  EXPECT_GT(view.CentreHz(), kRate / 2.0 - 1000);
  QKeyEvent home(QEvent::KeyPress, Qt::Key_Home, Qt::NoModifier);
  QCoreApplication::sendEvent(&view, &home);
  EXPECT_FALSE(view.Zoomed());
  EXPECT_DOUBLE_EQ(spans.last().at(1).toDouble(), kRate);
  EXPECT_NEAR(ToneColumn(view, kToneBin), x, 0);
}

}  // namespace
