// What iqtone-linearity prints and writes, and the bench's Linearity… shows and saves: the table
// of steps with the compression point and the intercept, the same as one JSON object, and the
// steps as CSV.
#pragma once

#include <string>
#include <vector>

#include "measure/linearity.h"

namespace iqtone::linearity {

// A product this close to the step's floor is printed as the bound "< floor".
inline constexpr double kNearFloorDb = 3.0;

std::string TextReport(const measure::LinearityPlan& plan, const measure::LinearityResult& r,
                       const std::string& source);
std::string JsonReport(const measure::LinearityPlan& plan, const measure::LinearityResult& r,
                       const std::string& source);
std::string CurveCsv(const measure::LinearityResult& r);

// One step's row as the table prints it, without the padding: drive, the tones, AM/AM, AM/PM,
// then dBc and dB PEP of IMD3, IMD5 and IMD7 (a product near the floor as its bound "<x").
std::vector<std::string> StepCells(const measure::LinearityStep& step);
// The table's last two lines: the compression point, the intercept with the steps it was fitted
// over, or the line saying why there is none.
std::string CompressionLine(const measure::LinearityResult& r);
std::string InterceptLine(const measure::LinearityResult& r);

}  // namespace iqtone::linearity
