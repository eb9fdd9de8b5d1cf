// A label for a reading that changes twice a second. A label's size comes from laying out its
// text, and every new text has the window lay itself out again: for a selectable label that is a
// text document measured afresh, for each row that changed. A reading mostly keeps its length
// from one report to the next, and digits are all one width in interface fonts, so its size is
// measured again only when its length or its font changes.
#pragma once

#include <QLabel>

class TReadingLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void Measure() const;

  mutable qsizetype measuredLength_ = -1;  // -1: not measured for this font
  mutable QSize hint_;
  mutable QSize minimumHint_;
};
