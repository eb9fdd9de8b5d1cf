// Block form of the fill routine: the tone inputs of a stretch of frames first, then both filters
// over a linear copy of their history, vectorised across consecutive output frames. The filters
// accumulate their taps in the same order and with the same operations as FirStep, so for equal
// inputs the outputs are bit for bit the same; only the sines and cosines come from our own
// vectorised evaluation instead of libm.
#pragma once

#include <cstdint>

#include "dsp/dspfil.h"

namespace dspfill {

// Everything a kernel needs for one buffer; the caller updates the process-wide state afterwards.
struct FillJob {
  std::uint8_t* out;  // interleaved little-endian frames, no alignment promised
  std::int32_t frames;
  const double* coefL;
  const double* coefR;
  double* lineL;  // circular lines of kFilterTaps samples, written back in place
  double* lineR;
  std::int32_t posL;  // write positions 0..kFilterTaps-1, taken from element kFilterTaps
  std::int32_t posR;
  std::uint32_t phase1;
  std::uint32_t phase2;
  std::uint32_t step1;  // phase increment per frame, wrapped to 32 bits
  std::uint32_t step2;
  double gain1;  // amplitude / 100
  double gain2;
  const double* sinTable;  // sin and cos at the angles of the phases' top kTableBits bits
  const double* cosTable;
};

inline constexpr int kTableBits = 10;
// Radians per phase step, 6.28 / 4294967295, rounded once from extended precision.
inline constexpr double kRadiansPerStep = static_cast<double>(6.28L / 4294967295.0L);

enum class Kernel { kPortable, kAvx2, kAvx512 };

// The kernel picked from the processor's features when the first buffer is filled.
Kernel ActiveKernel();
// Makes FillTwoToneBuffer use k from now on; false (and no change) if this processor or build
// cannot run it. For comparing the kernels with each other.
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
