// The image rejection against frequency in the bench, drawn as iqtone-calibrate --plot draws it:
// -rate/2..+rate/2 across, dBc up, each curve in its colour with the legend in the plot.
#pragma once

#include <QString>
#include <QWidget>
#include <string>
#include <vector>

#include "loopcal/plot.h"

class TImageCurveView : public QWidget {
  Q_OBJECT

 public:
  explicit TImageCurveView(QWidget* parent = nullptr);

  void SetCurves(int rate, std::vector<iqtone::calibrate::PlotCurve> curves,
                 const std::string& title);
  const std::vector<iqtone::calibrate::PlotCurve>& Curves() const { return curves_; }
  int Rate() const { return rate_; }
  QString Title() const { return QString::fromStdString(title_); }

  QSize sizeHint() const override { return {900, 450}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int rate_ = 48000;
  std::vector<iqtone::calibrate::PlotCurve> curves_;
  std::string title_;
};
