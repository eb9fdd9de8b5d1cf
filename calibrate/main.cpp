/*
 * Passes the arguments to RunCalibrate, whose result becomes the exit status.
 */
#include "calibrate/calibrate.h"

int main(int argc, char** argv) { return iqtone::calibrate::RunCalibrate(argc, argv); }
