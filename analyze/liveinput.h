// Reading the stretch to measure from an input device of the sound server as it records.
#pragma once

#include <string>

#include "analyze/input.h"
#include "analyze/options.h"
#include "measure/framestore.h"

namespace iqtone::analyze {

// Records o.input ("default": the server's default input) for the stretch the options select,
// into store, as ReadInput does for a file: false with a one-line error text when the server or
// the device is not there or goes away meanwhile (nothing of the recording is kept then).
bool RecordInput(const Options& o, measure::FrameStore& store, InputInfo& info, std::string& error);

}  // namespace iqtone::analyze
