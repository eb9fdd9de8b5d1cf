// A complex spectrum from -rate/2 to +rate/2 (0 Hz in the middle, so a tone and its image lie
// on opposite sides) in dBFS, drawn with QPainter. It shows what it is given; the bench's monitor
// computes it.
#pragma once

#include <QImage>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "panel/tracecolumns.h"

class TSpectrumView : public QWidget {
  Q_OBJECT

 public:
  static constexpr double kTopDbfs = 0.0;
  static constexpr double kBottomDbfs = -200.0;

  explicit TSpectrumView(QWidget* parent = nullptr);

  // power: one value per bin (full scale 1) from -rate/2 (first) to just below +rate/2 (last).
  void SetSpectrum(const std::vector<double>& power, std::int32_t rate);
  // The bins in dBFS (worked out when asked for: the trace needs only its columns' extremes).
  const std::vector<float>& Bins() const;
  std::int32_t Rate() const { return rate_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QRectF PlotRect() const;
  // Where the plot's image goes, in the widget's coordinates (empty: no plot yet).
  QRect PlotUpdateRect() const;
  void DrawScale(QPainter& p, const QRectF& plot) const;
  void MakeScale(const QRectF& plot, qreal dpr);
  void DrawTrace();

  std::vector<double> power_;
  mutable std::vector<float> bins_;
  mutable bool binsStale_ = false;
  QImage scale_;  // grid and labels, at the screen's resolution
  std::int32_t scaleRate_ = 0;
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
};
