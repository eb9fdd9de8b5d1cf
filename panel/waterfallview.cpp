/*
 * Keeps the recent spectra as a ring of coloured pixel rows and paints them newest first.
 * AddSpectrum hands its bins to AddBins, which reduces them to one range per device pixel column,
 * colours each column by its highest value and writes a single row at head_; paintEvent and Rows
 * then unroll the ring from there. A change of span, scale, history length, rate or width empties
 * the ring, because its old rows would no longer line up with new ones.
 */
#include "panel/waterfallview.h"

#include <QPainter>
#include <algorithm>
#include <array>
#include <cmath>

#include "measure/livespectrum.h"
#include "panel/frequencyaxis.h"
#include "panel/spectrumview.h"

namespace {

// The scale's colours, dark blue through red and yellow to white: 256 steps over the range.
const std::array<QRgb, 256>& Palette() {
  static const std::array<QRgb, 256> palette = [] {
    std::array<QRgb, 256> p{};
    const QColor stops[] = {QColor(0, 0, 16),   QColor(0, 0, 160),   QColor(200, 0, 120),
                            QColor(255, 80, 0), QColor(255, 220, 0), QColor(255, 255, 255)};
    constexpr int kSpans = 5;
    for (int i = 0; i < 256; ++i) {
      // x runs from 0 to 5 across the stops: i = 128 gives 2.51, so s = 2, t = 0.51 and the colour
      // (228, 40, 58). At i = 255, x is exactly 5; the min holds s at 4, with t = 1, so that
      // stops[s + 1] stays inside the array.
      const double x = i / 255.0 * kSpans;
      const int s = std::min(kSpans - 1, static_cast<int>(x));
      const double t = x - s;
      const QColor& a = stops[s];
      const QColor& b = stops[s + 1];
      p[static_cast<std::size_t>(i)] =
          qRgb(static_cast<int>(a.red() + t * (b.red() - a.red())),
               static_cast<int>(a.green() + t * (b.green() - a.green())),
               static_cast<int>(a.blue() + t * (b.blue() - a.blue())));
    }
    return p;
  }();
  return palette;
}

}  // namespace

TWaterfallView::TWaterfallView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Waterfall"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Qt no longer clears the background before painting, so paintEvent has to fill the whole widget
  // itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setToolTip(QStringLiteral(
      "The spectrum's history, newest at the top: each column coloured by its strongest bin, "
      "from -160 dBFS (dark) to 0 dBFS (white), the same scale every run"));
}

QSize TWaterfallView::sizeHint() const {
  const int em = fontMetrics().height();
  return {em * 40, em * 8};
}

QSize TWaterfallView::minimumSizeHint() const {
  const int em = fontMetrics().height();
  return {em * 20, em * 3};
}

// The clamp keeps the index within 0 to 255. -80 dBFS is halfway, 127.5, and rounds to entry 128.
// AddBins repeats this mapping inline, so the two must change together.
QRgb TWaterfallView::ColourOf(double dbfs) {
  const double x =
      (std::clamp(dbfs, kBottomDbfs, kTopDbfs) - kBottomDbfs) / (kTopDbfs - kBottomDbfs);
  return Palette()[static_cast<std::size_t>(std::lround(x * 255))];
}

void TWaterfallView::SetHistory(int rows) {
  history_ = std::clamp(rows, 1, 4000);
  Clear();
}

void TWaterfallView::SetLogFrequency(bool log) {
  if (log == log_) return;
  log_ = log;
  Clear();
}

// The null image has width 0, which makes the next AddBins allocate a fresh ring. Rate, span and
// scale are kept.
void TWaterfallView::Clear() {
  ring_ = QImage();
  head_ = 0;
  held_ = 0;
  update();
}

QRectF TWaterfallView::PlotRect() const {
  // Left and right as the spectrum's plot, so the columns line up beneath it.
  const QMarginsF m = TSpectrumView::PlotMargins(fontMetrics());
  return QRectF(rect()).marginsRemoved(QMarginsF(m.left(), 0, m.right(), 0));
}

// A span as wide as the rate is stored as 0, the whole band, for which the centre is ignored.
// AddBins drops the span when the rate changes, so it has to be set again after that.
void TWaterfallView::SetSpan(double centreHz, double spanHz) {
  const double span = spanHz > 0 && rate_ > 0 && spanHz >= rate_ ? 0 : spanHz;
  if (span == span_ && (span == 0 || centreHz == centre_)) return;
  span_ = span;
  centre_ = centreHz;
  Clear();
}

void TWaterfallView::AddSpectrum(const std::vector<double>& power, std::int32_t rate) {
  AddBins(power, rate, -rate / 2.0, 0);
}

void TWaterfallView::AddBins(const std::vector<double>& power, std::int32_t rate, double firstHz,
                             double binHz) {
  // Counted in device pixels; at least one, even when the margins leave no width.
  const int columns = std::max(1, static_cast<int>(PlotRect().width() * devicePixelRatioF()));
  if (ring_.width() != columns || ring_.height() != history_ || rate != rate_) {
    ring_ = QImage(columns, history_, QImage::Format_RGB32);
    ring_.fill(ColourOf(kBottomDbfs));
    head_ = 0;
    held_ = 0;
    // A span is of one rate's band.
    if (rate != rate_) span_ = 0;
    rate_ = rate;
  }
  // The head steps backwards, 0 to 199 to 198 with 200 rows, so reading on from head_ goes back in
  // time.
  head_ = (head_ + history_ - 1) % history_;
  held_ = std::min(held_ + 1, history_);
  const double n = static_cast<double>(power.size());
  const bool wholeBand =
      binHz == 0 || (firstHz == -rate / 2.0 && std::fabs(binHz * n - rate) < 1e-9 * rate);
  if (log_ || span_ > 0 || !wholeBand) {
    // Without a bin width the bins share the whole rate; the max avoids dividing by zero for an
    // empty spectrum.
    const double bin = binHz > 0 ? binHz : rate / std::max(1.0, n);
    const FrequencyScale scale =
        log_ || span_ == 0 ? FrequencyScale::For(rate, log_)
                           : FrequencyScale{centre_ - span_ / 2, centre_ + span_ / 2, false};
    ScaleColumnRanges(power.data(), power.size(), firstHz, bin, scale,
                      static_cast<std::size_t>(columns), columns_);
  } else {
    ColumnRanges(power.data(), power.size(), static_cast<std::size_t>(columns), columns_);
  }
  auto* row = reinterpret_cast<QRgb*>(ring_.scanLine(head_));
  const auto& palette = Palette();
  const double scale = 255.0 / (kTopDbfs - kBottomDbfs);
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const double db = iqtone::measure::BinDbfs(columns_[c].high);
    const double x = (std::clamp(db, kBottomDbfs, kTopDbfs) - kBottomDbfs) * scale;
    row[c] = palette[static_cast<std::size_t>(std::lround(x))];
  }
  update();
}

QImage TWaterfallView::Rows() const {
  if (ring_.isNull()) return {};
  QImage out(ring_.width(), held_, QImage::Format_RGB32);
  for (int r = 0; r < held_; ++r) {
    std::copy_n(ring_.constScanLine((head_ + r) % history_), ring_.bytesPerLine(), out.scanLine(r));
  }
  return out;
}

void TWaterfallView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Base));
  const QRectF plot = PlotRect();
  p.fillRect(plot, QColor(ColourOf(kBottomDbfs)));
  if (ring_.isNull() || held_ == 0) return;
  // The ring in two pieces, newest at the top, the rows stretched or squeezed to the height.
  const double rowHeight = plot.height() / history_;
  // Until the ring is full, the held rows run from head_ to its end and one piece is enough. Once
  // full, with 200 rows and head_ at 150, the first piece is rows 150 to 199 and the second rows 0
  // to 149.
  const int first = std::min(held_, history_ - head_);
  p.drawImage(QRectF(plot.left(), plot.top(), plot.width(), first * rowHeight), ring_,
              QRectF(0, head_, ring_.width(), first));
  if (held_ > first) {
    p.drawImage(QRectF(plot.left(), plot.top() + first * rowHeight, plot.width(),
                       (held_ - first) * rowHeight),
                ring_, QRectF(0, 0, ring_.width(), held_ - first));
  }
}
