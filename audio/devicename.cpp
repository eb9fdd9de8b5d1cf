#include "audio/devicename.h"

namespace iqtone::audio {

namespace {

// The ids of the backends reached by name only, whose device names begin "ID:". The others'
// names (PulseAudio's "alsa_output.…", ALSA's "hw:CARD=…") go to the fallback rule whatever
// colons they hold.
constexpr std::string_view kNamedBackends[] = {"jack"};

}  // namespace

DeviceName ParseDeviceName(std::string_view given) {
  for (std::string_view id : kNamedBackends) {
    if (given.size() > id.size() + 1 && given.starts_with(id) && given[id.size()] == ':') {
      return {std::string(id), std::string(given)};
    }
  }
  return {std::string(), std::string(given)};
}

}  // namespace iqtone::audio
