/*
 * Spreads a caption's words over the label's full width by sharing the spare room among its
 * spaces, or narrows the letters when the words alone are too wide. WordLayout computes the
 * positions and paintEvent draws from them.
 */
#include "panel/spreadlabel.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>

TSpreadLabel::Layout TSpreadLabel::WordLayout() const {
  const QString caption = text();
  const QFontMetricsF metrics(font());
  Layout layout;
  int spaces = 0;
  double inked = 0;
  for (qsizetype i = 0; i < caption.size();) {
    if (caption[i] == QLatin1Char(' ')) {
      ++spaces;
      ++i;
      continue;
    }
    qsizetype end = i;
    while (end < caption.size() && caption[end] != QLatin1Char(' ')) ++end;
    const QString word = caption.mid(i, end - i);
    const double width = metrics.horizontalAdvance(word);
    layout.words.push_back({word, double(spaces), width});  // left: spaces before it, for now
    inked += width;
    i = end;
  }
  const double room = contentsRect().width();
  if (inked > room && inked > 0) layout.squeeze = room / inked;
  // In a room of 100, words 30 and 20 wide with one space between them give a space of 50, so the
  // second starts at 80 and ends at 100. Words 200 wide in all get squeeze 0.5 and spaces of 0.
  const double space = spaces > 0 ? std::max(0.0, (room - inked) / spaces) : 0.0;
  double wordsBefore = 0;
  for (Word& w : layout.words) {
    w.width *= layout.squeeze;
    w.left = wordsBefore + w.left * space;
    wordsBefore += w.width;
  }
  return layout;
}

void TSpreadLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(palette().color(foregroundRole()));
  const QRectF area = contentsRect();
  const double baseline = area.top() + QFontMetricsF(font()).ascent();
  const Layout layout = WordLayout();
  for (const Word& w : layout.words) {
    painter.save();
    painter.translate(area.left() + w.left, baseline);
    painter.scale(layout.squeeze, 1.0);
    painter.drawText(QPointF(0, 0), w.text);
    painter.restore();
  }
}
