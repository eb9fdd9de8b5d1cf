// The window's layout is given in pixels at 120 pixels per inch and scaled to the screen's logical
// resolution when it is built, the way the Windows form loader did it: left and top are scaled,
// and so are the right and bottom edges, so neighbouring controls stay flush.
// Qt 6 takes its share of a high resolution as a device pixel ratio and reports the rest as the
// logical resolution (96 when the ratio covers it all), so scaling by the logical resolution
// still ends at the layout's size times the screen's resolution over 120 in real pixels.
#pragma once

#include <QRect>
#include <cmath>

struct TDpiScale {
  static constexpr int kDesignDpi = 120;

  double factor = 1.0;

  static TDpiScale FromLogicalDpi(int dpi) { return TDpiScale{double(dpi) / kDesignDpi}; }

  int operator()(int designPixels) const { return int(std::lround(designPixels * factor)); }

  QRect Rect(int left, int top, int width, int height) const {
    const int l = (*this)(left);
    const int t = (*this)(top);
    return QRect(l, t, (*this)(left + width) - l, (*this)(top + height) - t);
  }
};
