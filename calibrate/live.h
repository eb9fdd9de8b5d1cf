// The live calibration: the stimulus played on one device of the sound server while another is
// recorded, the profile fitted and written, then check tones played with the correction and
// without, and the image of each read back from the recording.
#pragma once

#include "calibrate/options.h"

namespace iqtone::calibrate {

// The program's exit status: 0 done, 1 the loop or a device is not usable (one line on standard
// error, nothing written).
int CalibrateLive(const Options& o);

}  // namespace iqtone::calibrate
