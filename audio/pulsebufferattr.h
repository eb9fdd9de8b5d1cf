// The server-side buffering of a native output stream: what the server keeps queued ahead of the
// output and how much it asks for at a time, from a stream's latency and period (0 each: the
// defaults of audio/buffering.h).
#pragma once

#include <pulse/pulseaudio.h>

namespace iqtone::audio {

pa_buffer_attr OutputBufferAttr(const pa_sample_spec& sample, int latencyMs, int periodMs);

}  // namespace iqtone::audio
