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

// The plot as a PNG file's bytes, made in memory so that it goes out with the run's other files
// (all or none); empty, with error set, when the encoder fails.
std::string EncodeLinearityPlot(const measure::LinearityResult& r, const std::string& title,
                                std::string& error);

}  // namespace iqtone::linearity
