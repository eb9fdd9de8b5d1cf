// A sound device as every list, every lookup and every backend knows it: one record for the
// outputs and inputs of PulseAudio, ALSA, JACK and the scripted backend alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/stream.h"

namespace iqtone::audio {

struct DeviceInfo {
  // What identifies it, as --device and --input take it. A backend whose devices are written
  // "ID:NAME" (see ParseDeviceName) has its prefix here too, so a name from any list can be
  // given back as it is.
  std::string name;
  // The name people know it by (the mixer's, the card's); may equal name.
  std::string description;
  Direction direction = Direction::kOutput;
  // An input that records what an output plays (PulseAudio's "<sink>.monitor", the output
  // ports of a JACK client).
  bool monitor = false;
  // The rate the server or the card runs it at; 0 where the backend cannot say.
  std::int32_t rate = 0;
  // The id of the backend it belongs to (SoundBackend::id()).
  std::string backend;

  bool operator==(const DeviceInfo&) const = default;
};

// The device `given` names: the one of that name, else the first of that description; null for
// none, and for an empty `given` (the default, which no list holds). The one lookup of the
// program: every list is searched through it.
const DeviceInfo* FindDevice(const std::vector<DeviceInfo>& devices, std::string_view given);

}  // namespace iqtone::audio
