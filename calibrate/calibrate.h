// iqtone-calibrate: writes the loop stimulus, or fits a calibration profile from a recording of
// it. The pieces are in a library so that the tests can call them alone.
#pragma once

namespace iqtone::calibrate {

int RunCalibrate(int argc, char** argv);

}  // namespace iqtone::calibrate
