/*
 * Draws a linearity result with Qt and returns it as PNG bytes. EncodeLinearityPlot makes sure a
 * GUI application exists, then has PaintLinearityPlot paint on an image, which it compresses in
 * memory. PaintLinearityPlot works out the ranges and places three panels, each filled by its own
 * Paint function. These share Panel, which maps values to pixels and draws the grid and curves,
 * and Of, which pulls one value per step out of the result.
 */
#include "loopcal/linearityplot.h"

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

namespace iqtone::linearity {

namespace {

// The size of the PNG in pixels; PaintLinearityPlot itself fits whatever size it is given, apart
// from the fixed margins.
constexpr int kWidth = 1200;
constexpr int kHeight = 900;
constexpr double kMargin = 70;
const QColor kTone(30, 30, 30);
// Indexed like a step's products: IMD3, IMD5, IMD7. The first colour also marks the intercept and
// the compression point.
const QColor kImd[] = {QColor(200, 60, 40), QColor(30, 110, 200), QColor(40, 150, 60)};
const QColor kGrid(220, 220, 220);

// Text needs a GUI application; a command-line program has none, so one is made offscreen.
void EnsureGuiApplication() {
  // A program that already has an application keeps it, and later calls end here.
  if (QGuiApplication::instance() != nullptr) return;
  // A platform chosen in the environment is respected; offscreen is just the fallback, so that no
  // display is needed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Static because QGuiApplication keeps references to argc and argv for as long as it lives,
  // which here is until the program exits.
  static int argc = 1;
  static char name[] = "iqtone-linearity";
  static char* argv[] = {name, nullptr};
  // Starting one may warn about a missing runtime folder, which nothing here needs.
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  static std::unique_ptr<QGuiApplication> app = std::make_unique<QGuiApplication>(argc, argv);
  qInstallMessageHandler(previous);
}

// A step of 1, 2 or 5 times a power of ten giving about `count` lines over span.
double NiceStep(double span, int count) {
  // For a span of 40 and a count of 10, raw is 4 and p is 1; 1 and 2 are too small, so the step is
  // 5. The span must be above zero for the logarithm.
  const double raw = span / count;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0}) {
    if (m * p >= raw) return m * p;
  }
  // Reached when raw lies above 5p: a span of 60 over 10 gives 6 and so a step of 10.
  return 10 * p;
}

// One panel: an area, its ranges, a grid labelled on both axes.
struct Panel {
  QRectF area;
  double x0, x1, y0, y1;  // x0 left, y0 bottom
  // Both mappings are linear and divide by the range, so x0 and x1, and likewise y0 and y1, must
  // differ.
  double X(double x) const { return area.left() + (x - x0) / (x1 - x0) * area.width(); }
  // Pixel rows count downwards, so larger values are subtracted from the bottom edge.
  double Y(double y) const { return area.bottom() - (y - y0) / (y1 - y0) * area.height(); }

  void Frame(QPainter& p, const QString& title, const QString& xLabel,
             const QString& yLabel) const {
    const double xs = NiceStep(x1 - x0, 10);
    const double ys = NiceStep(y1 - y0, 8);
    const QFontMetricsF fm(p.font());
    // Starts at the first multiple of the step inside the range: from -37 with a step of 5,
    // ceil(-7.4) is -7, so the first line is at -35. The 1e-9 keeps the line at x1 when repeated
    // adding lands slightly above it.
    for (double x = std::ceil(x0 / xs) * xs; x <= x1 + 1e-9; x += xs) {
      p.setPen(kGrid);
      p.drawLine(QPointF(X(x), area.top()), QPointF(X(x), area.bottom()));
      p.setPen(Qt::black);
      p.drawText(QRectF(X(x) - 40, area.bottom() + 4, 80, fm.height()), Qt::AlignCenter,
                 QString::number(x, 'g', 4));
    }
    for (double y = std::ceil(y0 / ys) * ys; y <= y1 + 1e-9; y += ys) {
      p.setPen(kGrid);
      p.drawLine(QPointF(area.left(), Y(y)), QPointF(area.right(), Y(y)));
      p.setPen(Qt::black);
      p.drawText(QRectF(area.left() - 58, Y(y) - fm.height() / 2, 52, fm.height()),
                 Qt::AlignRight | Qt::AlignVCenter, QString::number(y, 'g', 4));
    }
    p.setPen(Qt::black);
    p.drawRect(area);
    p.drawText(QRectF(area.left(), area.top() - fm.height() - 4, area.width(), fm.height()),
               Qt::AlignCenter, title);
    p.drawText(QRectF(area.left(), area.bottom() + fm.height() + 6, area.width(), fm.height()),
               Qt::AlignCenter, xLabel);
    // The vertical label is drawn in a frame moved to the panel's left and turned by 90 degrees;
    // restore puts the painter back for whatever is drawn next.
    p.save();
    p.translate(area.left() - 60, area.center().y());
    p.rotate(-90);
    p.drawText(QRectF(-area.height() / 2, -fm.height(), area.height(), fm.height()),
               Qt::AlignCenter, yLabel);
    p.restore();
  }

  // xs and ys pair up by index, so ys must be at least as long as xs.
  void Curve(QPainter& p, const std::vector<double>& xs, const std::vector<double>& ys,
             const QPen& pen) const {
    QPainterPath path;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      // A level outside the panel's range is placed on its edge. x is not held this way; the clip
      // below cuts what runs out at the sides.
      const QPointF at(X(xs[i]), Y(std::clamp(ys[i], y0, y1)));
      if (i == 0) {
        path.moveTo(at);
      } else {
        path.lineTo(at);
      }
    }
    p.save();
    p.setClipRect(area);
    p.setPen(pen);
    p.drawPath(path);
    p.restore();
  }
};

// In the top left corner, or the bottom left one where the curves start high.
void Legend(QPainter& p, const QRectF& area, const std::vector<std::pair<QString, QPen>>& items,
            bool bottom = false) {
  const QFontMetricsF fm(p.font());
  // For the bottom corner the start is raised by the height of all rows together, so the last row
  // ends 8 pixels above the edge.
  double y = bottom ? area.bottom() - 8 - static_cast<double>(items.size()) * (fm.height() + 2)
                    : area.top() + 8;
  for (const auto& [text, pen] : items) {
    p.setPen(pen);
    p.drawLine(QPointF(area.left() + 10, y + fm.height() / 2),
               QPointF(area.left() + 40, y + fm.height() / 2));
    p.setPen(Qt::black);
    // Drawing text at a point sets its baseline there, hence the ascent added to the top of the
    // row.
    p.drawText(QPointF(area.left() + 46, y + fm.ascent()), text);
    y += fm.height() + 2;
  }
}

// One value per step in the order of the steps, so vectors made from the same result line up as xs
// and ys for Curve.
std::vector<double> Of(const measure::LinearityResult& r,
                       const std::function<double(const measure::LinearityStep&)>& f) {
  std::vector<double> v;
  for (const auto& s : r.steps) v.push_back(f(s));
  return v;
}

void PaintImd(QPainter& p, const Panel& panel, const measure::LinearityResult& r) {
  const std::vector<double> drive = Of(r, [](const auto& s) { return s.driveDbfsPep; });
  panel.Frame(p, QStringLiteral("Tones and intermodulation against drive"),
              QStringLiteral("drive (dBFS PEP)"), QStringLiteral("level out (dBFS)"));
  std::vector<std::pair<QString, QPen>> legend;
  const QPen tonePen(kTone, 2);
  // The two tones are shown as one curve, the mean of their levels in dB.
  panel.Curve(p, drive, Of(r, [](const auto& s) { return (s.lowerDbfs + s.upperDbfs) / 2; }),
              tonePen);
  legend.emplace_back(QStringLiteral("a tone"), tonePen);
  for (std::size_t j = 0; j < 3; ++j) {
    const QPen pen(kImd[j], 2);
    // A product is stored relative to the PEP; adding the step's output PEP gives its level: -40
    // dB at an output of -6 dBFS is drawn at -46 dBFS.
    panel.Curve(p, drive,
                Of(r, [j](const auto& s) { return s.products[j].WorstDbPep() + s.outputDbfsPep; }),
                pen);
    // j runs from 0 to 2, which names the products 3, 5 and 7.
    legend.emplace_back(QStringLiteral("IMD%1 (worse side)").arg(3 + 2 * j), pen);
  }
  if (r.intercept) {
    const auto& ip = *r.intercept;
    const QPen dashed(kImd[0], 1, Qt::DashLine);
    const double xi = ip.inputDbfsPep;
    const double yi = ip.outputDbfsPerTone;
    panel.Curve(p, {panel.x0, xi}, {yi - (xi - panel.x0), yi}, QPen(kTone, 1, Qt::DashLine));
    panel.Curve(p, {panel.x0, xi}, {yi - 3 * (xi - panel.x0), yi}, dashed);
    legend.emplace_back(QStringLiteral("intercept %1 dBFS PEP in (slopes 1 and 3)")
                            .arg(QString::number(xi, 'f', 1)),
                        dashed);
  }
  Legend(p, panel.area, legend);
}

void PaintAmAm(QPainter& p, const Panel& panel, const measure::LinearityResult& r) {
  panel.Frame(p, QStringLiteral("AM/AM: gain against the lowest steps"),
              QStringLiteral("drive (dBFS PEP)"), QStringLiteral("gain change (dB)"));
  panel.Curve(p, Of(r, [](const auto& s) { return s.driveDbfsPep; }),
              Of(r, [](const auto& s) { return s.gainChangeDb; }), QPen(kImd[1], 2));
  if (r.compression) {
    const QPen marker(kImd[0], 1, Qt::DashLine);
    // Two points with the same drive make a vertical line over the panel's full height.
    panel.Curve(p, {r.compression->inputDbfsPep, r.compression->inputDbfsPep}, {panel.y0, panel.y1},
                marker);
    Legend(p, panel.area,
           {{QStringLiteral("1 dB compression, %1 dBFS PEP")
                 .arg(QString::number(r.compression->inputDbfsPep, 'f', 1)),
             marker}},
           true);
  }
}

void PaintAmPm(QPainter& p, const Panel& panel, const measure::LinearityResult& r) {
  panel.Frame(p, QStringLiteral("AM/PM: phase against the lowest steps"),
              QStringLiteral("drive (dBFS PEP)"), QStringLiteral("phase change (deg)"));
  panel.Curve(p, Of(r, [](const auto& s) { return s.driveDbfsPep; }),
              Of(r, [](const auto& s) { return s.phaseChangeDeg; }), QPen(kImd[2], 2));
}

// v must not be empty. A narrow spread is widened about its middle: values from -0.3 to 0.1 with
// least 2 and pad 0.2 become -1.1 to 0.9, then -1.3 to 1.1. That keeps tiny ripple from filling
// the panel, and a constant curve from giving a range of zero, by which Panel would divide.
std::pair<double, double> Range(const std::vector<double>& v, double least, double pad) {
  double lo = *std::min_element(v.begin(), v.end());
  double hi = *std::max_element(v.begin(), v.end());
  if (hi - lo < least) {
    const double mid = (hi + lo) / 2;
    lo = mid - least / 2;
    hi = mid + least / 2;
  }
  return {lo - pad, hi + pad};
}

}  // namespace

void PaintLinearityPlot(QPainter& p, const QSizeF& size, const measure::LinearityResult& r,
                        const std::string& title) {
  // A new QImage holds undefined pixels, so the whole area has to be painted first.
  p.fillRect(QRectF(QPointF(0, 0), size), Qt::white);
  p.setRenderHint(QPainter::Antialiasing);
  const QFontMetricsF fm(p.font());
  p.setPen(Qt::black);
  p.drawText(QRectF(0, 4, size.width(), fm.height()), Qt::AlignCenter,
             QString::fromStdString(title));
  // Without steps the title stands alone; front, back and the minimum and maximum below need at
  // least one.
  if (r.steps.empty()) return;
  const double w = size.width(), h = size.height();
  // The first and last step serve as the ends of the axis, so the steps have to be in order of
  // rising drive.
  const double x0 = r.steps.front().driveDbfsPep;
  double x1 = r.steps.back().driveDbfsPep;
  // Makes room for the intercept, within limits: with the last step at 0, one at 12 extends the
  // axis to 15, one at 60 just to 40. One below the last step changes nothing.
  if (r.intercept) x1 = std::max(x1, std::min(r.intercept->inputDbfsPep + 3, x1 + 40));
  std::vector<double> levels;
  for (const auto& s : r.steps) {
    levels.push_back((s.lowerDbfs + s.upperDbfs) / 2);
    for (const auto& q : s.products) levels.push_back(q.WorstDbPep() + s.outputDbfsPep);
  }
  double top = *std::max_element(levels.begin(), levels.end()) + 5;
  if (r.intercept) top = std::max(top, r.intercept->outputDbfsPerTone + 5);
  // The panel covers at most 200 dB, so a product with an extremely low level cannot squeeze the
  // other curves together: with top at 5 the bottom is not below -195.
  const double bottom = std::max(*std::min_element(levels.begin(), levels.end()) - 5, top - 200);
  // The upper panel gets 58 percent of the height; at 900 pixels the split is at 522.
  const double split = h * 0.58;
  const Panel imd{QRectF(kMargin + 20, 2.5 * fm.height() + 10, w - 2 * kMargin - 20,
                         split - 2.5 * fm.height() - 10 - 3 * fm.height()),
                  x0, x1, bottom, top};
  PaintImd(p, imd, r);
  const double lowerTop = split + 2 * fm.height();
  const double lowerHeight = h - lowerTop - 3 * fm.height() - 10;
  // At a width of 1200 each lower panel is 475 wide: one from 90 to 565, the other from 655 to
  // 1130. The upper panel also spans 90 to 1130, so the outer edges line up.
  const double half = (w - 3 * kMargin - 40) / 2;
  const auto [g0, g1] = Range(Of(r, [](const auto& s) { return s.gainChangeDb; }), 2.0, 0.2);
  // The lower panels end at the last step, not at x1, which may have been extended for the
  // intercept.
  const Panel amAm{QRectF(kMargin + 20, lowerTop, half, lowerHeight), x0,
                   r.steps.back().driveDbfsPep, g0, g1};
  PaintAmAm(p, amAm, r);
  const auto [p0, p1] = Range(Of(r, [](const auto& s) { return s.phaseChangeDeg; }), 2.0, 0.2);
  const Panel amPm{QRectF(2 * kMargin + 40 + half, lowerTop, half, lowerHeight), x0,
                   r.steps.back().driveDbfsPep, p0, p1};
  PaintAmPm(p, amPm, r);
}

std::string EncodeLinearityPlot(const measure::LinearityResult& r, const std::string& title,
                                std::string& error) {
  // Has to come before any text is drawn or measured.
  EnsureGuiApplication();
  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  {
    // The inner block ends the painter before the image is read for saving.
    QPainter p(&image);
    PaintLinearityPlot(p, QSizeF(kWidth, kHeight), r, title);
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  // A null image means its memory could not be had; this and a failed encoding both return an
  // empty string with error set.
  if (image.isNull() || !image.save(&buffer, "PNG")) {
    error = "cannot make the plot: the PNG encoder failed; the curve is not written either";
    return {};
  }
  // The string carries binary data, zero bytes included, so it must be written by its size.
  return png.toStdString();
}

}  // namespace iqtone::linearity
