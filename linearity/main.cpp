/*
 * Hands the command line to RunLinearity and returns its exit status.
 */
#include "linearity/linearity.h"

int main(int argc, char** argv) { return iqtone::linearity::RunLinearity(argc, argv); }
