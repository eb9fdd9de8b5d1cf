/*
 * Turns a block of bin powers into a spectrum plot with a grid, a trace and up to two markers, and
 * lets mouse and keys move the markers and the span. New bins are only stored and a repaint asked
 * for. Painting rebuilds the cached grid image if something it depends on changed, then strokes
 * the trace into a copy of its plot part and draws the markers on top. Scale() is the one map
 * between frequency and position, shared by grid, trace, markers and pointer. A report is kept
 * apart from the bins and serves the markers alone.
 */
#include "panel/spectrumview.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "measure/livespectrum.h"
#include "measure/zoomspectrum.h"
#include "panel/frequencyaxis.h"

namespace {

// A click this many pixels from a line still takes it.
constexpr double kSnapPixels = 8.0;

// With 2 decimals the threshold is 0.005, so -0.004 becomes "0.00" while -0.006 becomes "−0.01".
QString Signed(double v, int decimals) {
  // No "-0.00": what rounds to zero is zero.
  if (std::fabs(v) < 0.5 * std::pow(10.0, -decimals)) v = 0;
  // The hyphen is swapped for the true minus sign, U+2212, so the text is for display and not for
  // parsing back as a number.
  return QString::number(v, 'f', decimals).replace(QLatin1Char('-'), QChar(0x2212));
}

}  // namespace

TSpectrumView::TSpectrumView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Spectrum"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Qt does not clear the background for an opaque widget, so the painting has to cover it:
  // DrawScale() fills the whole rectangle first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
}

QSize TSpectrumView::sizeHint() const {
  const int em = fontMetrics().height();
  return {em * 40, em * 16};
}

QSize TSpectrumView::minimumSizeHint() const {
  const int em = fontMetrics().height();
  return {em * 20, em * 8};
}

// A bin width of 0 marks the block as the whole band, and BinWidth() then derives the width from
// the rate. For 4800 bins at 48000 that is 10 Hz, the first bin at -24000 Hz.
void TSpectrumView::SetSpectrum(const std::vector<double>& power, std::int32_t rate) {
  SetBins(power, rate, -rate / 2.0, 0);
}

void TSpectrumView::SetBins(const std::vector<double>& power, std::int32_t rate, double firstHz,
                            double binHz) {
  power_ = power;
  // The conversion to dBFS is put off until Bins() is called, so blocks that are only drawn do not
  // pay for it.
  binsStale_ = true;
  firstHz_ = firstHz;
  binHz_ = binHz;
  if (rate != rate_) {
    rate_ = rate;
    // A span of another rate's band does not carry over; the whole band is another one too.
    zoomed_ = false;
    // Sent after rate_ and zoomed_ are set, so a slot that reads SpanHz() or CentreHz() gets the
    // new band.
    emit spanChanged(0, rate_);
    update();  // the frequency scale too
    return;
  }
  // Only the trace changes: the labels around the plot need not be copied again.
  const QRect plot = PlotUpdateRect();
  // Until a first paint has made the plot's image, or while the plot is too small for one, there
  // is no part to single out and the whole widget is updated.
  if (plot.isEmpty()) {
    update();
  } else {
    update(plot);
  }
}

// The reference is to a buffer that is refilled by the first call after new bins, so a caller that
// needs the old values must copy them.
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

// The top margin is half a line because the topmost level label is centred on the plot's upper
// edge. The bottom holds one line of frequency labels.
QMarginsF TSpectrumView::PlotMargins(const QFontMetrics& fm) {
  // In the font's own measure, so it holds at any resolution.
  const int left = fm.horizontalAdvance(QStringLiteral("-200 dBFS")) + fm.averageCharWidth();
  const int bottom = fm.height() + fm.descent();
  return QMarginsF(left, fm.height() / 2.0, fm.averageCharWidth() * 2, bottom);
}

QRectF TSpectrumView::PlotRect() const {
  if (!marginsValid_) {
    margins_ = PlotMargins(fontMetrics());
    marginsValid_ = true;
  }
  return QRectF(rect()).marginsRemoved(margins_);
}

void TSpectrumView::DrawScale(QPainter& p, const QRectF& plot) const {
  const QPalette pal = palette();
  p.fillRect(rect(), pal.color(QPalette::Base));
  const QFontMetrics fm = fontMetrics();
  const FrequencyScale scale = Scale();
  auto x = [&](double hz) { return plot.left() + scale.Fraction(hz) * plot.width(); };
  // Levels run downwards: with 0 at the top, -200 at the bottom and a plot 400 high, -50 dBFS lies
  // 100 below the top.
  auto y = [&](double db) { return plot.top() + (top_ - db) / (top_ - bottom_) * plot.height(); };
  QColor grid = pal.color(QPalette::Text);
  grid.setAlpha(50);
  const QColor text = pal.color(QPalette::Text);
  // A range above 100 dB gets a line every 20 dB, a smaller one every 10. The small allowance in
  // the loop keeps the bottom line when the subtractions round slightly below it.
  const double dbStep = bottom_ < top_ - 100 ? 20 : 10;
  for (double db = top_; db >= bottom_ - 1e-9; db -= dbStep) {
    // A pen of width 0 is cosmetic in Qt: one device pixel wide whatever the scaling.
    p.setPen(QPen(grid, 0));
    p.drawLine(QPointF(plot.left(), y(db)), QPointF(plot.right(), y(db)));
    p.setPen(text);
    p.drawText(QRectF(0, y(db) - fm.height() / 2.0, plot.left() - fm.averageCharWidth() / 2.0,
                      fm.height()),
               Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("%1 dBFS").arg(db));
  }
  for (const FrequencyTick& t : Ticks(plot.width())) {
    p.setPen(QPen(grid, 0));
    p.drawLine(QPointF(x(t.hz), plot.top()), QPointF(x(t.hz), plot.bottom()));
    p.setPen(text);
    const double w = fm.horizontalAdvance(t.label);
    // Labels are centred on their tick but pushed inwards at the widget's edges, so the outermost
    // ones are not cut off.
    p.drawText(QPointF(std::clamp(x(t.hz) - w / 2, 0.0, width() - w), height() - fm.descent()),
               t.label);
  }
  if (log_ || scale.fromHz > 0 || scale.toHz < 0) return;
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
  const FrequencyScale scale = Scale();
  // Each value compared here is recorded by MakeScale(). Anything new that DrawScale() comes to
  // depend on has to be added in both places, or a stale grid stays on the screen.
  const bool newScale = scale_.size() != pixels || scaleRate_ != rate_ || scaleLog_ != log_ ||
                        scaleKey_ != palette().cacheKey() || scaleTop_ != top_ ||
                        scaleBottom_ != bottom_ || scaleFrom_ != scale.fromHz ||
                        scaleTo_ != scale.toHz;
  // A new look or screen may come with new font metrics.
  if (newScale) marginsValid_ = false;
  // The margins are dropped before this call because PlotRect() would otherwise hand over the
  // rectangle of the old font metrics.
  if (newScale) MakeScale(PlotRect(), dpr);
  // A repaint confined to the plot skips this copy, since the opaque plot image covers that area
  // by itself.
  if (!PlotUpdateRect().contains(event->rect())) p.drawImage(QPointF(0, 0), scale_);
  if (plotImage_.isNull()) return;
  DrawTrace();
  // Pixel for pixel: the plot's image is in the screen's pixels.
  p.save();
  // The painter's own device scaling is cancelled. At a ratio of 1.5 the factor 1/1.5 makes one
  // image pixel one screen pixel, so the trace is not resampled.
  p.setWorldTransform(QTransform::fromScale(1 / dpr, 1 / dpr));
  p.drawImage(plotPixels_.topLeft(), plotImage_);
  p.restore();
  DrawMarkers(p);
}

// Used both for drawing and for FrequencyLabels(), so the labels reported are those drawn. The gap
// asked for between labels is two average characters.
std::vector<FrequencyTick> TSpectrumView::Ticks(double plotWidth) const {
  const QFontMetrics fm = fontMetrics();
  const auto measure = [&](const QString& label) {
    return static_cast<double>(fm.horizontalAdvance(label));
  };
  const double gap = 2.0 * fm.averageCharWidth();
  const FrequencyScale scale = Scale();
  if (log_) return LogFrequencyTicks(scale, plotWidth, measure, gap);
  return FrequencyTicks(scale.fromHz, scale.toHz, plotWidth, measure, gap);
}

QStringList TSpectrumView::FrequencyLabels() const {
  QStringList labels;
  for (const FrequencyTick& t : Ticks(PlotRect().width())) labels << t.label;
  return labels;
}

void TSpectrumView::SetLogFrequency(bool log) {
  if (log == log_) return;
  // The log scale is the whole positive side: a span is of the linear one.
  if (log) FullSpan();
  log_ = log;
  update();
}

// The start must match exactly, but the total width may be off by a billionth of the rate, which
// absorbs rounding in the bin width: 0.000048 Hz at 48000.
bool TSpectrumView::WholeBand() const {
  const double n = static_cast<double>(power_.size());
  return binHz_ == 0 || (firstHz_ == -rate_ / 2.0 && std::fabs(binHz_ * n - rate_) < 1e-9 * rate_);
}

double TSpectrumView::BinWidth() const {
  if (binHz_ > 0) return binHz_;
  // With no bins yet the divisor is held at 1, so the width is the rate and not a division by
  // zero.
  return static_cast<double>(rate_) / static_cast<double>(std::max<std::size_t>(1, power_.size()));
}

std::optional<iqtone::measure::MarkerReading> TSpectrumView::MarkerNear(double hz,
                                                                        double snapHz) const {
  using iqtone::measure::MarkerAt;
  const auto widest = MarkerAt(report_, power_, firstHz_, BinWidth(), hz, snapHz);
  // The walk below reads both neighbours of a bin, so it needs at least three bins.
  if (!zoomed_ || power_.size() < 3 || !widest) return widest;
  // Zoomed, lines a few pixels apart are parted: the marker goes to the peak the click is on
  // (uphill from it), not to the strongest within reach, unless that is only a ripple of the
  // floor. The readouts' block (bins of 3 to 12 Hz) may name one line where the zoom shows two:
  // its reading stands only where the zoom's own peak agrees.
  const double bin = BinWidth();
  const auto n = static_cast<long>(power_.size());
  // The nearest bin, held off both ends. With bins 2 Hz apart from 1000 Hz, a click at 1013.2 Hz
  // starts at bin 7, which lies at 1014 Hz.
  long k = std::clamp(std::lround((hz - firstHz_) / bin), 1L, n - 2);
  const auto p = [&](long i) { return power_[static_cast<std::size_t>(i)]; };
  while (k + 1 < n - 1 && p(k + 1) > p(k)) ++k;
  while (k > 1 && p(k - 1) > p(k)) --k;
  const double peakHz = firstHz_ + static_cast<double>(k) * bin;
  // The walk has no distance limit of its own, so a long slope can carry it out of the click's
  // reach. The wider search then decides.
  if (std::fabs(peakHz - hz) > snapHz) return widest;
  // Read with an empty report and a reach of half a bin, so the reading comes from the zoomed bins
  // at this very peak.
  auto peak = MarkerAt({}, power_, firstHz_, bin, peakHz, 0.5 * bin);
  if (!peak || peak->levelDbfs < widest->levelDbfs - 20) return widest;
  // The other way round: no bins are passed, only the report, and its line has to lie within two
  // zoomed bins of the peak.
  if (auto line = MarkerAt(report_, {}, 0, 1, peak->freqHz, 2 * bin)) return line;
  // A peak the report does not list gets its dBc from the level of the report's first tone.
  // Without tones it is left as read.
  if (!report_.tones.empty()) peak->dbc = peak->levelDbfs - report_.tones.front().levelDbfs;
  return peak;
}

double TSpectrumView::HzAt(double x) const {
  const QRectF plot = PlotRect();
  return Scale().HzAt((x - plot.left()) / plot.width());
}

// The inverse of HzAt(), through the same plot rectangle and scale, so a marker is drawn where a
// click would find it.
double TSpectrumView::XOf(double hz) const {
  const QRectF plot = PlotRect();
  return plot.left() + Scale().Fraction(hz) * plot.width();
}

// Zoomed, a centre of 1000 Hz and a span of 200 Hz give 900 to 1100 Hz. Otherwise centre_ and
// span_ are ignored.
FrequencyScale TSpectrumView::Scale() const {
  if (log_ || !zoomed_) return FrequencyScale::For(rate_, log_);
  return {centre_ - span_ / 2, centre_ + span_ / 2, false};
}

double TSpectrumView::SnapHz(double pixels) const {
  const FrequencyScale scale = Scale();
  // On the log scale as wide as on the linear one, as before the zoom.
  const double hz = log_ ? rate_ : scale.toHz - scale.fromHz;
  // On a plot 960 wide, 8 pixels are 400 Hz of a 48000 Hz band but only 40 Hz of a 4800 Hz span,
  // so zooming in narrows the reach.
  return pixels * hz / std::max(1.0, PlotRect().width());
}

void TSpectrumView::SetSpan(double centreHz, double spanHz) {
  const double band = rate_;
  const double span = std::clamp(spanHz, iqtone::measure::kZoomMinSpanHz, band);
  // The centre is limited after the span, as its range depends on it. At a rate of 48000 a span of
  // 12000 allows centres from -18000 to 18000, so 23000 becomes 18000.
  const double centre = std::clamp(centreHz, -band / 2 + span / 2, band / 2 - span / 2);
  const bool zoomed = span < band;
  // An unchanged span sends no signal, so a listener that sets the same span again does not start
  // a loop.
  if (zoomed == zoomed_ && (!zoomed || (span == span_ && centre == centre_))) return;
  zoomed_ = zoomed;
  span_ = span;
  centre_ = zoomed ? centre : 0;
  update();
  emit spanChanged(CentreHz(), SpanHz());
}

void TSpectrumView::SetLevels(double topDbfs, double rangeDb) {
  top_ = std::clamp(topDbfs, -150.0, 20.0);
  // At least 10 dB stay between top and bottom, which keeps the divisions by top_ - bottom_ from
  // meeting zero.
  bottom_ = top_ - std::clamp(rangeDb, 10.0, 300.0);
  update();
}

void TSpectrumView::SetReport(const iqtone::measure::Report& report) {
  report_ = report;
  // Each marker follows its line: read again where it stands.
  const double snap = SnapHz(0.5);
  for (auto* m : {&marker_, &delta_}) {
    if (*m) {
      if (auto again = MarkerNear((*m)->freqHz, snap)) {
        *m = again;
      }
    }
  }
  if (marker_ || delta_) update();
}

bool TSpectrumView::PlaceMarker(double hz, bool delta) {
  auto m = MarkerNear(hz, SnapHz(kSnapPixels));
  // A click that finds no line leaves the marker already placed where it is.
  if (!m) return false;
  (delta ? delta_ : marker_) = m;
  update();
  return true;
}

void TSpectrumView::MarkerToPeak() {
  if (auto m = iqtone::measure::PeakLine(report_)) marker_ = m;
  update();
}

void TSpectrumView::MarkerToNextPeak() {
  if (!marker_) return MarkerToPeak();
  // When there is no further line the marker stays on the last one. It does not wrap round to the
  // strongest.
  if (auto m = iqtone::measure::NextPeakLine(report_, *marker_)) marker_ = m;
  update();
}

void TSpectrumView::ClearMarkers() {
  marker_.reset();
  delta_.reset();
  update();
}

QStringList TSpectrumView::MarkerText() const {
  QStringList lines;
  if (marker_) {
    QString line = QStringLiteral("M  %1 Hz  %2 dBFS")
                       .arg(Signed(marker_->freqHz, 3), Signed(marker_->levelDbfs, 2));
    if (marker_->dbc) line += QStringLiteral("  %1 dBc").arg(Signed(*marker_->dbc, 2));
    lines << line + QStringLiteral("  (%1)").arg(QString::fromStdString(marker_->what));
  }
  if (delta_) {
    lines << QStringLiteral("D  %1 Hz  %2 dBFS")
                 .arg(Signed(delta_->freqHz, 3), Signed(delta_->levelDbfs, 2));
    if (marker_) {
      // The difference is marker minus delta: a marker at 1000 Hz and a delta at 400 Hz give
      // 600.000 Hz.
      lines << QStringLiteral("M−D  %1 Hz  %2 dB")
                   .arg(Signed(marker_->freqHz - delta_->freqHz, 3),
                        Signed(marker_->levelDbfs - delta_->levelDbfs, 2));
    }
  }
  return lines;
}

void TSpectrumView::DrawMarkers(QPainter& p) const {
  if (!marker_ && !delta_) return;
  const QRectF plot = PlotRect();
  const QFontMetrics fm = fontMetrics();
  const QColor text = palette().color(QPalette::Text);
  const auto y = [&](double db) {
    // A level beyond the plot's range puts the marker on its top or bottom edge instead of outside
    // it.
    const double c = std::clamp(db, bottom_, top_);
    return plot.top() + (top_ - c) / (top_ - bottom_) * plot.height();
  };
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const double size = fm.height() / 2.0;
  for (const auto* m : {&marker_, &delta_}) {
    if (!*m) continue;
    const QPointF tip(XOf((*m)->freqHz), y((*m)->levelDbfs));
    // A triangle standing on its tip, which touches the reading. It is filled for the marker and
    // hollow for the delta.
    const QPointF pts[] = {tip, tip + QPointF(-size / 2, -size), tip + QPointF(size / 2, -size)};
    p.setPen(QPen(text, 1));
    p.setBrush(m == &marker_ ? QBrush(text) : QBrush(Qt::NoBrush));
    p.drawPolygon(pts, 3);
  }
  const QStringList lines = MarkerText();
  double w = 0;
  for (const QString& l : lines) w = std::max(w, static_cast<double>(fm.horizontalAdvance(l)));
  // Set against the right edge with one average character left free, and as wide as the longest
  // line.
  const QRectF box(plot.right() - w - 2 * fm.averageCharWidth(), plot.top() + 2,
                   w + fm.averageCharWidth(), lines.size() * fm.height() + 4);
  QColor back = palette().color(QPalette::Base);
  back.setAlpha(220);
  p.fillRect(box, back);
  p.setPen(text);
  for (int i = 0; i < lines.size(); ++i) {
    p.drawText(QPointF(box.left() + fm.averageCharWidth() / 2.0,
                       box.top() + 2 + fm.ascent() + i * fm.height()),
               lines[i]);
  }
  p.restore();
}

void TSpectrumView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && PlotRect().contains(event->position())) {
    PlaceMarker(HzAt(event->position().x()), event->modifiers() & Qt::ShiftModifier);
    event->accept();
    return;
  }
  if ((event->button() == Qt::RightButton || event->button() == Qt::MiddleButton) && !log_ &&
      zoomed_) {
    // The drag's start and the centre at that moment are kept together, and panFromX_ holding a
    // value is what marks a pan as under way.
    panFromX_ = event->position().x();
    panFromCentre_ = centre_;
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void TSpectrumView::mouseMoveEvent(QMouseEvent* event) {
  if (!panFromX_) return QWidget::mouseMoveEvent(event);
  const double hzPerPixel = span_ / std::max(1.0, PlotRect().width());
  // Reckoned from the drag's start and not from the last move, so movement past the band's edge
  // does not add up to an offset. With a 4800 Hz span on 960 pixels, dragging 100 pixels right
  // lowers the centre by 500 Hz.
  SetSpan(panFromCentre_ - (event->position().x() - *panFromX_) * hzPerPixel, span_);
  event->accept();
}

void TSpectrumView::mouseReleaseEvent(QMouseEvent* event) {
  if (!panFromX_) return QWidget::mouseReleaseEvent(event);
  panFromX_.reset();
  event->accept();
}

void TSpectrumView::ZoomAround(double hz, double factor) {
  // The frequency under the pointer stays under it.
  const FrequencyScale scale = Scale();
  // For 1000 to 2000 Hz and a pointer at 1250 the fraction is 0.25. Halving the span gives a
  // centre of 1250 - 125 + 250 = 1375, so 1125 to 1625, with 1250 again a quarter in.
  const double fraction = (hz - scale.fromHz) / (scale.toHz - scale.fromHz);
  // Limited here as well as in SetSpan(), because the centre is worked out from the span that will
  // really be shown.
  const double span =
      std::clamp(SpanHz() * factor, iqtone::measure::kZoomMinSpanHz, static_cast<double>(rate_));
  SetSpan(hz - fraction * span + span / 2, span);
}

void TSpectrumView::wheelEvent(QWheelEvent* event) {
  // Qt reports 120 units for a usual wheel notch. A step of 60 counts as half a notch and scales
  // the span by about 0.71.
  const double steps = event->angleDelta().y() / 120.0;
  if (log_ || steps == 0 || !PlotRect().contains(event->position())) {
    return QWidget::wheelEvent(event);
  }
  // A notch halves the span (or doubles it); a touchpad's smaller steps zoom as much in sum.
  ZoomAround(HzAt(event->position().x()), std::pow(0.5, steps));
  event->accept();
}

void TSpectrumView::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_P:
      MarkerToPeak();
      break;
    case Qt::Key_N:
      MarkerToNextPeak();
      break;
    case Qt::Key_D:
      // The reading is copied, so the marker can move on while the delta stays. Without a marker
      // this clears the delta.
      delta_ = marker_;
      update();
      break;
    case Qt::Key_Escape:
      // With no marker to take away, Escape is passed on so that a parent, such as a dialog, can
      // still act on it.
      if (!marker_ && !delta_) return QWidget::keyPressEvent(event);
      ClearMarkers();
      break;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
      if (log_) return QWidget::keyPressEvent(event);
      ZoomAround(CentreHz(), 0.5);
      break;
    case Qt::Key_Minus:
      if (log_) return QWidget::keyPressEvent(event);
      ZoomAround(CentreHz(), 2);
      break;
    case Qt::Key_Left:
    case Qt::Key_Right:
      if (!zoomed_) return QWidget::keyPressEvent(event);
      SetSpan(centre_ + (event->key() == Qt::Key_Left ? -0.1 : 0.1) * span_, span_);
      break;
    case Qt::Key_Home:
      if (!zoomed_) return QWidget::keyPressEvent(event);
      FullSpan();
      break;
    default:
      QWidget::keyPressEvent(event);
  }
}

void TSpectrumView::MakeScale(const QRectF& plot, qreal dpr) {
  // This format holds 32 bits per pixel, which DrawTrace() relies on when it reads and writes the
  // rows as QRgb.
  scale_ = QImage(size() * dpr, QImage::Format_RGB32);
  scale_.setDevicePixelRatio(dpr);
  {
    // The inner block ends the painter before the plot's part is copied out of the image.
    QPainter sp(&scale_);
    DrawScale(sp, plot);
  }
  scaleRate_ = rate_;
  scaleKey_ = palette().cacheKey();
  scaleTop_ = top_;
  scaleLog_ = log_;
  scaleBottom_ = bottom_;
  scaleFrom_ = Scale().fromHz;
  scaleTo_ = Scale().toHz;
  const QRectF area(plot.topLeft() * dpr, plot.size() * dpr);
  // Rounded outwards to whole pixels. QRect's second corner is inclusive, hence the -1: an area
  // from 60.5 to 899.2 covers pixels 60 to 899.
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
  // The part of a pixel lost in rounding the top, kept so that the trace lines up with the grid:
  // 0.5 for a top at 10.5.
  plotTop_ = area.top() - plotPixels_.top();
  // The fresh copy holds no trace, so there is nothing of the old one to put back.
  drawn_.clear();
}

QRect TSpectrumView::PlotUpdateRect() const {
  if (plotImage_.isNull()) return {};
  const qreal dpr = scale_.devicePixelRatio();
  // Rounded outwards to widget coordinates, so an update of this rectangle reaches the pixels at
  // the plot's edge at fractional ratios too.
  return QRectF(QPointF(plotPixels_.topLeft()) / dpr, QSizeF(plotPixels_.size()) / dpr)
      .toAlignedRect();
}

// Needs a plot image that is not null, which paintEvent() checks first.
void TSpectrumView::DrawTrace() {
  // In the screen's own pixels: many bins fall on one pixel column, and each column shows the
  // highest and the lowest of its bins joined by a vertical stroke, so no tone is lost and
  // nothing needs smoothing. Only the pixels of the trace before are put back from the scale.
  const int columns = plotImage_.width();
  const int rows = plotImage_.height();
  // Rows may be padded, so the step from one row to the next comes from bytesPerLine() and not
  // from the width.
  const auto bpl = static_cast<std::size_t>(plotImage_.bytesPerLine()) / sizeof(QRgb);
  QRgb* image = reinterpret_cast<QRgb*>(plotImage_.bits());
  const auto scaleBpl = static_cast<std::size_t>(scale_.bytesPerLine()) / sizeof(QRgb);
  // Points at the plot's top left pixel within the scale, so the same row and column address
  // matching pixels in both images.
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
  if (log_ || zoomed_ || !WholeBand()) {
    ScaleColumnRanges(power_.data(), power_.size(), firstHz_, BinWidth(), Scale(),
                      static_cast<std::size_t>(columns), columns_);
  } else {
    ColumnRanges(power_.data(), power_.size(), static_cast<std::size_t>(columns), columns_);
  }
  auto y = [&](double power) {
    const double c = std::clamp<double>(iqtone::measure::BinDbfs(power), bottom_, top_);
    // A higher level gives a smaller row. With 400 rows for 0 to -200 dBFS and an offset of 0.5,
    // -60 dBFS falls on 120.5.
    return plotTop_ + (top_ - c) / (top_ - bottom_) * plotRows_;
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
    // A level at the plot's bottom can land one row past the image, and the pixels are written
    // without a bounds check. The clipped rows are also what the next call uses to put the scale
    // back.
    drawn_[c].top = std::max(drawn_[c].top, 0);
    drawn_[c].bottom = std::min(drawn_[c].bottom, rows - 1);
    for (int r = drawn_[c].top; r <= drawn_[c].bottom; ++r) {
      image[static_cast<std::size_t>(r) * bpl + c] = colour;
    }
  }
}
