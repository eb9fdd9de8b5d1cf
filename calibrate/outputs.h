// What both calibrations (from a recording, and live) write besides the report, and how they end.
#pragma once

#include <string>
#include <vector>

#include "calibrate/options.h"
#include "loopcal/plot.h"

namespace iqtone::calibrate {

// Says line on standard error as the program's one line and returns exit status 1.
int Fail(const std::string& line);

// Writes --curve (csv) and --plot (curves) when asked, and notes each file written in
// `written`; an empty string on success, else one line (what was written is removed again).
std::string WriteCurveAndPlot(const Options& o, int rate, const std::string& csv,
                              const std::vector<PlotCurve>& curves, const std::string& title,
                              std::vector<std::string>& written);

// Removes every file in written (after a later failure: nothing half done is left).
void RemoveAll(const std::vector<std::string>& written);

}  // namespace iqtone::calibrate
