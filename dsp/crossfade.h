// A raised-cosine crossfade between two streams of the same layout, sample by sample in the
// stream's own encoding: the sum is rounded and held to the format's limits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/sampleformat.h"

namespace iqtone::dsp {

// Mixes `frames` stereo frames into `into`: (1 - w) old + w into, where w rises from 0 to 1 over
// `total` frames and this stretch starts `done` frames into it.
void Crossfade(std::uint8_t* into, const std::uint8_t* old, std::size_t frames, std::size_t done,
               std::size_t total, SampleFormat format);

}  // namespace iqtone::dsp
