// A label whose caption spans its whole width: the words keep their shapes and the spaces between
// them share whatever room is left. The scale captions under the sliders were spaced out by hand
// for one particular face so that their end values sit under the slider's ends; with any other
// face, plain painting would clip them or leave them short. A caption too wide for its label even
// without spaces is drawn condensed rather than cut off.
#pragma once

#include <QLabel>
#include <vector>

class TSpreadLabel : public QLabel {
 public:
  using QLabel::QLabel;

  struct Word {
    QString text;
    double left;  // from the left of the contents rectangle
    double width;
  };
  struct Layout {
    std::vector<Word> words;
    double squeeze = 1.0;  // horizontal scale of the glyphs, below 1 only when they cannot fit
  };
  // Where each word of the caption is drawn, and how wide.
  Layout WordLayout() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};
