// A complex spectrum from -rate/2 to +rate/2 (0 Hz in the middle, so a tone and its image lie
// on opposite sides) in dBFS, drawn with QPainter. It shows what it is given; the bench's monitor
// computes it.
//
// Markers: a click puts the marker on the nearest line (read as the measurement's report reads
// it, see measure/marker.h), a click with Shift puts the delta marker; P moves the marker to the
// strongest line, N to the next one down, D makes the marker the delta's reference, Escape takes
// both away. A marker follows its line as new reports come.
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

  // Room for the scale's labels around the plot, in the font's own measure.
  static QMarginsF PlotMargins(const QFontMetrics& fm);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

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

  std::vector<double> power_;
  mutable std::vector<float> bins_;
  mutable bool binsStale_ = false;
  QImage scale_;  // grid and labels, at the screen's resolution
  std::int32_t scaleRate_ = 0;
  double scaleTop_ = 0, scaleBottom_ = 0;  // the levels the scale was drawn for
  bool scaleLog_ = false;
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
  bool log_ = false;
  double top_ = kTopDbfs;
  double bottom_ = kBottomDbfs;
  iqtone::measure::Report report_;
  std::optional<iqtone::measure::MarkerReading> marker_;
  std::optional<iqtone::measure::MarkerReading> delta_;
};
