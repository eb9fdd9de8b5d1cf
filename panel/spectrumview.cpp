#include "panel/spectrumview.h"

#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "measure/livespectrum.h"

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

void TSpectrumView::SetSpectrum(const std::vector<double>& power, std::int32_t rate) {
  power_ = power;
  binsStale_ = true;
  if (rate != rate_) {
    rate_ = rate;
    update();  // the frequency scale too
    return;
  }
  // Only the trace changes: the labels around the plot need not be copied again.
  const QRect plot = PlotUpdateRect();
  if (plot.isEmpty()) {
    update();
  } else {
    update(plot);
  }
}

const std::vector<float>& TSpectrumView::Bins() const {
  if (binsStale_) {
    bins_.resize(power_.size());
    for (std::size_t i = 0; i < power_.size(); ++i) bins_[i] = iqtone::measure::BinDbfs(power_[i]);
    binsStale_ = false;
  }
  return bins_;
}

void TSpectrumView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    marginsValid_ = false;
  }
  QWidget::changeEvent(event);
}

QRectF TSpectrumView::PlotRect() const {
  if (!marginsValid_) {
    // Room for the scale's labels, in the font's own measure so it holds at any resolution.
    const QFontMetrics fm = fontMetrics();
    const int left = fm.horizontalAdvance(QStringLiteral("-200 dBFS")) + fm.averageCharWidth();
    const int bottom = fm.height() + fm.descent();
    margins_ = QMarginsF(left, fm.height() / 2.0, fm.averageCharWidth() * 2, bottom);
    marginsValid_ = true;
  }
  return QRectF(rect()).marginsRemoved(margins_);
}

void TSpectrumView::DrawScale(QPainter& p, const QRectF& plot) const {
  const QPalette pal = palette();
  p.fillRect(rect(), pal.color(QPalette::Base));
  const QFontMetrics fm = fontMetrics();
  const double half = rate_ / 2.0;
  auto x = [&](double hz) { return plot.left() + (hz + half) / (2 * half) * plot.width(); };
  auto y = [&](double db) {
    return plot.top() + (kTopDbfs - db) / (kTopDbfs - kBottomDbfs) * plot.height();
  };
  QColor grid = pal.color(QPalette::Text);
  grid.setAlpha(50);
  const QColor text = pal.color(QPalette::Text);
  for (double db = kTopDbfs; db >= kBottomDbfs; db -= 20) {
    p.setPen(QPen(grid, 0));
    p.drawLine(QPointF(plot.left(), y(db)), QPointF(plot.right(), y(db)));
    p.setPen(text);
    p.drawText(QRectF(0, y(db) - fm.height() / 2.0, plot.left() - fm.averageCharWidth() / 2.0,
                      fm.height()),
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
}

void TSpectrumView::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  // The scale changes only with the size, the rate or the look: drawn once into an image at the
  // screen's resolution, then copied.
  const qreal dpr = devicePixelRatioF();
  const QSize pixels = size() * dpr;
  const bool newScale =
      scale_.size() != pixels || scaleRate_ != rate_ || scaleKey_ != palette().cacheKey();
  // A new look or screen may come with new font metrics.
  if (newScale) marginsValid_ = false;
  if (newScale) MakeScale(PlotRect(), dpr);
  if (!PlotUpdateRect().contains(event->rect())) p.drawImage(QPointF(0, 0), scale_);
  if (plotImage_.isNull()) return;
  DrawTrace();
  // Pixel for pixel: the plot's image is in the screen's pixels.
  p.setWorldTransform(QTransform::fromScale(1 / dpr, 1 / dpr));
  p.drawImage(plotPixels_.topLeft(), plotImage_);
}

void TSpectrumView::MakeScale(const QRectF& plot, qreal dpr) {
  scale_ = QImage(size() * dpr, QImage::Format_RGB32);
  scale_.setDevicePixelRatio(dpr);
  {
    QPainter sp(&scale_);
    DrawScale(sp, plot);
  }
  scaleRate_ = rate_;
  scaleKey_ = palette().cacheKey();
  const QRectF area(plot.topLeft() * dpr, plot.size() * dpr);
  plotPixels_ = QRect(QPoint(static_cast<int>(std::floor(area.left())),
                             static_cast<int>(std::floor(area.top()))),
                      QPoint(static_cast<int>(std::ceil(area.right())) - 1,
                             static_cast<int>(std::ceil(area.bottom())) - 1)) &
                scale_.rect();
  plotImage_ = QImage();
  if (plot.width() >= 10 && plot.height() >= 10) {
    plotImage_ = scale_.copy(plotPixels_);
    plotImage_.setDevicePixelRatio(1);
  }
  plotRows_ = area.height();
  plotTop_ = area.top() - plotPixels_.top();
  drawn_.clear();
}

QRect TSpectrumView::PlotUpdateRect() const {
  if (plotImage_.isNull()) return {};
  const qreal dpr = scale_.devicePixelRatio();
  return QRectF(QPointF(plotPixels_.topLeft()) / dpr, QSizeF(plotPixels_.size()) / dpr)
      .toAlignedRect();
}

void TSpectrumView::DrawTrace() {
  // In the screen's own pixels: many bins fall on one pixel column, and each column shows the
  // highest and the lowest of its bins joined by a vertical stroke, so no tone is lost and
  // nothing needs smoothing. Only the pixels of the trace before are put back from the scale.
  const int columns = plotImage_.width();
  const int rows = plotImage_.height();
  const auto bpl = static_cast<std::size_t>(plotImage_.bytesPerLine()) / sizeof(QRgb);
  QRgb* image = reinterpret_cast<QRgb*>(plotImage_.bits());
  const auto scaleBpl = static_cast<std::size_t>(scale_.bytesPerLine()) / sizeof(QRgb);
  const QRgb* scale = reinterpret_cast<const QRgb*>(scale_.constBits()) +
                      static_cast<std::size_t>(plotPixels_.top()) * scaleBpl +
                      static_cast<std::size_t>(plotPixels_.left());
  for (std::size_t c = 0; c < drawn_.size(); ++c) {
    for (int r = drawn_[c].top; r <= drawn_[c].bottom; ++r) {
      const std::size_t row = static_cast<std::size_t>(r);
      image[row * bpl + c] = scale[row * scaleBpl + c];
    }
  }
  // The logarithm keeps the order: the strongest and the weakest bin of a column are its
  // highest and lowest in dBFS.
  ColumnRanges(power_.data(), power_.size(), static_cast<std::size_t>(columns), columns_);
  auto y = [&](double power) {
    const double c = std::clamp<double>(iqtone::measure::BinDbfs(power), kBottomDbfs, kTopDbfs);
    return plotTop_ + (kTopDbfs - c) / (kTopDbfs - kBottomDbfs) * plotRows_;
  };
  high_.resize(columns_.size());
  low_.resize(columns_.size());
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    high_[c] = y(columns_[c].high);
    low_[c] = y(columns_[c].low);
  }
  JoinedStrokes(high_, low_, drawn_);
  const QRgb colour = palette().color(QPalette::Highlight).rgb();
  for (std::size_t c = 0; c < drawn_.size(); ++c) {
    drawn_[c].top = std::max(drawn_[c].top, 0);
    drawn_[c].bottom = std::min(drawn_[c].bottom, rows - 1);
    for (int r = drawn_[c].top; r <= drawn_[c].bottom; ++r) {
      image[static_cast<std::size_t>(r) * bpl + c] = colour;
    }
  }
}
