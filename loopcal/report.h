// What iqtone-calibrate prints and writes besides the profile: the report (text or one JSON
// object) and the curve (CSV); live, with what the check tones showed.
#pragma once

#include <string>
#include <vector>

#include "loopcal/plot.h"
#include "measure/loopresponse.h"

namespace iqtone::calibrate {

// The image of each check tone through the loop, without and with the correction.
struct LiveCheck {
  std::vector<double> freqHz;  // signed, rising
  std::vector<double> beforeDbc;
  std::vector<double> afterDbc;
  double secondsToProfile = 0;  // from the start of the program to the profile written
};

std::string TextReport(const measure::LoopMeasurement& m, int rate, const std::string& profile,
                       const LiveCheck* live = nullptr);
std::string JsonReport(const measure::LoopMeasurement& m, int rate, const std::string& profile,
                       const LiveCheck* live = nullptr);
std::string CurveCsv(const measure::LoopMeasurement& m);
std::string CheckCsv(const LiveCheck& live);

// The image against frequency as plotted: of a clean tone at each grid point before correction
// (what the correction removes), and of each check tone before and after.
PlotCurve ImageBeforeCurve(const std::vector<measure::LoopPoint>& points);
std::vector<PlotCurve> CheckCurves(const LiveCheck& live);
// The title over the check's curves.
std::string CheckTitle(const std::string& output, const std::string& input);

}  // namespace iqtone::calibrate
