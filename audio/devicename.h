// How a device name the user gives reaches its backend: "ID:NAME" for a backend that is reached
// by name only (JACK's "jack:system"); every other name is left to the fallback rule of the
// sound system (a server, else ALSA), which looks it up in the backend it picks.
#pragma once

#include <string>
#include <string_view>

namespace iqtone::audio {

struct DeviceName {
  std::string backend;  // the id of the backend it is written for; empty: the fallback rule's
  std::string device;   // the whole name, as given (backends keep their prefix in their names)
};

DeviceName ParseDeviceName(std::string_view given);

}  // namespace iqtone::audio
