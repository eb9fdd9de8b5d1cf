#include "panel/spectrumview.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace {

// A round step for grid lines: about count lines over span.
double GridStep(double span, int count) {
  const double raw = span / count;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * mag >= raw) return m * mag;
  }
  return 10 * mag;
}

QString HzText(double hz) {
  if (std::abs(hz) >= 1000) return QStringLiteral("%1k").arg(hz / 1000.0);
  return QString::number(hz);
}

}  // namespace

TSpectrumView::TSpectrumView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Spectrum"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

QSize TSpectrumView::sizeHint() const {
  const int em = fontMetrics().height();
  return {em * 40, em * 16};
}

QSize TSpectrumView::minimumSizeHint() const {
  const int em = fontMetrics().height();
  return {em * 20, em * 8};
}

void TSpectrumView::SetSpectrum(const std::vector<float>& dbfs, std::int32_t rate) {
  bins_ = dbfs;
  rate_ = rate;
  update();
}

void TSpectrumView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QPalette pal = palette();
  p.fillRect(rect(), pal.color(QPalette::Base));
  const QFontMetrics fm = fontMetrics();
  // Room for the scale's labels, in the font's own measure so it holds at any resolution.
  const int left = fm.horizontalAdvance(QStringLiteral("-200 dBFS")) + fm.averageCharWidth();
  const int bottom = fm.height() + fm.descent();
  const QRectF plot(left, fm.height() / 2.0, width() - left - fm.averageCharWidth() * 2,
                    height() - bottom - fm.height() / 2.0);
  if (plot.width() < 10 || plot.height() < 10) return;
  const double half = rate_ / 2.0;
  auto x = [&](double hz) { return plot.left() + (hz + half) / (2 * half) * plot.width(); };
  auto y = [&](double db) {
    const double c = std::clamp(db, kBottomDbfs, kTopDbfs);
    return plot.top() + (kTopDbfs - c) / (kTopDbfs - kBottomDbfs) * plot.height();
  };

  // Grid and scale.
  QColor grid = pal.color(QPalette::Text);
  grid.setAlpha(50);
  p.setPen(QPen(grid, 0));
  const QColor text = pal.color(QPalette::Text);
  for (double db = kTopDbfs; db >= kBottomDbfs; db -= 20) {
    p.setPen(QPen(grid, 0));
    p.drawLine(QPointF(plot.left(), y(db)), QPointF(plot.right(), y(db)));
    p.setPen(text);
    p.drawText(
        QRectF(0, y(db) - fm.height() / 2.0, left - fm.averageCharWidth() / 2.0, fm.height()),
        Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("%1 dBFS").arg(db));
  }
  const double step = GridStep(2 * half, 8);
  for (double hz = -std::floor(half / step) * step; hz <= half; hz += step) {
    p.setPen(QPen(grid, 0));
    p.drawLine(QPointF(x(hz), plot.top()), QPointF(x(hz), plot.bottom()));
    p.setPen(text);
    const QString label = HzText(hz);
    const double w = fm.horizontalAdvance(label);
    p.drawText(QPointF(std::clamp(x(hz) - w / 2, 0.0, width() - w), height() - fm.descent()),
               label);
  }
  // 0 Hz stands out: the two sides of the I/Q spectrum.
  QColor zero = pal.color(QPalette::Text);
  zero.setAlpha(120);
  p.setPen(QPen(zero, 0, Qt::DashLine));
  p.drawLine(QPointF(x(0), plot.top()), QPointF(x(0), plot.bottom()));

  if (bins_.empty()) return;
  // Many bins fall on one pixel column: draw each column's highest, so no tone is lost.
  const int columns = std::max(1, static_cast<int>(plot.width()));
  const std::size_t n = bins_.size();
  QPainterPath path;
  for (int c = 0; c < columns; ++c) {
    const std::size_t a = n * static_cast<std::size_t>(c) / static_cast<std::size_t>(columns);
    std::size_t b = n * static_cast<std::size_t>(c + 1) / static_cast<std::size_t>(columns);
    b = std::max(b, a + 1);
    float top = -1e9f;
    for (std::size_t i = a; i < b && i < n; ++i) top = std::max(top, bins_[i]);
    const QPointF pt(plot.left() + c + 0.5, y(top));
    if (c == 0) {
      path.moveTo(pt);
    } else {
      path.lineTo(pt);
    }
  }
  p.setRenderHint(QPainter::Antialiasing);
  p.setClipRect(plot);
  p.setPen(QPen(pal.color(QPalette::Highlight), 1.0));
  p.drawPath(path);
}
