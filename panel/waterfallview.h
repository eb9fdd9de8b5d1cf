// The spectrum's history beneath it: one row per spectrum, the newest at the top, each pixel
// column coloured by the strongest bin that falls on it, on a fixed scale from -160 dBFS (dark)
// to 0 dBFS (white), the same every run so that two runs can be compared by eye. Its columns line
// up with the spectrum's above. The rows live in a ring, so a new spectrum costs one row.
#pragma once

#include <QImage>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "panel/tracecolumns.h"

class TWaterfallView : public QWidget {
  Q_OBJECT

 public:
  static constexpr double kTopDbfs = 0.0;
  static constexpr double kBottomDbfs = -160.0;
  static constexpr int kDefaultHistory = 200;

  explicit TWaterfallView(QWidget* parent = nullptr);

  // How many spectra are kept; starts afresh.
  void SetHistory(int rows);
  int History() const { return history_; }
  // A spectrum as TSpectrumView takes it: power per bin from -rate/2 (first).
  void AddSpectrum(const std::vector<double>& power, std::int32_t rate);
  // power[i] at firstHz + i binHz (0: the whole band, as AddSpectrum).
  void AddBins(const std::vector<double>& power, std::int32_t rate, double firstHz, double binHz);
  // The spectrum's span (see TSpectrumView::SetSpan; spanHz the rate: the whole band); starts
  // afresh, as lines of another span would not line up.
  void SetSpan(double centreHz, double spanHz);
  void Clear();
  // Columns on the spectrum's log scale (see TSpectrumView::SetLogFrequency); starts afresh.
  void SetLogFrequency(bool log);
  // The rows held, newest first, one pixel a column (empty rows: none yet).
  QImage Rows() const;
  int RowsHeld() const { return held_; }
  // The colour of a level on the fixed scale.
  static QRgb ColourOf(double dbfs);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRectF PlotRect() const;

  int history_ = kDefaultHistory;
  QImage ring_;  // history_ rows, row head_ the newest
  int head_ = 0;
  int held_ = 0;
  std::int32_t rate_ = 0;
  bool log_ = false;
  double centre_ = 0;
  double span_ = 0;  // 0: the whole band
  std::vector<ColumnRange> columns_;
};
