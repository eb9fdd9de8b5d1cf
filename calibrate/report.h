// What iqtone-calibrate prints and writes besides the profile: the report (text or one JSON
// object) and the curve (CSV).
#pragma once

#include <string>

#include "measure/loopresponse.h"

namespace iqtone::calibrate {

std::string TextReport(const measure::LoopMeasurement& m, int rate, const std::string& profile);
std::string JsonReport(const measure::LoopMeasurement& m, int rate, const std::string& profile);
std::string CurveCsv(const measure::LoopMeasurement& m);

}  // namespace iqtone::calibrate
