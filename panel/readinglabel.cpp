/*
 * Caches both size hints under the text's length: going from "12.5" to "13.7" reuses them, while
 * "9.5" measures again.
 */
#include "panel/readinglabel.h"

#include <QEvent>

void TReadingLabel::Measure() const {
  if (measuredLength_ == text().size()) return;
  hint_ = QLabel::sizeHint();
  minimumHint_ = QLabel::minimumSizeHint();
  measuredLength_ = text().size();
}

QSize TReadingLabel::sizeHint() const {
  Measure();
  return hint_;
}

QSize TReadingLabel::minimumSizeHint() const {
  Measure();
  return minimumHint_;
}

void TReadingLabel::changeEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::ContentsRectChange:
      // Reset before the base handler runs, so a size hint asked for during it is measured afresh.
      measuredLength_ = -1;
      break;
    default:
      break;
  }
  QLabel::changeEvent(event);
}
