// A device name as given, fit for one line of text: control characters escaped as \xNN, and a
// very long one cut short with its length said. A name comes from the command line or the
// sound server, and either may hold anything.
#pragma once

#include <string>

namespace iqtone::audio {

std::string PrintableName(const std::string& name);

}  // namespace iqtone::audio
