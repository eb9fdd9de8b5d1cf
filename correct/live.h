// iqtone-correct live: a stream corrected on its way from one device to another, recorded,
// filtered and played, either between two devices (--input, --output) or between a virtual
// device it makes for another program and the card (--virtual).
#pragma once

#include "correct/options.h"
#include "measure/loopprofile.h"

namespace iqtone::correct {

// Runs until SIGINT or SIGTERM; 0 then, 1 when it cannot start.
int RunLive(const Options& o, const measure::CalibrationProfile& profile);

}  // namespace iqtone::correct
