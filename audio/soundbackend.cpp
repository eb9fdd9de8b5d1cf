/*
 * Finds a backend's devices by name in the list devices() returns at that moment, so a device is
 * found only while it is listed.
 */
#include "audio/soundbackend.h"

namespace iqtone::audio {

std::optional<DeviceInfo> SoundBackend::findDevice(Direction direction,
                                                   std::string_view given) const {
  const std::vector<DeviceInfo> list = devices(direction);
  const DeviceInfo* found = FindDevice(list, given);
  if (found == nullptr) return std::nullopt;
  // Copied out, since found points into the local list.
  return *found;
}

bool SoundBackend::hasDevice(Direction direction, std::string_view given) const {
  return given.empty() || findDevice(direction, given).has_value();
}

}  // namespace iqtone::audio
