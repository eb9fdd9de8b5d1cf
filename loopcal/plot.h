// The image rejection against frequency as a picture: -rate/2..+rate/2 across, dBc up, one
// colour per curve and the legend in the corner.
#pragma once

#include <string>
#include <vector>

class QPainter;
class QSizeF;

namespace iqtone::calibrate {

struct PlotCurve {
  std::string label;
  std::vector<double> freqHz;
  std::vector<double> dbc;
};

// Draws the curves on a white area of size at the painter's origin.
void PaintPlot(QPainter& p, const QSizeF& size, int rate, const std::vector<PlotCurve>& curves,
               const std::string& title);

// Writes a PNG; an empty string on success, else one line.
std::string WritePlot(const std::string& path, int rate, const std::vector<PlotCurve>& curves,
                      const std::string& title);

}  // namespace iqtone::calibrate
