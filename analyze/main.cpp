/*
 * Hands the arguments to RunAnalyzer and exits with its status.
 */
#include "analyze/analyze.h"

int main(int argc, char** argv) { return iqtone::analyze::RunAnalyzer(argc, argv); }
