// When a WAV file must be RF64: a plain one counts its sizes in 32 bits. Here, beside the writer,
// because every program that writes WAV files decides it alike, whoever encodes the samples.
#pragma once

#include <cstdint>

namespace iqtone::fileio {

// The largest RIFF size field a plain WAV file can hold.
inline constexpr std::uint64_t kRiffLimit = 0xFFFFFFFFull;

// Room kept for the header when deciding between WAV and RF64: every header libsndfile writes
// for a stereo file of ours is well under this.
inline constexpr std::uint64_t kHeaderAllowance = 4096;

// Whether a file of dataBytes of audio needs RF64 under the given RIFF limit.
inline bool NeedsRf64(std::uint64_t dataBytes, std::uint64_t riffLimit = kRiffLimit) {
  return dataBytes > riffLimit || riffLimit - dataBytes < kHeaderAllowance;
}

}  // namespace iqtone::fileio
