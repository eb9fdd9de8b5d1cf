/*
 * Searches a caller's device list by exact match; the result points into that list and is valid
 * only while it stays unchanged.
 */
#include "audio/deviceinfo.h"

namespace iqtone::audio {

const DeviceInfo* FindDevice(const std::vector<DeviceInfo>& devices, std::string_view given) {
  if (given.empty()) return nullptr;
  for (const DeviceInfo& device : devices) {
    if (device.name == given) return &device;
  }
  // Kept as a second pass so that a name late in the list beats an equal description earlier.
  for (const DeviceInfo& device : devices) {
    if (device.description == given) return &device;
  }
  return nullptr;
}

}  // namespace iqtone::audio
