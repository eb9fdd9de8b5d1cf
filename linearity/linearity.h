#pragma once

namespace iqtone::linearity {

// The whole program: exit status 0 done, 1 the loop or a file is not usable, 2 bad command line.
int RunLinearity(int argc, char** argv);

}  // namespace iqtone::linearity
