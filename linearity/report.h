// What iqtone-linearity prints and writes: the table of steps with the compression point and the
// intercept, the same as one JSON object, and the steps as CSV.
#pragma once

#include <string>

#include "measure/linearity.h"

namespace iqtone::linearity {

// A product this close to the step's floor is printed as the bound "< floor".
inline constexpr double kNearFloorDb = 3.0;

std::string TextReport(const measure::LinearityPlan& plan, const measure::LinearityResult& r,
                       const std::string& source);
std::string JsonReport(const measure::LinearityPlan& plan, const measure::LinearityResult& r,
                       const std::string& source);
std::string CurveCsv(const measure::LinearityResult& r);

}  // namespace iqtone::linearity
