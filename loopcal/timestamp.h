// The moment a profile is made, as written into it: UTC, to the second, ISO 8601.
#pragma once

#include <string>

namespace iqtone::calibrate {

std::string NowUtc();

}  // namespace iqtone::calibrate
