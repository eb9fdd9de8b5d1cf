// The header of a canonical 16-bit PCM stereo WAV file at 48000 frames per second.
#pragma once

#include <array>
#include <cstdint>

namespace iqtone::render {

inline constexpr std::size_t kWavHeaderBytes = 44;

// The RIFF size field (36 + data bytes) is 32 bits, so this is the longest file this header can
// describe: (2^32 - 1 - 36) div 4 frames, about 6 h 12 min. Longer files are RF64.
inline constexpr std::int64_t kMaxWavFrames = (0xFFFFFFFFll - 36) / 4;

// frames must lie in 0 .. kMaxWavFrames. All fields are little-endian, as RIFF requires, on any
// host.
std::array<std::uint8_t, kWavHeaderBytes> MakeWavHeader(std::int64_t frames);

}  // namespace iqtone::render
