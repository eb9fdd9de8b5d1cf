#include "panel/fieldfit.h"

#include <QFontMetricsF>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <algorithm>

namespace {

// The width a line edit lays its text out in: the style's contents rectangle less the text
// margins and the fixed two pixels QLineEdit keeps clear on either side, and the one pixel it
// adds to a text's width when it decides whether the text fits.
double TextRoom(const QLineEdit* field) {
  QStyleOptionFrame option;
  option.initFrom(field);
  option.rect = field->rect();
  option.lineWidth = field->hasFrame()
                         ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field)
                         : 0;
  option.midLineWidth = 0;
  option.state |= QStyle::State_Sunken;
  const QRect contents =
      field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field);
  const QMargins margins = field->textMargins();
  return contents.width() - margins.left() - margins.right() - 2 * 2 - 1;
}

double WidestAdvance(const QFont& font, const QStringList& texts) {
  const QFontMetricsF metrics(font);
  double widest = 0;
  for (const QString& t : texts) widest = std::max(widest, metrics.horizontalAdvance(t));
  return widest;
}

}  // namespace

void FitFontToTexts(QLineEdit* field, const QStringList& texts) {
  const double room = TextRoom(field);
  QFont font = field->font();
  const double natural = WidestAdvance(font, texts);
  if (natural <= room || room <= 0) return;
  // The stretch is applied to hinted glyphs, so the first guess is checked and narrowed further
  // where rounding still leaves the widest text a little too wide.
  for (int stretch = std::min(99, int(100 * room / natural)); stretch >= 50; --stretch) {
    font.setStretch(stretch);
    if (WidestAdvance(font, texts) <= room) break;
  }
  field->setFont(font);
}
