// What a block fill kernel is given, and the kernels themselves: one per instruction set, each
// in its own source file compiled with that set's flags (fill_kernel_portable.cpp, _avx2.cpp,
// _avx512.cpp). Plain data and declarations only, so nothing compiled for a wide unit can end
// up in a caller built for the baseline.
#pragma once

#include <cstdint>

#include "dsp/filter_size.h"

namespace dspfill {

// Everything a kernel needs for one buffer; the caller updates the stream's state afterwards.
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

void FillPortable(const FillJob& job);
void FillAvx2(const FillJob& job);
void FillAvx512(const FillJob& job);

}  // namespace dspfill
