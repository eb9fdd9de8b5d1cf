/*
 * Tries the four sides of the anchor in turn, shifts each candidate into the free area and takes
 * the first that still clears the anchor.
 */
#include "panel/windowplacement.h"

#include <algorithm>

namespace {

// p moved as little as needed to bring a window of size within available.
QPoint Within(QPoint p, const QSize& size, const QRect& available) {
  // right() is the last pixel inside, hence the + 1. The max keeps clamp's bounds in order for a
  // window wider than the area.
  p.setX(std::clamp(p.x(), available.left(),
                    std::max(available.left(), available.right() + 1 - size.width())));
  p.setY(std::clamp(p.y(), available.top(),
                    std::max(available.top(), available.bottom() + 1 - size.height())));
  return p;
}

}  // namespace

QPoint PlaceBeside(const QRect& anchor, const QSize& size, const QRect& available) {
  const QPoint candidates[] = {
      {anchor.right() + 1, anchor.top()},
      {anchor.left() - size.width(), anchor.top()},
      {anchor.left(), anchor.bottom() + 1},
      {anchor.left(), anchor.top() - size.height()},
  };
  for (const QPoint& c : candidates) {
    const QPoint p = Within(c, size, available);
    if (!QRect(p, size).intersects(anchor) && available.contains(QRect(p, size))) return p;
  }
  return Within({anchor.right() + 1, anchor.top()}, size, available);
}
