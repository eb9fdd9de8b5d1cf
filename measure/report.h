// The measurement written out: a report for people, or one JSON object for programs.
#pragma once

#include <string>

#include "analyze/input.h"
#include "measure/analyzer.h"

namespace iqtone::analyze {

std::string TextReport(const InputInfo& in, const measure::Report& r);
std::string JsonReport(const InputInfo& in, const measure::Report& r);

// The phase verdict in words, as both reports give it.
const char* PhaseKindText(measure::PhaseKind kind);

}  // namespace iqtone::analyze
