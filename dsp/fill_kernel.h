// Block form of the fill routine: the tone inputs of a stretch of frames first, then both filters
// over a linear copy of their history, vectorised across consecutive output frames. The filters
// accumulate their taps in the same order and with the same operations as FirStep, so for equal
// inputs the outputs are bit for bit the same; only the sines and cosines come from our own
// vectorised evaluation instead of libm.
#pragma once

#include <cstdint>

#include "dsp/dspfil.h"
#include "dsp/fill_kernel_job.h"

namespace dspfill {

enum class Kernel { kPortable, kAvx2, kAvx512 };

// The kernel picked from the processor's features when the first buffer is filled.
Kernel ActiveKernel();
// Makes every classic stream's block fill, and the precise synthesizer, use the kernels of k from
// now on; false (and no change) if this processor or build cannot run them. For comparing the
// kernels with each other.
bool SelectKernel(Kernel k);
const char* KernelName(Kernel k);

void RunActiveKernel(const FillJob& job);

// One sample as the stream stores it: NaN becomes 0, values beyond the 16-bit range are held at
// the limit (a wrapped overshoot would be a full-scale click of the opposite sign).
inline std::int16_t SaturateSample(double y) {
  if (y != y) return 0;
  if (y >= 32767.0) return 32767;
  if (y <= -32768.0) return -32768;
  // Callers pass integral values, so this conversion is exact.
  return static_cast<std::int16_t>(y);
}

// Little-endian byte by byte: the buffer carries no alignment promise and the format is fixed.
inline void StoreSample(std::uint8_t* at, double y) {
  const auto v = static_cast<std::uint16_t>(SaturateSample(y));
  at[0] = static_cast<std::uint8_t>(v & 0xFFu);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace dspfill
