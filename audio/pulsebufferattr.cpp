/*
 * Turns a latency and a period in milliseconds into the byte counts PulseAudio takes for a
 * playback stream, with defaults for values of zero or less.
 */
#include "audio/pulsebufferattr.h"

#include <cstdint>

#include "audio/buffering.h"

namespace iqtone::audio {

pa_buffer_attr OutputBufferAttr(const pa_sample_spec& sample, int latencyMs, int periodMs) {
  const unsigned target = latencyMs > 0 ? static_cast<unsigned>(latencyMs) : kServerTargetLatencyMs;
  const unsigned request = periodMs > 0 ? static_cast<unsigned>(periodMs) : kServerRequestMs;
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // At 48000 frames/s of 8 bytes, 20 ms is 960 frames, 7680 bytes.
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(target * 1000, &sample));
  attr.prebuf = static_cast<std::uint32_t>(-1);  // the whole target: no start on a thin queue
  attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(request * 1000, &sample));
  attr.fragsize = static_cast<std::uint32_t>(-1);
  return attr;
}

}  // namespace iqtone::audio
