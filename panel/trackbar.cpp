#include "panel/trackbar.h"

TTrackBar::TTrackBar(Qt::Orientation orientation, QWidget* parent) : QSlider(orientation, parent) {
  // Every user movement, keyboard, wheel, mouse drag and page click alike, goes through
  // triggerAction, which emits actionTriggered exactly once whether or not the position changes.
  connect(this, &QAbstractSlider::actionTriggered, this, [this](int) {
    if (FOnChange) FOnChange(this);
  });
}
