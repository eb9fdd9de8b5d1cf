/*
 * Draws level against frequency with Qt and saves the picture as a PNG. WritePlot() makes sure a
 * GUI application exists, paints into an image in memory and moves the finished file into place,
 * while PaintPlot() can draw on any painter. The dB scale is fitted to the data first and then
 * fixed, with the plotting area, in one Axes. Grid and curves both convert their values through
 * it, so they line up.
 */
#include "loopcal/plot.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "loopcal/files.h"

namespace iqtone::calibrate {

namespace {

constexpr int kWidth = 1200;
constexpr int kHeight = 600;
constexpr int kLeft = 80, kRight = 20, kTop = 50, kBottom = 60;
constexpr double kLegendRow = 22;
const QColor kColours[] = {QColor(200, 60, 40), QColor(30, 110, 200), QColor(40, 150, 60)};

// Text needs a GUI application; a command-line program has none, so one is made offscreen.
void EnsureGuiApplication() {
  if (QGuiApplication::instance() != nullptr) return;
  // Qt reads the variable when the application is constructed, so it is set before that; a
  // platform chosen in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so these are
  // static like the application itself.
  static int argc = 1;
  static char name[] = "iqtone-calibrate";
  static char* argv[] = {name, nullptr};
  // Starting one may warn about a missing runtime folder, which nothing here needs.
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  static std::unique_ptr<QGuiApplication> app = std::make_unique<QGuiApplication>(argc, argv);
  qInstallMessageHandler(previous);
}

// Where a frequency and a level land in the plotting area.
struct Axes {
  QRectF area;
  int rate;
  double top, bottom;  // dBc
  // 0 Hz falls in the middle: at a rate of 48000, -24000 Hz gives 0 and lands on the left edge,
  // +24000 Hz gives 1 and lands on the right.
  double X(double f) const { return area.left() + (f / rate + 0.5) * area.width(); }
  // The painter's y grows downwards, so the distance is taken from top: a level equal to top lands
  // on the upper edge. top must differ from bottom.
  double Y(double db) const { return area.top() + (top - db) / (top - bottom) * area.height(); }
};

void DrawFrame(QPainter& p, const Axes& a, double height) {
  const QRectF& area = a.area;
  const int rate = a.rate;
  p.setPen(QColor(220, 220, 220));
  for (double db = a.bottom; db <= a.top; db += 10)
    p.drawLine(QPointF(area.left(), a.Y(db)), QPointF(area.right(), a.Y(db)));
  // Grid lines sit on whole multiples of step, so one always falls on 0 Hz. At 48000 the step is
  // 5000 and the first line is at -floor(4.8) * 5000 = -20000 Hz.
  const double step = rate >= 96000 ? 20000 : rate >= 44100 ? 5000 : 1000;
  for (double f = -std::floor(rate / 2.0 / step) * step; f <= rate / 2.0; f += step)
    p.drawLine(QPointF(a.X(f), area.top()), QPointF(a.X(f), area.bottom()));
  p.setPen(Qt::black);
  p.drawRect(area);
  for (double db = a.bottom; db <= a.top; db += 20)
    p.drawText(QRectF(0, a.Y(db) - 8, kLeft - 8, 16), Qt::AlignRight | Qt::AlignVCenter,
               QString::number(db, 'f', 0));
  for (double f = -std::floor(rate / 2.0 / step) * step; f <= rate / 2.0; f += step)
    p.drawText(QRectF(a.X(f) - 40, area.bottom() + 4, 80, 16), Qt::AlignCenter,
               QString::number(f / 1000.0, 'f', 0));
  p.drawText(QRectF(area.left(), height - 24, area.width(), 18), Qt::AlignCenter,
             "frequency (kHz), -rate/2 .. +rate/2");
  p.save();
  // The origin moves to the middle of the left margin before the rotation, so the text box centred
  // on 0,0 turns in place; restore() undoes both.
  p.translate(16, area.center().y());
  p.rotate(-90);
  p.drawText(QRectF(-100, -10, 200, 20), Qt::AlignCenter, "image (dBc)");
  p.restore();
}

// Each curve in its colour, and the legend in the top right corner.
void DrawCurves(QPainter& p, const Axes& a, const std::vector<PlotCurve>& curves) {
  for (std::size_t c = 0; c < curves.size(); ++c) {
    const QColor colour = kColours[c % std::size(kColours)];
    p.setPen(QPen(colour, 2));
    // One line per side of 0 Hz: the two sides are separate measurements.
    for (int side : {-1, 1}) {
      QPainterPath path;
      bool first = true;
      for (std::size_t i = 0; i < curves[c].freqHz.size(); ++i) {
        const double f = curves[c].freqHz[i];
        // A point at exactly 0 Hz counts to the negative side, so it is drawn once.
        if ((f > 0) != (side > 0)) continue;
        // Levels under the scale's lower end are drawn along the bottom edge instead of running
        // out of the area.
        const QPointF pt(a.X(f), a.Y(std::max(curves[c].dbc[i], a.bottom)));
        if (first)
          path.moveTo(pt);
        else
          path.lineTo(pt);
        first = false;
      }
      p.drawPath(path);
    }
  }
  if (curves.empty()) return;
  // On a white ground above the curves, which may run through the corner.
  p.setPen(QColor(180, 180, 180));
  p.setBrush(Qt::white);
  p.drawRect(QRectF(a.area.right() - 238, a.area.top() + 4, 232,
                    kLegendRow * static_cast<double>(curves.size()) + 4));
  p.setBrush(Qt::NoBrush);
  for (std::size_t c = 0; c < curves.size(); ++c) {
    p.fillRect(QRectF(a.area.right() - 230, a.area.top() + 12 + kLegendRow * static_cast<double>(c),
                      24, 4),
               kColours[c % std::size(kColours)]);
    p.setPen(Qt::black);
    p.drawText(QRectF(a.area.right() - 200, a.area.top() + 4 + kLegendRow * static_cast<double>(c),
                      190, 20),
               Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(curves[c].label));
  }
}

}  // namespace

void PaintPlot(QPainter& p, const QSizeF& size, int rate, const std::vector<PlotCurve>& curves,
               const std::string& title) {
  // The scale spans at least -120 to -20 dBc and grows outwards in whole tens: a level of -13
  // raises top to -10, one of -123 lowers bottom to -130.
  double top = -20.0, bottom = -120.0;
  for (const PlotCurve& c : curves)
    for (double v : c.dbc) {
      top = std::max(top, 10.0 * std::ceil(v / 10.0));
      bottom = std::min(bottom, 10.0 * std::floor(v / 10.0));
    }
  // A vanishingly small image, even one of minus infinity, would otherwise stretch the scale until
  // the other curves were flat.
  bottom = std::max(bottom, -200.0);
  // Room above the highest curve for the legend, in whole 10 dB steps.
  const double height = size.height() - kTop - kBottom;
  // Two curves in the 600 pixel picture need 2 * 22 + 12 = 56 of 490 pixels. With a span of 100 dB
  // that asks for 100 * 56 / 434 = 12.9 dB, rounded up to 20. On a picture too low for this the
  // legend may cover the curves.
  const double legend = kLegendRow * static_cast<double>(curves.size()) + 12;
  if (!curves.empty() && height > 2 * legend)
    top += 10 * std::ceil((top - bottom) * legend / (height - legend) / 10);
  p.fillRect(QRectF(QPointF(0, 0), size), Qt::white);
  p.setRenderHint(QPainter::Antialiasing);
  const Axes a{QRectF(kLeft, kTop, size.width() - kLeft - kRight, height), rate, top, bottom};
  QFont font("DejaVu Sans");
  font.setPixelSize(13);
  p.setFont(font);
  DrawFrame(p, a, size.height());
  QFont bold = font;
  bold.setBold(true);
  p.setFont(bold);
  p.drawText(QRectF(0, 10, size.width(), 24), Qt::AlignCenter, QString::fromStdString(title));
  p.setFont(font);
  DrawCurves(p, a, curves);
}

std::string WritePlot(const std::string& path, int rate, const std::vector<PlotCurve>& curves,
                      const std::string& title) {
  EnsureGuiApplication();
  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  QPainter p(&image);
  PaintPlot(p, QSizeF(kWidth, kHeight), rate, curves, title);
  // The painter must let go of the image before it is saved.
  p.end();
  // Under a temporary name, renamed at the end, like every file this program writes.
  const std::string temp = TemporaryBeside(path);
  // The rename runs only after a complete save, so a failed save leaves a file already at path as
  // it was.
  if (temp.empty() || !image.save(QString::fromStdString(temp), "PNG") ||
      std::rename(temp.c_str(), path.c_str()) != 0) {
    if (!temp.empty()) std::remove(temp.c_str());
    return "Cannot write " + path;
  }
  return {};
}

}  // namespace iqtone::calibrate
