/*
 * Draws image level against signed frequency with Qt and saves it as a PNG. WritePlot fits the dB
 * range to the data, then derives the mappings x and y from the plot area and uses them for grid,
 * labels and curves alike, so that these stay aligned.
 */
#include "calibrate/plot.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "calibrate/files.h"

namespace iqtone::calibrate {

namespace {

constexpr int kWidth = 1200;
constexpr int kHeight = 600;
constexpr int kLeft = 80, kRight = 20, kTop = 50, kBottom = 60;
const QColor kColours[] = {QColor(200, 60, 40), QColor(30, 110, 200), QColor(40, 150, 60)};

// Text needs a GUI application; a command-line program has none, so one is made offscreen.
void EnsureGuiApplication() {
  // A later call ends here, as does one in a program that has its own application object.
  if (QGuiApplication::instance() != nullptr) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // QGuiApplication keeps references to argc and argv for as long as it lives, so they are static
  // like the object itself.
  static int argc = 1;
  static char name[] = "iqtone-calibrate";
  static char* argv[] = {name, nullptr};
  // Starting one may warn about a missing runtime folder, which nothing here needs.
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  static std::unique_ptr<QGuiApplication> app = std::make_unique<QGuiApplication>(argc, argv);
  qInstallMessageHandler(previous);
}

}  // namespace

std::string WritePlot(const std::string& path, int rate, const std::vector<PlotCurve>& curves,
                      const std::string& title) {
  EnsureGuiApplication();
  // The range starts at -120 to -20 dBc and only widens, in whole tens: a value of -13 moves the
  // top to -10, one of -123 the bottom to -130. The bottom then stops at -200, so a vanishing
  // image cannot stretch the scale without end.
  double top = -20.0, bottom = -120.0;
  for (const PlotCurve& c : curves)
    for (double v : c.dbc) {
      top = std::max(top, 10.0 * std::ceil(v / 10.0));
      bottom = std::min(bottom, 10.0 * std::floor(v / 10.0));
    }
  bottom = std::max(bottom, -200.0);
  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF area(kLeft, kTop, kWidth - kLeft - kRight, kHeight - kTop - kBottom);
  // The area is 1100 by 490 pixels, so 0 Hz falls at x = 80 + 0.5 * 1100 = 630. y grows downwards:
  // top maps to 50 and bottom to 540.
  auto x = [&](double f) { return area.left() + (f / rate + 0.5) * area.width(); };
  auto y = [&](double db) { return area.top() + (top - db) / (top - bottom) * area.height(); };
  QFont font("DejaVu Sans");
  font.setPixelSize(13);
  p.setFont(font);
  p.setPen(QColor(220, 220, 220));
  for (double db = bottom; db <= top; db += 10)
    p.drawLine(QPointF(area.left(), y(db)), QPointF(area.right(), y(db)));
  const double step = rate >= 96000 ? 20000 : rate >= 44100 ? 5000 : 1000;
  // Starting from a whole multiple of step puts a line on 0 Hz: at 48000 the step is 5000,
  // floor(4.8) is 4, and the lines run from -20000 to 20000.
  for (double f = -std::floor(rate / 2.0 / step) * step; f <= rate / 2.0; f += step)
    p.drawLine(QPointF(x(f), area.top()), QPointF(x(f), area.bottom()));
  p.setPen(Qt::black);
  p.drawRect(area);
  for (double db = bottom; db <= top; db += 20)
    p.drawText(QRectF(0, y(db) - 8, kLeft - 8, 16), Qt::AlignRight | Qt::AlignVCenter,
               QString::number(db, 'f', 0));
  for (double f = -std::floor(rate / 2.0 / step) * step; f <= rate / 2.0; f += step)
    p.drawText(QRectF(x(f) - 40, area.bottom() + 4, 80, 16), Qt::AlignCenter,
               QString::number(f / 1000.0, 'f', 0));
  p.drawText(QRectF(area.left(), kHeight - 24, area.width(), 18), Qt::AlignCenter,
             "frequency (kHz), -rate/2 .. +rate/2");
  // The move comes before the turn, so the text rotates about its own centre; restore puts the
  // axes back for the title and curves.
  p.save();
  p.translate(16, area.center().y());
  p.rotate(-90);
  p.drawText(QRectF(-100, -10, 200, 20), Qt::AlignCenter, "image (dBc)");
  p.restore();
  QFont bold = font;
  bold.setBold(true);
  p.setFont(bold);
  p.drawText(QRectF(0, 10, kWidth, 24), Qt::AlignCenter, QString::fromStdString(title));
  p.setFont(font);
  for (std::size_t c = 0; c < curves.size(); ++c) {
    const QColor colour = kColours[c % std::size(kColours)];
    p.setPen(QPen(colour, 2));
    // One line per side of 0 Hz: the two sides are separate measurements.
    for (int side : {-1, 1}) {
      QPainterPath path;
      bool first = true;
      for (std::size_t i = 0; i < curves[c].freqHz.size(); ++i) {
        const double f = curves[c].freqHz[i];
        // A point at exactly 0 Hz goes with the negative side. Points are joined in the order of
        // freqHz, and dbc must be at least as long.
        if ((f > 0) != (side > 0)) continue;
        const QPointF pt(x(f), y(std::max(curves[c].dbc[i], bottom)));
        if (first)
          path.moveTo(pt);
        else
          path.lineTo(pt);
        first = false;
      }
      p.drawPath(path);
    }
    p.fillRect(QRectF(area.right() - 230, area.top() + 12 + 22 * c, 24, 4), colour);
    p.setPen(Qt::black);
    p.drawText(QRectF(area.right() - 200, area.top() + 4 + 22 * c, 190, 20),
               Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(curves[c].label));
  }
  p.end();
  // Under a temporary name, renamed at the end, like every file this program writes.
  const std::string temp = TemporaryBeside(path);
  // The chain stops at the first failure, so an image that was not saved is not renamed over path.
  if (temp.empty() || !image.save(QString::fromStdString(temp), "PNG") ||
      std::rename(temp.c_str(), path.c_str()) != 0) {
    if (!temp.empty()) std::remove(temp.c_str());
    return "Cannot write " + path;
  }
  return {};
}

}  // namespace iqtone::calibrate
