// The iqtone-analyze program: reads an I/Q recording and prints what the measurement finds.
#pragma once

namespace iqtone::analyze {

// Runs the whole program and returns its exit status: 0 measured, 1 the input could not be read
// or measured, 2 bad command line.
int RunAnalyzer(int argc, const char* const* argv);

}  // namespace iqtone::analyze
