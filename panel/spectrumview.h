// A complex spectrum from -rate/2 to +rate/2 (0 Hz in the middle, so a tone and its image lie
// on opposite sides) in dBFS, drawn with QPainter. It shows what it is given; the bench's monitor
// computes it.
//
// Markers: a click puts the marker on the nearest line (read as the measurement's report reads
// it, see measure/marker.h), a click with Shift puts the delta marker; P moves the marker to the
// strongest line, N to the next one down, D makes the marker the delta's reference, Escape takes
// both away. A marker follows its line as new reports come.
//
// Span and centre (the linear scale): the wheel zooms around the pointer, a drag with the right
// or middle button pans, + and - zoom around the centre, the arrow keys pan by a tenth of the
// span, Home goes back to the whole band. What is shown of a span is what it is given: the
// monitor hands it a zoomed spectrum of the span once it knows of it (spanChanged).
#pragma once

#include <QImage>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <vector>

#include "measure/analyzer.h"
#include "measure/marker.h"
#include "panel/frequencyaxis.h"
#include "panel/tracecolumns.h"

class TSpectrumView : public QWidget {
  Q_OBJECT

 public:
  // The reference level (the plot's top) and the range below it, unless set otherwise.
  static constexpr double kTopDbfs = 0.0;
  static constexpr double kBottomDbfs = -200.0;

  explicit TSpectrumView(QWidget* parent = nullptr);

  // power: one value per bin (full scale 1) from -rate/2 (first) to just below +rate/2 (last).
  void SetSpectrum(const std::vector<double>& power, std::int32_t rate);
  // power[i] at firstHz + i binHz: the whole band or a zoom's span.
  void SetBins(const std::vector<double>& power, std::int32_t rate, double firstHz, double binHz);
  // The span shown, held within the band and to at least the zoom's narrowest; the whole band is
  // the span of the rate around 0 Hz.
  void SetSpan(double centreHz, double spanHz);
  void FullSpan() { SetSpan(0, rate_); }
  double SpanHz() const { return zoomed_ ? span_ : rate_; }
  double CentreHz() const { return zoomed_ ? centre_ : 0; }
  bool Zoomed() const { return zoomed_; }
  // The plot from topDbfs (the reference level) down rangeDb.
  void SetLevels(double topDbfs, double rangeDb);
  double TopDbfs() const { return top_; }
  double BottomDbfs() const { return bottom_; }
  // The measurement of the stream shown, for the markers.
  void SetReport(const iqtone::measure::Report& report);
  // The marker on the line nearest hz (the delta marker with delta); false: no line there.
  bool PlaceMarker(double hz, bool delta = false);
  void MarkerToPeak();
  void MarkerToNextPeak();
  void ClearMarkers();
  const std::optional<iqtone::measure::MarkerReading>& Marker() const { return marker_; }
  const std::optional<iqtone::measure::MarkerReading>& DeltaMarker() const { return delta_; }
  // What the markers' box says, one line per marker.
  QStringList MarkerText() const;
  // Logarithmic frequency from 10 Hz to rate/2 (the positive side alone, as audio views show
  // it), or linear across both sides.
  void SetLogFrequency(bool log);
  bool LogFrequency() const { return log_; }
  // The frequency axis's labels as drawn.
  QStringList FrequencyLabels() const;
  // The bins in dBFS (worked out when asked for: the trace needs only its columns' extremes).
  const std::vector<float>& Bins() const;
  std::int32_t Rate() const { return rate_; }
  // Where Bins() lie: the first at FirstHz(), BinHz() apart.
  double FirstHz() const { return firstHz_; }
  double BinHz() const { return BinWidth(); }

  // Room for the scale's labels around the plot, in the font's own measure.
  static QMarginsF PlotMargins(const QFontMetrics& fm);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 signals:
  // The span shown changed (spanHz the rate: the whole band).
  void spanChanged(double centreHz, double spanHz);

 private:
  QRectF PlotRect() const;
  // Where the plot's image goes, in the widget's coordinates (empty: no plot yet).
  QRect PlotUpdateRect() const;
  void DrawScale(QPainter& p, const QRectF& plot) const;
  void MakeScale(const QRectF& plot, qreal dpr);
  void DrawTrace();
  void DrawMarkers(QPainter& p) const;
  double HzAt(double x) const;
  double XOf(double hz) const;
  std::vector<FrequencyTick> Ticks(double plotWidth) const;
  FrequencyScale Scale() const;
  double BinWidth() const;
  // power_ is the whole band, -rate/2 first.
  bool WholeBand() const;
  std::optional<iqtone::measure::MarkerReading> MarkerNear(double hz, double snapHz) const;
  // A span factor times the one shown, hz staying where it is on the plot.
  void ZoomAround(double hz, double factor);
  // The marker's reach from a click, in Hz.
  double SnapHz(double pixels) const;

  std::vector<double> power_;
  mutable std::vector<float> bins_;
  mutable bool binsStale_ = false;
  QImage scale_;  // grid and labels, at the screen's resolution
  std::int32_t scaleRate_ = 0;
  double scaleTop_ = 0, scaleBottom_ = 0;  // the levels the scale was drawn for
  bool scaleLog_ = false;
  double scaleFrom_ = 0, scaleTo_ = 0;
  qint64 scaleKey_ = 0;
  // The plot's part of the scale with the trace on it, in the screen's pixels: where it lies in
  // the scale, and the rows of the plot's 0 dBFS line and of its height within it.
  QImage plotImage_;
  QRect plotPixels_;
  double plotTop_ = 0;
  double plotRows_ = 0;
  std::vector<ColumnRange> columns_;
  std::vector<double> high_;  // each column's strongest bin, as a pixel row
  std::vector<double> low_;
  std::vector<RowSpan> drawn_;  // the rows of the trace in the plot's image, by column
  // Room for the scale's labels around the plot, measured once per font.
  mutable QMarginsF margins_;
  mutable bool marginsValid_ = false;
  std::int32_t rate_ = 48000;
  double firstHz_ = -24000;  // of power_[0]
  double binHz_ = 0;         // 0: power_ spans the whole band
  bool zoomed_ = false;
  double centre_ = 0;
  double span_ = 48000;
  std::optional<double> panFromX_;  // a pan's start, and the centre then
  double panFromCentre_ = 0;
  bool log_ = false;
  double top_ = kTopDbfs;
  double bottom_ = kBottomDbfs;
  iqtone::measure::Report report_;
  std::optional<iqtone::measure::MarkerReading> marker_;
  std::optional<iqtone::measure::MarkerReading> delta_;
};
