// The samples of a stream and those of JACK's ports: a stream's frames are interleaved, in the
// stream's encoding; each JACK port carries one channel as 32-bit floats in [-1, 1). Plain
// arrays, nothing allocated, for the process callback. A 16- or 24-bit sample goes to a float and
// back unchanged; 32-bit ones keep the float's 24 bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/stream.h"

namespace iqtone::audio::jack {

// Channel `channel` of `frames` interleaved frames of `channels` channels at `in`, as floats at
// `out`.
void ChannelToFloat(const std::uint8_t* in, Encoding encoding, int channels, int channel,
                    float* out, std::size_t frames) noexcept;
// `frames` floats at `in` into channel `channel` of the interleaved frames at `out`, rounded to
// the nearest step and held within the encoding's range.
void FloatToChannel(const float* in, Encoding encoding, int channels, int channel,
                    std::uint8_t* out, std::size_t frames) noexcept;

}  // namespace iqtone::audio::jack
