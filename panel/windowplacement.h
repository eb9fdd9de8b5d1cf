// Where a second window goes so that it covers none of the first: beside it on the right, else
// on the left, else below, else above, as the screen's free area allows; where none has room, as
// far right and down as keeps it on the screen.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

// anchor: the first window's frame; size: the second's frame; available: the screen's free area.
QPoint PlaceBeside(const QRect& anchor, const QSize& size, const QRect& available);
