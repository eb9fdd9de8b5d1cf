// The sweep as a picture: the tones and IMD3, IMD5 and IMD7 against drive with the intercept's
// lines above, AM/AM and AM/PM against drive beneath.
#pragma once

#include <string>

#include "measure/linearity.h"

class QPainter;
class QSizeF;

namespace iqtone::linearity {

// Draws on a white area of size at the painter's origin.
void PaintLinearityPlot(QPainter& p, const QSizeF& size, const measure::LinearityResult& r,
                        const std::string& title);

// Writes a PNG; an empty string on success, else one line.
std::string WriteLinearityPlot(const std::string& path, const measure::LinearityResult& r,
                               const std::string& title);

}  // namespace iqtone::linearity
