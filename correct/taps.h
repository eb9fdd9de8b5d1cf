// The filter's taps for another program: a CSV of the taps and a JSON file beside it with the
// rate, the layout and the taps again.
#pragma once

#include <string>

#include "measure/correctiondesign.h"

namespace iqtone::correct {

// FILE.csv -> FILE.json; any other name gets .json added.
std::string JsonPathBeside(const std::string& csvPath);

std::string TapsCsv(const measure::CorrectionFilter& f);
std::string TapsJson(const measure::CorrectionFilter& f, const std::string& profilePath);

}  // namespace iqtone::correct
