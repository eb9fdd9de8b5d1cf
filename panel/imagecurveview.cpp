/*
 * Holds one set of curves with their rate and title and paints it at the widget's current size;
 * handing over a new set schedules the repaint.
 */
#include "panel/imagecurveview.h"

#include <QPainter>

TImageCurveView::TImageCurveView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ImageCurve"));
  setMinimumSize(480, 260);
}

void TImageCurveView::SetCurves(int rate, std::vector<iqtone::calibrate::PlotCurve> curves,
                                const std::string& title) {
  rate_ = rate;
  curves_ = std::move(curves);
  title_ = title;
  update();
}

void TImageCurveView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  iqtone::calibrate::PaintPlot(p, QSizeF(size()), rate_, curves_, title_);
}
