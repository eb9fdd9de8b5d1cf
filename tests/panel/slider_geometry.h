// Where a slider's parts are drawn, for tests that click or drag them.
#pragma once

#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>

// The slider's own style works out the rectangle, in the slider's coordinates, from its state at
// this moment, so ask again after it moves.
inline QRect SliderPart(const QSlider* s, QStyle::SubControl part) {
  QStyleOptionSlider opt;
  opt.initFrom(s);
  opt.orientation = s->orientation();
  opt.minimum = s->minimum();
  opt.maximum = s->maximum();
  opt.sliderPosition = s->sliderPosition();
  opt.sliderValue = s->value();
  opt.singleStep = s->singleStep();
  opt.pageStep = s->pageStep();
  // Styles measure from the top, so an ordinary vertical slider, minimum at the bottom, counts as
  // upside down.
  opt.upsideDown =
      s->orientation() == Qt::Horizontal ? s->invertedAppearance() : !s->invertedAppearance();
  opt.tickPosition = s->tickPosition();
  opt.tickInterval = s->tickInterval();
  opt.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
  return s->style()->subControlRect(QStyle::CC_Slider, &opt, part, s);
}
